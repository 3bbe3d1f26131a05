#!/usr/bin/env bash
# What a fresh connection per request costs: the raw loop with connections
# kept open and with a new one per request, and the library's append, read
# and a small-file loop, with a new connection per request (the default) and
# with KeepConnections, over HTTP and over HTTPS, each on an emulator of its
# own started here. Prints one line per measurement; nothing stays running.
#
#   bench/connections.sh [BUILD_DIR] [MiB]     (defaults: build-bench, 64)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
mib="${2:-64}"
work=$(mktemp -d "${TMPDIR:-/tmp}/lyt_conn.XXXXXX")
cleanup() {
  "$root/scripts/azurite" stop "$work/http" || true
  "$root/scripts/azurite" stop "$work/https" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
"$root/scripts/azurite" start "$work/http" --port 0 >/dev/null
"$root/scripts/azurite" start "$work/https" --port 0 --tls >/dev/null
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/src"
for scheme in http https; do
  port=$(cat "$work/$scheme/port")
  tls=() ssl=""
  if [ "$scheme" = https ]; then
    tls=(--tls "$work/https/cert.pem")
    ssl="<SslSettings><VerifyHost>0</VerifyHost><PathToFileWithCertificateAuthorityBundle>$work/https/cert.pem</PathToFileWithCertificateAuthorityBundle></SslSettings>"
  fi
  for mode in keep fresh; do
    extra=()
    [ "$mode" = fresh ] && extra=(--fresh)
    "$build/bench/lyt_bench_raw" "$port" "raw$mode" $((mib / 4)) 4194304 8 "${extra[@]}" "${tls[@]}" |
      sed "s/^/$scheme raw-$mode /"
  done
  # The emulator switch always means plain HTTP, so the TLS emulator is
  # mounted as a service account: its host is the account name on a
  # ".localhost" name (loopback for libcurl, and the emulator reads the account
  # from it), with the emulator's published development key.
  if [ "$scheme" = https ]; then
    endpoint="<Endpoint><Server>blob.localhost</Server><Port>$port</Port><Account>devstoreaccount1</Account>
    <AccessKey>Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==</AccessKey></Endpoint>"
  else
    endpoint="<UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>
  <Endpoint><Port>$port</Port></Endpoint>"
  fi
  # The library by default (a fresh connection per request) and with the
  # opt-in KeepConnections setting.
  for lmode in fresh keep; do
    client_extra=""
    [ "$lmode" = keep ] && client_extra="<KeepConnections>1</KeepConnections>"
    cfg="$work/$scheme-$lmode.xml"
    cat >"$cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<AzureSettings>
  $endpoint
  <ClientSettings><FileChunkSize>0x400000</FileChunkSize>
    <MaxParallelReads>8</MaxParallelReads><MaxParallelWrites>8</MaxParallelWrites>$client_extra</ClientSettings>
  $ssl
</AzureSettings>
XML
    lib="$build/lib/liblyt_backend_azure.so"
    "$build/bench/lyt_bench_host" "$lib" "$cfg" append "$work/src" /conn/f 2>/dev/null |
      sed "s/^/$scheme library-$lmode-append /"
    "$build/bench/lyt_bench_host" "$lib" "$cfg" read /conn/f 2>/dev/null |
      sed "s/^/$scheme library-$lmode-read /"
    # Small requests are where a connection's set-up weighs most: 200 small
    # files made, looked at and removed by 8 threads (about ten requests each).
    "$build/bench/lyt_bench_host" "$lib" "$cfg" small /conn/small 200 8 2>/dev/null |
      sed "s/^/$scheme library-$lmode-small /"
    "$build/bench/lyt_bench_host" "$lib" "$cfg" rm /conn/f >/dev/null 2>&1
  done
done
