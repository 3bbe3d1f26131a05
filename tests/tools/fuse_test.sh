#!/usr/bin/env bash
# The FUSE mount with real tools over the emulator:
# tests/tools/fuse_test.sh CASE (CASE: copy, tree, dd, tar, rsync, refused, signal).
# Also run over the stand-in backend (LYT_TOOL_BACKEND=local, see lib.sh).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
: "${LYTFS_FUSE:?the lytfs-fuse program}"

[ -e /dev/fuse ] || skip "/dev/fuse does not exist"
{ exec 9<>/dev/fuse; } 2>/dev/null || skip "/dev/fuse cannot be opened"
exec 9>&-
command -v fusermount3 >/dev/null || skip "fusermount3 is not installed"

MNT=
FUSE_PID=

# Mounts the emulator on a fresh folder in the foreground (in the background
# of this script) and waits until the mount is up.
mount_fuse() {
  MNT=$(mktemp -d "$WORK/mnt.XXXXXX")
  "$LYTFS_FUSE" --config "$CONFIG" "$MNT" -f --log "$WORK/library.log" "$@" 2>"$WORK/fuse.err" &
  FUSE_PID=$!
  CLEANUPS+=("unmount_fuse")
  # Should this script be killed outright (a CTest timeout), a watcher
  # unmounts and ends the mount anyway; the cleanup ends the watcher.
  local script=$$ mnt=$MNT pid=$FUSE_PID
  (
    trap '' INT TERM HUP
    while kill -0 "$script" 2>/dev/null; do sleep 1; done
    fusermount3 -uz "$mnt" 2>/dev/null
    kill -KILL "$pid" 2>/dev/null
  ) </dev/null >/dev/null 2>&1 &
  CLEANUPS+=("kill -KILL $! 2>/dev/null; wait $! 2>/dev/null")
  for _ in $(seq 300); do
    mountpoint -q "$MNT" && return 0
    if ! kill -0 "$FUSE_PID" 2>/dev/null; then
      local rc=0
      wait "$FUSE_PID" || rc=$?
      FUSE_PID=
      if grep -q 'not supported (0x02850012)' "$WORK/fuse.err"; then
        skip "the library does not mount the storage yet: $(cat "$WORK/fuse.err")"
      fi
      if grep -q 'the FUSE mount failed' "$WORK/fuse.err"; then
        skip "/dev/fuse is not usable here: $(cat "$WORK/fuse.err")"
      fi
      fail "lytfs-fuse exited ($rc): $(cat "$WORK/fuse.err")"
    fi
    sleep 0.1
  done
  fail "the mount did not come up: $(cat "$WORK/fuse.err")"
}

# Unmounts and makes sure the process is gone, also after a failure.
unmount_fuse() {
  [ -n "$MNT" ] || return 0
  if mountpoint -q "$MNT"; then
    fusermount3 -u "$MNT" 2>/dev/null || { sleep 1; fusermount3 -u "$MNT" 2>/dev/null; } ||
      fusermount3 -uz "$MNT" 2>/dev/null || true
  fi
  if [ -n "$FUSE_PID" ]; then
    for _ in $(seq 100); do kill -0 "$FUSE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$FUSE_PID" 2>/dev/null && kill -TERM "$FUSE_PID" 2>/dev/null && sleep 1
    kill -0 "$FUSE_PID" 2>/dev/null && kill -KILL "$FUSE_PID" 2>/dev/null
    wait "$FUSE_PID" 2>/dev/null || true
    FUSE_PID=
  fi
  MNT=
}

# The mount ended cleanly: the process exited with 0 and nothing is mounted.
unmount_clean() {
  local mnt=$MNT rc=0
  fusermount3 -u "$MNT" || fail "fusermount3 -u failed"
  wait "$FUSE_PID" || rc=$?
  FUSE_PID=
  MNT=
  [ "$rc" = 0 ] || fail "lytfs-fuse exited with $rc: $(cat "$WORK/fuse.err")"
  ! mountpoint -q "$mnt" || fail "still mounted"
}

# Checks the failure of a command and its errno text.
expect_errno() {
  local text=$1
  shift
  expect_failure "$text" "$@"
}

case_copy() {
  mount_fuse
  local d=$MNT/$CONTAINER size=${LYT_FUSE_LARGE_MB:-300}
  mkdir "$d"
  random_file "$WORK/big" "$size"
  cp "$WORK/big" "$d/big"
  [ "$(stat -c %s "$d/big")" = $((size * 1024 * 1024)) ] || fail "size after cp: $(stat -c %s "$d/big")"
  cp "$d/big" "$WORK/back"
  cmp "$WORK/big" "$WORK/back" || fail "cp out differs"
  # Once more through a fresh mount: nothing is served from the kernel's cache.
  unmount_clean
  mount_fuse
  cmp "$WORK/big" "$MNT/$CONTAINER/big" || fail "differs after a remount"
  rm -r "$MNT/$CONTAINER"
  unmount_clean
}

