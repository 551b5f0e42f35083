#!/usr/bin/env bash
# Builds kestrow and the simulated board, starts the board on a pty, downloads a sample image
# to it with kestrow, and shows that the board received exactly the bytes of the file.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${KESTROW_BIN:-}" ] && [ -n "${KESTROW_TARGET_BIN:-}" ]; then
    kestrow=$KESTROW_BIN target=$KESTROW_TARGET_BIN  # built already, by the test suite
else
    . scripts/deps.sh
    need_packages cmake g++ make
    echo "== building kestrow and kestrow-target"
    cmake -S . -B build-demo -DKESTROW_TESTS=OFF >/dev/null
    cmake --build build-demo -j"$(nproc)" --target kestrow kestrow-target >/dev/null
    kestrow=$PWD/build-demo/kestrow target=$PWD/build-demo/board/kestrow-target
fi

work=$(mktemp -d)
board=
cleanup() {
    [ -z "$board" ] || kill "$board" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

head -c 16384 /dev/urandom >"$work/sample.bin"
mkfifo "$work/board"
"$target" --pty --once --image "$work/received.bin" >"$work/board" &
board=$!
exec 3<"$work/board"
if ! read -r listening <&3; then
    echo "demo: the simulated board did not start" >&2
    exit 1
fi
port=${listening#listening on }
echo "== a simulated board is $listening, running at 57600 bit/s as a board does"
echo "\$ KESTROW_PORT=$port kestrow sample.bin 10000"

# A key press abandons the download, as always; without a terminal no key can come.
host=0
if [ -t 0 ]; then
    (cd "$work" && KESTROW_PORT=$port "$kestrow" sample.bin 10000) || host=$?
else
    (cd "$work" && KESTROW_PORT=$port "$kestrow" sample.bin 10000 </dev/null) || host=$?
fi

read -r summary <&3 || summary="(no summary: the board ended early)"
status=0
wait "$board" || status=$?
board=
echo "== the board reports: $summary"
echo "== what was sent, and what the board received:"
(cd "$work" && sha256sum sample.bin received.bin)
if [ "$host" -eq 0 ] && [ "$status" -eq 0 ] && cmp "$work/sample.bin" "$work/received.bin"; then
    echo "== identical: the board holds all $(stat -c %s "$work/received.bin") bytes of sample.bin"
    cat <<EOF
== the programs it built, to run yourself:
   $target --pty
       a simulated board on a new pty, at 57600 bit/s; it prints "listening on
       /dev/pts/N" (kestrow-target --help: other lines, faults, a log; --baud 0
       answers as fast as the pty goes)
   KESTROW_PORT=/dev/pts/N $kestrow FILE ADDRESS
       in a second terminal: sends FILE to the board, to be loaded at ADDRESS (hex)
   man -l $PWD/man/kestrow.1, man -l $PWD/man/kestrow-target.1: their manual pages
EOF
else
    echo "== the download failed: kestrow exit status $host, board exit status $status" >&2
    exit 1
fi
