#!/usr/bin/env bash
# A download in a real terminal (tmux) to a board paced like a 57600 bit/s line. Mid-way the
# pane shows the messages so far and, below them, a status line that moves; at the end it
# shows exactly the transcript.
#   tmux_progress.sh KESTROW BOARD SNAPSHOT_DIR
set -euo pipefail
kestrow=$(realpath "$1") board=$(realpath "$2") snapshots=$3
. "$(dirname "$0")/../support/lib.sh"
tmp=$(mktemp -d)
sock="$tmp/tmux.sock"
cleanup() {
    tmux -S "$sock" kill-server 2>/dev/null || true
    [[ -z ${PID_b:-} ]] || kill "$PID_b" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

size=24576  # 192 blocks, about four seconds on the line
head -c $size /dev/urandom >"$tmp/image.bin"
start_board b --baud 57600 --image "$tmp/got.bin"

tmux -S "$sock" -f /dev/null new-session -d -s kestrow -x 100 -y 20 \
    "KESTROW_PORT='$PORT_b' '$kestrow' '$tmp/image.bin' 10000; echo \$? >'$tmp/status';
     tmux -S '$sock' wait-for -S done; exec cat"
pane() { tmux -S "$sock" capture-pane -p -t kestrow | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }

# Polls the pane (there is nothing to wait on in tmux for its content) until a status line
# other than $1 shows that matches $2, and prints the pane.
next_status() {
    local deadline=$((SECONDS + 30)) p
    while ((SECONDS < deadline)); do
        p=$(pane)
        if [[ $(tail -n1 <<<"$p") =~ ^[0-9]+/192\ blocks$2 ]] && [[ $(tail -n1 <<<"$p") != "$1" ]]; then
            printf '%s\n' "$p"
            return
        fi
        sleep 0.05
    done
    fail "no new status line; the pane shows: $(pane)"
}

mkdir -p "$snapshots"
first=$(next_status "" "")
second=$(next_status "$(tail -n1 <<<"$first")" ".*/s  [0-9]+:[0-9]{2} left")
printf '%s\n' "$first" >"$snapshots/pane-mid-1.txt"
printf '%s\n' "$second" >"$snapshots/pane-mid-2.txt"
for p in "$first" "$second"; do
    [[ $(head -n5 <<<"$p") == "$(transcript $size | head -n5)" ]] || fail "mid-download pane: $p"
    [[ $(wc -l <<<"$p") -eq 6 ]] || fail "more than one status line: $p"
done
n1=$(tail -n1 <<<"$first" | cut -d/ -f1)
n2=$(tail -n1 <<<"$second" | cut -d/ -f1)
((n2 > n1)) || fail "status line did not move on: $n1 then $n2"

timeout 60 tmux -S "$sock" wait-for done || fail "kestrow did not finish"
pane >"$snapshots/pane-end.txt"
diff -u <(transcript $size) "$snapshots/pane-end.txt" || fail "the pane does not end with the transcript"
[[ $(cat "$tmp/status") == 0 ]] || fail "exit status $(cat "$tmp/status")"
wait "$PID_b" || fail "the board saw an incomplete download"
cmp "$tmp/image.bin" "$tmp/got.bin" || fail "the board received other bytes"
echo "ok: $(tail -n1 <<<"$first") ... $(tail -n1 <<<"$second")"