case_tree() {
  mount_fuse
  local d=$MNT/$CONTAINER
  mkdir "$d"
  mkdir -p "$d/x/y/z"
  mkdir -p "$d/x/y"
  [ -d "$d/x/y/z" ] || fail "mkdir -p"
  echo one >"$d/x/a"
  echo two >"$d/x/b"
  [ "$(cat "$d/x/a")" = one ] || fail "cat"
  ls -l "$d/x" >"$WORK/ls"
  grep -Eq '^-.* 4 .* a$' "$WORK/ls" || fail "ls -l: $(cat "$WORK/ls")"
  grep -Eq '^d.* y$' "$WORK/ls" || fail "ls -l dir: $(cat "$WORK/ls")"
  # A listing read twice through one handle (rewinddir) gives the same entries.
  [ "$(perl -e 'opendir(D, $ARGV[0]) or die; my @a = readdir D; rewinddir D; my @b = readdir D;
      print scalar(@a), " ", scalar(@b)' "$d/x")" = "5 5" ] || fail "rewinddir"
  [ "$(stat -c %F "$d/x/y")" = directory ] || fail "stat type of a directory"
  [ "$(stat -c %F "$d/x/a")" = "regular file" ] || fail "stat type of a file"
  mv "$d/x/a" "$d/x/c"
  [ ! -e "$d/x/a" ] && [ "$(cat "$d/x/c")" = one ] || fail "mv"
  mv "$d/x/b" "$d/x/c"  # onto an existing file: replaces it
  [ "$(cat "$d/x/c")" = two ] && [ ! -e "$d/x/b" ] || fail "mv onto an existing file"
  echo three >"$d/x/d"
  mv -n "$d/x/d" "$d/x/c" 2>/dev/null || true  # RENAME_NOREPLACE: refused, mv keeps both
  [ "$(cat "$d/x/c")" = two ] && [ -e "$d/x/d" ] || fail "mv -n replaced the file"
  expect_errno "Directory not empty" rmdir "$d/x"
  expect_errno "No such file or directory" cat "$d/x/missing"
  expect_errno "File exists" mkdir "$d/x"
  df -h "$MNT" >/dev/null || fail "df (statfs)"
  chmod 600 "$d/x/c" && chown "$(id -u)" "$d/x/c" && touch -d '2001-01-01' "$d/x/c" ||
    fail "chmod, chown and touch are accepted"
  rm -r "$d/x"
  [ ! -e "$d/x" ] || fail "rm -r"
  [ -z "$(ls -A "$d")" ] || fail "not empty after rm -r"
  rmdir "$d"
  unmount_clean
}

case_dd() {
  mount_fuse
  local d=$MNT/$CONTAINER bs
  mkdir "$d"
  random_file "$WORK/src" 24
  for bs in 4K 1M 8M; do
    dd if="$WORK/src" of="$d/dd-$bs" bs=$bs status=none
    dd if="$d/dd-$bs" of="$WORK/dd-$bs" bs=$bs status=none
    cmp "$WORK/src" "$WORK/dd-$bs" || fail "dd bs=$bs"
  done
  unmount_clean
  # An asynchronous direct write of the whole file: the kernel splits it into
  # 1 MiB requests that it sends at once, and the mount's threads take them
  # in any order; they must still reach the file in order.
  mount_fuse -o direct_io
  d=$MNT/$CONTAINER
  "$LYT_AIO_WRITE" "$WORK/src" "$d/direct" || fail "asynchronous direct write"
  cmp "$WORK/src" "$d/direct" || fail "pieces of one write reached the file out of order"
  "$LYT_AIO_WRITE" "$WORK/src" "$d/direct4" 4 || fail "four asynchronous direct writes"
  cmp "$WORK/src" "$d/direct4" || fail "four writes reached the file out of order"
  rm -r "$d"
  unmount_clean
}

# A folder of a few hundred files in nested folders, of varied sizes.
make_tree() {
  local root=$1 i j
  for i in $(seq 1 12); do
    mkdir -p "$root/dir$i/sub$((i % 3))"
    for j in $(seq 1 25); do
      head -c $(((i * 7919 + j * 104729) % 70000)) /dev/urandom >"$root/dir$i/sub$((i % 3))/file$j.dat"
    done
  done
  echo top >"$root/top.txt"
}

case_tar() {
  mount_fuse
  local d=$MNT/$CONTAINER
  mkdir "$d" "$WORK/tree"
  make_tree "$WORK/tree/t"
  tar -C "$WORK/tree" -cf "$WORK/in.tar" t
  tar -C "$d" -xf "$WORK/in.tar"
  tar -C "$d" -cf "$WORK/out.tar" t
  mkdir "$WORK/out"
  tar -C "$WORK/out" -xf "$WORK/out.tar"
  diff -r "$WORK/tree/t" "$WORK/out/t" || fail "tar round trip differs"
  [ "$(find "$WORK/out/t" -type f | wc -l)" = 301 ] || fail "file count"
  rm -r "$d"
  unmount_clean
}

case_rsync() {
  command -v rsync >/dev/null || skip "rsync is not installed (scripts/bootstrap installs it)"
  mount_fuse
  local d=$MNT/$CONTAINER
  mkdir "$d"
  make_tree "$WORK/src"
  rsync -a "$WORK/src/" "$d/copy/"
  diff -r "$WORK/src" "$d/copy" || fail "rsync -a copy differs"
  # A second run with one changed file rewrites it through a temporary name.
  echo changed >"$WORK/src/top.txt"
  rsync -a "$WORK/src/" "$d/copy/"
  [ "$(cat "$d/copy/top.txt")" = changed ] || fail "rsync update"
  [ -z "$(find "$d/copy" -name '.*' -type f)" ] || fail "rsync left temporary files"
  rm -r "$d"
  unmount_clean
}

case_refused() {
  mount_fuse
  local d=$MNT/$CONTAINER
  mkdir "$d"
  head -c 10000 /dev/urandom >"$WORK/f"
  cp "$WORK/f" "$d/f"
  # A write inside the file would overwrite: refused, nothing changes.
  expect_errno "Operation not supported" dd if=/dev/zero of="$d/f" bs=100 count=1 seek=1 conv=notrunc status=none
  # A write beyond the end would leave a hole: refused too.
  expect_errno "Operation not supported" dd if=/dev/zero of="$d/f" bs=10000 count=1 seek=2 conv=notrunc status=none
  # Truncating to any size but 0 (or the size it has) is refused.
  expect_errno "Operation not supported" truncate -s 5 "$d/f"
  expect_errno "Operation not supported" truncate -s 20000 "$d/f"
  truncate -s 10000 "$d/f"  # the same size: nothing to do
  cmp "$WORK/f" "$d/f" || fail "a refused write changed the file"
  # Appending works, through O_APPEND and at the end.
  echo more >>"$d/f"
  cat "$WORK/f" >"$WORK/g" && echo more >>"$WORK/g"
  cmp "$WORK/g" "$d/f" || fail "append"
  # Emptying works: truncate to 0 and open with O_TRUNC.
  truncate -s 0 "$d/f"
  [ "$(stat -c %s "$d/f")" = 0 ] || fail "truncate -s 0"
  echo new >"$d/f"
  : >"$d/f"
  [ "$(stat -c %s "$d/f")" = 0 ] || fail "O_TRUNC"
  rm -r "$d"
  unmount_clean
}

case_signal() {
  # SIGTERM with a file still open for writing: the handle is flushed and
  # closed, the library unmounted, and the process exits; the data is there
  # on the next mount.
  mount_fuse
  local d=$MNT/$CONTAINER rc=0
  mkdir "$d"
  random_file "$WORK/part" 3
  exec 8>"$d/open"
  cat "$WORK/part" >&8
  kill -TERM "$FUSE_PID"
  wait "$FUSE_PID" || rc=$?
  FUSE_PID=
  exec 8>&-
  [ "$rc" = 0 ] || fail "lytfs-fuse exited with $rc after SIGTERM: $(cat "$WORK/fuse.err")"
  ! mountpoint -q "$MNT" || fail "still mounted after SIGTERM"
  MNT=
  mount_fuse
  cmp "$WORK/part" "$MNT/$CONTAINER/open" || fail "data written before SIGTERM is lost"
  rm -r "$MNT/$CONTAINER"
  # SIGINT ends it the same way.
  kill -INT "$FUSE_PID"
  wait "$FUSE_PID" || rc=$?
  FUSE_PID=
  [ "$rc" = 0 ] || fail "lytfs-fuse exited with $rc after SIGINT"
  ! mountpoint -q "$MNT" || fail "still mounted after SIGINT"
  MNT=
}

"case_${1:?case}"
echo "PASSED: fuse $1"
