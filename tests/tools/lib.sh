# Shared by the real-tool tests: the emulator's configuration, a container of
# the test's own, skipping, and cleaning up whatever a test started.
# Needs LYTFS (and LYTFS_FUSE for the mount) and LYT_AZURITE_ROOT from CTest.
set -euo pipefail

: "${LYTFS:?the lytfs program}"
: "${LYT_AZURITE_ROOT:=}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/lyt_tool_test.XXXXXX")
CONFIG=$WORK/emulator.xml
CLEANUPS=()

cleanup() {
  local i
  for ((i = ${#CLEANUPS[@]} - 1; i >= 0; i--)); do eval "${CLEANUPS[$i]}" || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

if [ "${LYT_TOOL_BACKEND:-}" = local ]; then
  # The stand-in backend (LYTFS_LIBRARY): its "configuration" is the local
  # folder that becomes the root.
  CONFIG=$WORK/root
  mkdir "$CONFIG"
  port=
else
port=$(cat "$LYT_AZURITE_ROOT/http/port" 2>/dev/null || true)
[ -n "$port" ] || fail "the emulator is not running (no $LYT_AZURITE_ROOT/http/port)"
cat >"$CONFIG" <<XML
<?xml version="1.0" encoding="utf-8"?>
<AzureSettings>
  <UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>
  <Endpoint><Port>$port</Port></Endpoint>
  <ClientSettings>
    <FileChunkSize>0x100000</FileChunkSize>
    <MaxParallelReads>4</MaxParallelReads>
    <MaxParallelWrites>4</MaxParallelWrites>
  </ClientSettings>
</AzureSettings>
XML
fi

# A container name of this test's own: tests share one emulator.
CONTAINER="t$(date +%s%N | tail -c 10)$$"
CONTAINER=${CONTAINER:0:40}

lytfs() { "$LYTFS" --config "$CONFIG" "$@"; }

# Skips the test, with the reason, when the library cannot mount the storage
# yet (the storage client reports "not supported" at mount time); any other
# mount failure fails the test.
require_mount() {
  local err=$WORK/mount.err rc=0
  "$LYTFS" --config "$CONFIG" ls / >/dev/null 2>"$err" || rc=$?
  if [ "$rc" = 3 ] && grep -q 'not supported (0x02850012)' "$err"; then
    skip "the library does not mount the storage yet: $(cat "$err")"
  fi
  [ "$rc" = 0 ] || fail "mount failed ($rc): $(cat "$err")"
}

# Random bytes of a given size in MiB.
random_file() {
  head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$1"
}

# Runs a command that must fail; its stderr must contain the given text.
expect_failure() {
  local text=$1 rc=0
  shift
  "$@" >"$WORK/out" 2>"$WORK/err" || rc=$?
  [ "$rc" != 0 ] || fail "succeeded but should fail: $*"
  grep -qF -- "$text" "$WORK/err" || fail "'$*' failed without '$text': $(cat "$WORK/err")"
}
