#!/usr/bin/env bash
# Eight boards flashed at once with KESTROW_TIMEOUT, one of them silent: the seven finish
# complete with the identical image, and the silent one's kestrow ends by itself with exit
# status 5 once the time-out has passed, not when the others are done nor never.
#   parallel_boards_timeout.sh KESTROW BOARD
set -euo pipefail
kestrow=$(realpath "$1") board=$(realpath "$2")
. "$(dirname "$0")/../support/lib.sh"
tmp=$(mktemp -d)
boards=(0 1 2 3 4 5 6 7)
silent=7
limit=5   # KESTROW_TIMEOUT; no answer of a working board comes near it
margin=10 # for starting a process on a loaded machine; a hang would need far more
trap stop_boards EXIT

size=16384 # three seconds each at 57600 bit/s: the downloads overlap
head -c $size /dev/urandom >"$tmp/image.bin"
ports=()
for b in "${boards[@]}"; do
    args=(--baud 57600 --image "$tmp/got-$b.bin")
    ((b != silent)) || args+=(--silent)
    start_board "$b" "${args[@]}"
    port=PORT_$b
    ports+=("${!port}")
done

cd "$tmp"
export PATH="${kestrow%/*}:$PATH" KESTROW_TIMEOUT=$limit
rc=0
printf '%s\n' "${ports[@]}" | xargs -P 8 -n 1 sh -c '
    start=$(date +%s%N)
    KESTROW_PORT="$1" kestrow image.bin 10000 > "kestrow-${1##*/}.log"; s=$?
    echo "$s $start $(date +%s%N)" > "status-${1##*/}"
    echo "$1: exit $s"; exit $s' sh || rc=$?
((rc == 123)) || fail "xargs: exit $rc, not 123 (one board or more failed)"

for b in "${boards[@]}"; do
    port=PORT_$b pid=PID_$b
    name=${!port##*/}
    read -r status start end <"status-$name"
    if ((b == silent)); then
        ((status == 5)) || fail "silent board $b: exit $status, not 5"
        diff -u <(transcript $size | head -2; echo "Timed out: no answer from the board in $limit s") \
            "kestrow-$name.log" || fail "silent board $b: wrong transcript"
        ms=$(((end - start) / 1000000))
        ((ms >= limit * 1000 && ms <= (limit + margin) * 1000)) ||
            fail "silent board $b: ended after $ms ms, not within ${limit} s plus ${margin} s"
        echo "silent board: exit 5 after $ms ms (KESTROW_TIMEOUT=$limit)"
        continue
    fi
    ((status == 0)) || fail "board $b: exit $status"
    diff -u <(transcript $size) "kestrow-$name.log" || fail "board $b: wrong transcript"
    wait "${!pid}" || fail "board $b saw an incomplete download"
    cmp image.bin "got-$b.bin" || fail "board $b received other bytes"
done
echo "ok: $((${#boards[@]} - 1)) boards complete with identical images, the silent one timed out"
