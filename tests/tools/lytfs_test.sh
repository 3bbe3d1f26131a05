#!/usr/bin/env bash
# The command-line host against the emulator: tests/tools/lytfs_test.sh CASE
# (CASE: cli, commands, stream, quiet).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

case_cli() {
  # What needs no mount: help, version, usage errors and broken configurations.
  "$LYTFS" --help | grep -q 'usage: lytfs --config FILE' || fail "--help"
  for c in ls stat cat get put mkdir rmdir rm mv info; do
    "$LYTFS" "$c" --help | grep -q "usage: lytfs --config FILE $c" || fail "$c --help"
  done
  "$LYTFS" --version | grep -Eq '^lytfs [0-9]+\.[0-9]+\.[0-9]+$' || fail "--version"
  local rc=0
  "$LYTFS" --config "$CONFIG" frobnicate 2>"$WORK/err" || rc=$?
  [ "$rc" = 2 ] || fail "an unknown command exits with 2, not $rc"
  grep -q "unknown command 'frobnicate'" "$WORK/err" || fail "unknown command text"

  printf '<AzureSettings><Endpoint><Account>a</Account></Endpoint></AzureSettings>' >"$WORK/bad.xml"
  rc=0
  "$LYTFS" --config "$WORK/bad.xml" ls / 2>"$WORK/err" || rc=$?
  [ "$rc" = 3 ] || fail "a broken configuration exits with 3, not $rc"
  grep -q 'configuration error (0x003b0001): element <Endpoint><AccessKey> is missing' "$WORK/err" ||
    fail "the broken element is not named: $(cat "$WORK/err")"
  printf '<AzureSettings>\n<UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>\n<ApiVersion>2099</ApiVersion></AzureSettings>' >"$WORK/bad.xml"
  expect_failure 'element <ApiVersion> is "2099"' "$LYTFS" --config "$WORK/bad.xml" ls /
  expect_failure 'not found (0x02850002)' "$LYTFS" --config "$WORK/absent.xml" ls /

  "$LYTFS" --config "$CONFIG" info >"$WORK/info" 2>/dev/null || true
  for field in "Endpoint:          http://127.0.0.1:$port/devstoreaccount1" "Account:           devstoreaccount1" \
    "API version:       2015-02-21" "Chunk size:        1.0 MiB" "Parallel reads:    4" "Parallel writes:   4"; do
    grep -qF "$field" "$WORK/info" || fail "info lacks '$field': $(cat "$WORK/info")"
  done
}

case_commands() {
  require_mount
  local c=/$CONTAINER
  lytfs mkdir "$c"
  lytfs mkdir -p "$c/a/b/c"
  lytfs mkdir -p "$c/a/b"  # exists: fine with -p
  expect_failure "lytfs: $c/a: already exists (0x02850011)" lytfs mkdir "$c/a"
  random_file "$WORK/one" 3
  printf 'hello\n' >"$WORK/small"
  lytfs put -q "$WORK/one" "$c/a/one.bin"
  lytfs put -q "$WORK/small" "$c/a/"  # into the directory, under its own name
  lytfs ls "$c/a" >"$WORK/ls"
  printf 'b/\none.bin\nsmall\n' | diff - <(sort "$WORK/ls") || fail "ls: $(cat "$WORK/ls")"
  lytfs ls -l "$c/a" >"$WORK/ls"
  grep -Eq '^- +3145728  .*one\.bin$' "$WORK/ls" || fail "ls -l: $(cat "$WORK/ls")"
  grep -Eq '^d .* b/$' "$WORK/ls" || fail "ls -l dir: $(cat "$WORK/ls")"
  lytfs stat "$c/a/one.bin" | grep -q 'Size: 3145728' || fail "stat"
  [ "$(lytfs cat "$c/a/small")" = hello ] || fail "cat"
  lytfs get -q "$c/a/one.bin" "$WORK/back"
  cmp "$WORK/one" "$WORK/back" || fail "get returned other bytes"
  mkdir "$WORK/dl"
  lytfs get -q "$c/a/small" "$WORK/dl"  # into a local directory
  cmp "$WORK/small" "$WORK/dl/small" || fail "get into a directory"

  lytfs mv "$c/a/small" "$c/a/renamed"
  [ "$(lytfs cat "$c/a/renamed")" = hello ] || fail "mv"
  expect_failure "not found (0x02850002)" lytfs cat "$c/a/small"
  lytfs put -q "$WORK/small" "$c/a/other"
  expect_failure "already exists (0x02850011)" lytfs mv --no-clobber "$c/a/other" "$c/a/renamed"
  lytfs mv "$c/a/other" "$c/a/b"  # into a directory
  lytfs ls "$c/a/b" | grep -qx other || fail "mv into a directory"

  expect_failure "lytfs: $c/missing: not found (0x02850002)" lytfs cat "$c/missing"
  expect_failure "is a directory" lytfs rm "$c/a"
  lytfs rmdir "$c/a/b/c"
  expect_failure "not found" lytfs rmdir "$c/a/b/c"
  lytfs rm "$c/a/renamed"
  lytfs rm -r "$c/a"
  expect_failure "not found (0x02850002)" lytfs ls "$c/a"
  [ -z "$(lytfs ls "$c")" ] || fail "the container is not empty"
  lytfs rmdir "$c"
}

case_stream() {
  # put from standard input and get to standard output, larger than several
  # chunks, never needing the whole file in memory.
  require_mount
  local c=/$CONTAINER
  lytfs mkdir "$c"
  random_file "$WORK/data" 24
  cat "$WORK/data" | lytfs put - "$c/piped" 2>"$WORK/err"
  [ ! -s "$WORK/err" ] || fail "put wrote to stderr: $(head -5 "$WORK/err")"
  lytfs get "$c/piped" - >"$WORK/back"
  cmp "$WORK/data" "$WORK/back" || fail "round trip through pipes"
  expect_failure "is a directory" lytfs put - "$c" </dev/null
  lytfs rm -r "$c"
}

case_quiet() {
  # No progress bar and no library diagnostics unless asked for: stderr of a
  # put and a get to files stays empty when it is not a terminal.
  require_mount
  local c=/$CONTAINER
  lytfs mkdir "$c"
  random_file "$WORK/data" 6
  lytfs put "$WORK/data" "$c/f" 2>"$WORK/err"
  [ ! -s "$WORK/err" ] || fail "put wrote to stderr: $(head -5 "$WORK/err")"
  lytfs get "$c/f" "$WORK/back" 2>"$WORK/err"
  [ ! -s "$WORK/err" ] || fail "get wrote to stderr: $(head -5 "$WORK/err")"
  # On a terminal the bar shows, with --quiet it does not.
  if command -v script >/dev/null; then
    script -qec "$LYTFS --config $CONFIG get $c/f $WORK/tty" /dev/null >"$WORK/tty.out" </dev/null
    grep -q '100% \[' "$WORK/tty.out" || fail "no progress bar on a terminal: $(cat -v "$WORK/tty.out" | head -3)"
    script -qec "$LYTFS --config $CONFIG -q get $c/f $WORK/tty" /dev/null >"$WORK/tty.out" </dev/null
    ! grep -q '%' "$WORK/tty.out" || fail "a progress bar despite --quiet"
  fi
  lytfs rm -r "$c"
}

"case_${1:?case}"
echo "PASSED: lytfs $1"
