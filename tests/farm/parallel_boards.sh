#!/usr/bin/env bash
# Eight boards flashed at once, as the README shows it: one kestrow and one KESTROW_PORT
# each, started together by xargs -P. Every board must receive the identical image.
#   parallel_boards.sh KESTROW BOARD
set -euo pipefail
kestrow=$(realpath "$1") board=$(realpath "$2")
. "$(dirname "$0")/../support/lib.sh"
tmp=$(mktemp -d)
boards=(0 1 2 3 4 5 6 7)
trap stop_boards EXIT

size=16384  # three seconds each at 57600 bit/s: the downloads overlap
head -c $size /dev/urandom >"$tmp/image.bin"
ports=()
for b in "${boards[@]}"; do
    start_board "$b" --baud 57600 --image "$tmp/got-$b.bin"
    port=PORT_$b
    ports+=("${!port}")
done

cd "$tmp"
export PATH="${kestrow%/*}:$PATH"
printf '%s\n' "${ports[@]}" | xargs -P 8 -n 1 sh -c \
    'KESTROW_PORT="$1" kestrow image.bin 10000 > "kestrow-${1##*/}.log"; s=$?; echo "$1: exit $s"; exit $s' sh ||
    fail "a download failed"

for b in "${boards[@]}"; do
    port=PORT_$b pid=PID_$b
    diff -u <(transcript $size) "kestrow-${!port##*/}.log" || fail "board $b: wrong transcript"
    wait "${!pid}" || fail "board $b saw an incomplete download"
    cmp image.bin "got-$b.bin" || fail "board $b received other bytes"
done
echo "ok: ${#boards[@]} boards, identical images"
