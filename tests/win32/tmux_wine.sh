#!/usr/bin/env bash
# kestrow.exe under Wine in a real terminal (tmux), whose console Wine draws on the pane: a
# status line that moves mid-download and a screen that ends with exactly the transcript; a
# long wait named with its port and key; no status line with TERM=dumb.
#   tmux_wine.sh WINE_SH WINE_DIR KESTROW_EXE BOARD
set -euo pipefail
wine_sh=$(realpath "$1") wine_dir=$(realpath "$2") exe=$(realpath "$3") board=$(realpath "$4")
. "$(dirname "$0")/../support/lib.sh"
tmp=$(mktemp -d)
sock="$tmp/tmux.sock"
cleanup() {
    tmux -S "$sock" kill-server 2>/dev/null || true
    [[ -z ${PID_b:-} ]] || kill "$PID_b" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -f "$wine_dir/com1"
    rm -rf "$tmp"
}
trap cleanup EXIT

pane() { tmux -S "$sock" capture-pane -p -t kestrow | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }
# Polls the pane (tmux has nothing to wait on for its content) until its last line matches $1.
await() {
    local deadline=$((SECONDS + 60)) last
    while ((SECONDS < deadline)); do
        last=$(pane | tail -n1)
        if [[ $last =~ $1 ]]; then
            printf '%s\n' "$last"
            return
        fi
        sleep 0.05
    done
    fail "no line matching '$1'; the pane shows: $(pane)"
}
# run SIZE ENV BOARD_OPTIONS...: starts kestrow.exe with the environment ENV (assignments) in a
# fresh tmux session on a fresh board.
run() {
    local size=$1 env=$2
    shift 2
    tmux -S "$sock" kill-server 2>/dev/null || true
    [[ -z ${PID_b:-} ]] || wait "$PID_b" 2>/dev/null || true
    rm -f "$tmp"/b.fifo "$tmp/status"
    head -c "$size" /dev/urandom >"$tmp/image.bin"
    start_board b "$@" --image "$tmp/got.bin"
    ln -sfn "$PORT_b" "$wine_dir/com1"
    tmux -S "$sock" -f /dev/null new-session -d -s kestrow -x 100 -y 20 \
        "$env KESTROW_PORT=COM1 '$wine_sh' run '$wine_dir' '$exe' '$tmp/image.bin' 10000;
         echo \$? >'$tmp/status'; tmux -S '$sock' wait-for -S done; exec cat"
    tmux -S "$sock" pipe-pane -t kestrow "cat >'$tmp/raw'"
}
finished() {
    timeout 60 tmux -S "$sock" wait-for done || fail "kestrow.exe did not finish"
    diff -u <(transcript "$1") <(pane) || fail "the pane does not end with the transcript"
    [[ $(cat "$tmp/status") == 0 ]] || fail "exit status $(cat "$tmp/status")"
    wait "$PID_b" || fail "the board saw an incomplete download"
    cmp "$tmp/image.bin" "$tmp/got.bin" || fail "the board received other bytes"
}

# Mid-download: the messages so far and, below them, a status line that moves.
run 24576 TERM=xterm --baud 57600
first=$(await '^[0-9]+/192 blocks')
second=$(await '^[0-9]+/192 blocks .*/s  [0-9]+:[0-9]{2} left')
mid=$(pane)
[[ $(head -n5 <<<"$mid") == "$(transcript 24576 | head -n5)" && $(wc -l <<<"$mid") -eq 6 ]] ||
    fail "mid-download pane: $mid"
((${second%%/*} > ${first%%/*})) || fail "the status line did not move on: $first, then $second"
finished 24576
echo "ok: $first ... $second"

# Ctrl-C mid-download ends it at once, and takes the status line with it.
run 24576 TERM=xterm --baud 57600
await '^[0-9]+/192 blocks' >/dev/null
tmux -S "$sock" send-keys -t kestrow C-c
timeout 60 tmux -S "$sock" wait-for done || fail "kestrow.exe did not end at Ctrl-C"
diff -u <(transcript 24576 | head -n5) <(pane) || fail "Ctrl-C left more than the messages"
[[ $(cat "$tmp/status") == $((0xC000013A & 0xFF)) ]] || fail "exit status at Ctrl-C: $(cat "$tmp/status")"
echo "ok: Ctrl-C"

# A board slow to answer: the wait is named, with the port and the key that abandons it.
run 0 TERM=xterm --turnaround 1200
notice=$(await '^waiting for ')
[[ $notice == "waiting for the board's answer on COM1, press any key to abandon" ]] || fail "notice: $notice"
finished 0
echo "ok: $notice"

# TERM=dumb, or KESTROW_PROGRESS=off: not a byte of a status line reaches the terminal.
for env in TERM=dumb "TERM=xterm KESTROW_PROGRESS=off"; do
    run 4096 "$env" --baud 57600
    finished 4096
    ! grep -qa 'blocks' "$tmp/raw" || fail "drawn with $env: $(grep -ao '[0-9]*/32 blocks[^\r]*' "$tmp/raw" | head -n3)"
    echo "ok: nothing drawn with $env"
done
