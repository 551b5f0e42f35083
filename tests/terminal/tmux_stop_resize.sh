#!/usr/bin/env bash
# Ctrl-Z, fg and a narrower window in the middle of a download, in a real terminal (tmux) with
# a job-control shell. While stopped the shell has its terminal as it gave it and no status line
# is left behind; after fg kestrow's single-key mode is back and the rate leaves the stop out;
# a window narrowed under a status line leaves no piece of it. The screen ends with exactly
# the transcript between the shell's own lines.
#   tmux_stop_resize.sh KESTROW BOARD
set -euo pipefail
kestrow=$(realpath "$1") board=$(realpath "$2")
. "$(dirname "$0")/../support/lib.sh"
tmp=$(mktemp -d)
sock="$tmp/tmux.sock"
cleanup() {
    local rc=$?
    ((rc == 0)) || { echo "the board said:"; tail -n 5 "$tmp/b.out"; echo "its line:"; tail -n 12 "$tmp/line.log"; } >&2 2>/dev/null || true
    tmux -S "$sock" kill-server 2>/dev/null || true
    [[ -z ${PID_b:-} ]] || kill "$PID_b" 2>/dev/null || true
    wait 2>/dev/null || true  # the board and the copy of its output, before their folder goes
    rm -rf "$tmp"
}
trap cleanup EXIT

size=65536  # 512 blocks, about twelve seconds on the line
head -c $size /dev/urandom >"$tmp/image.bin"
start_board b --baud 57600 --image "$tmp/got.bin" --log "$tmp/line.log"

tmux -S "$sock" -f /dev/null new-session -d -s kestrow -x 100 -y 40 \
    "env -i PATH=/usr/bin:/bin TERM=screen HOME='$tmp' HISTFILE= PS1='$ ' bash --norc --noprofile --noediting -i"
tty=$(tmux -S "$sock" display -p -t kestrow '#{pane_tty}')
# The pane with rewrapped lines joined (as written), or with -r its rows (as shown).
pane() {
    local join=-J
    [[ ${1:-} != -r ]] || join=
    tmux -S "$sock" capture-pane -p -S - $join -t kestrow | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}
keys() { tmux -S "$sock" send-keys -t kestrow "$@"; }
modes() { stty -F "$tty" -a | grep -oE -- '(^| )-?(icanon|echo)( |$)' | tr -d ' ' | tr '\n' ' '; }

# Polls the pane (tmux has nothing to wait on for its content) until its last line matches $1;
# with -r, its last row.
await() {
    local deadline=$((SECONDS + 60)) last rows=
    [[ $1 != -r ]] || { rows=-r; shift; }
    while ((SECONDS < deadline)); do
        last=$(pane $rows | tail -n1)
        if [[ $last =~ $1 ]]; then
            printf '%s\n' "$last"
            return
        fi
        sleep 0.05
    done
    fail "no line matching '$1'; the pane shows: $(pane)"
}
# The rate a status line shows, in B/s.
rate() {
    [[ $1 =~ \ ([0-9.]+)\ (B|KiB)/s\  ]] || fail "no rate in: $1"
    awk -v n="${BASH_REMATCH[1]}" -v u="${BASH_REMATCH[2]}" 'BEGIN { print (u == "KiB" ? n * 1024 : n) }'
}
status_with_rate='^[0-9]+/512 blocks .*/s  [0-9]+:[0-9]{2} left'

await '^\$ $' >/dev/null
keys "KESTROW_PORT='$PORT_b' '$kestrow' '$tmp/image.bin' 10000" Enter
before=$(await "$status_with_rate")

keys C-z
await '^\$ $' >/dev/null
stopped=$(pane)
grep -q 'Stopped' <<<"$stopped" || fail "not stopped: $stopped"
! grep -qE '[0-9]+/512 blocks' <<<"$stopped" || fail "a status line is left on the screen while stopped: $stopped"
[[ $(modes) == "icanon echo " ]] || fail "the shell got the terminal back as: $(modes)"
# Stopped for three seconds: counted, they would make the rate a fraction of what it was.
sleep 3
keys "fg" Enter
after=$(await "$status_with_rate")
[[ $(modes) == "-icanon -echo " ]] || fail "single-key mode not back after fg: $(modes)"
awk -v a="$(rate "$after")" -v b="$(rate "$before")" 'BEGIN { exit !(a >= 0.75 * b) }' ||
    fail "the rate counts the stop: '$before' then '$after'"

# Narrower than the status line: tmux rewraps it onto two rows.
tmux -S "$sock" resize-window -t kestrow -x 40
await -r '^[0-9]+/512 blocks.{0,30}$' >/dev/null
await '^\$ $' >/dev/null  # the shell's prompt: kestrow has ended
keys 'echo "status=$?"' Enter
deadline=$((SECONDS + 60))
until pane | grep -qE '^status=[0-9]+$' && [[ $(pane | tail -n1) == '$ ' ]]; do
    ((SECONDS < deadline)) || fail "the shell did not say the status: $(pane)"
    sleep 0.05
done
end=$(pane)
printf '%s\n' "$end" >"$tmp/end.txt"
grep -qx 'status=0' <<<"$end" || fail "kestrow did not end with status 0: $end"
# The shell's lines out (and the empty one bash puts before its "Stopped", as it does for any
# program whose output ended with a newline), the transcript must be all that is left.
diff -u <(transcript $size) <(grep -vE '^(\$ |\[1\]\+ +Stopped|KESTROW_PORT=|status=|$)' <<<"$end") ||
    fail "the screen is not the transcript: $end"
wait "$PID_b" || fail "the board saw an incomplete download"
cmp "$tmp/image.bin" "$tmp/got.bin" || fail "the board received other bytes"
echo "ok: before the stop '$before', after fg '$after'"
