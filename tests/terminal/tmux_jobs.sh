#!/usr/bin/env bash
# Job control in a real terminal (tmux) with a job-control shell. Started in the background
# (kestrow ... &), kestrow leaves the terminal's mode alone; after fg a key abandons the
# download as if it had started there. Ctrl-Z, bg and fg again: in the background the mode is
# the shell's, after fg single keys again, and a key still abandons.
#   tmux_jobs.sh KESTROW BOARD
set -euo pipefail
kestrow=$(realpath "$1") board=$(realpath "$2")
. "$(dirname "$0")/../support/lib.sh"
tmp=$(mktemp -d)
sock="$tmp/tmux.sock"
cleanup() {
    tmux -S "$sock" kill-server 2>/dev/null || true
    for pid in ${PID_one:-} ${PID_two:-}; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

head -c 262144 /dev/urandom >"$tmp/image.bin"  # 2048 blocks: nearly a minute on the line
start_board one --baud 57600 --log "$tmp/one.log"
start_board two --baud 57600 --log "$tmp/two.log"

tmux -S "$sock" -f /dev/null new-session -d -s jobs -x 100 -y 40 \
    "env -i PATH=/usr/bin:/bin TERM=screen HOME='$tmp' HISTFILE= PS1='$ ' bash --norc --noprofile --noediting -i"
tty=$(tmux -S "$sock" display -p -t jobs '#{pane_tty}')
pane() { tmux -S "$sock" capture-pane -p -S - -J -t jobs | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }
keys() { tmux -S "$sock" send-keys -t jobs "$@"; }
modes() { stty -F "$tty" -a | grep -oE -- '(^| )-?(icanon|echo)( |$)' | tr -d ' ' | tr '\n' ' '; }
# Polls (tmux and stty have nothing to wait on) until the command succeeds.
until_true() {
    local what=$1 deadline=$((SECONDS + 60))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || fail "$what; the pane shows: $(pane); modes: $(modes)"
        sleep 0.05
    done
}
prompt() { [[ $(pane | tail -n1) == *'$ ' ]]; }  # after a key, the shell's empty line: '$ $ '
modes_are() { [[ $(modes) == "$1" ]]; }
sending() { grep -q '^Send packet data' "$1"; }
# The board's log has grown by some frames since $2 bytes: kestrow is sending.
grown() { (($(stat -c %s "$1") > $2 + 4000)); }
status_is() { pane | grep -qx "status=$1"; }

until_true "no prompt" prompt
keys "KESTROW_PORT='$PORT_one' '$kestrow' '$tmp/image.bin' 10000 >'$tmp/k1.txt' &" Enter
until_true "not sending" sending "$tmp/k1.txt"
at=$(stat -c %s "$tmp/one.log")
until_true "no progress in the background" grown "$tmp/one.log" "$at"
modes_are "icanon echo " || fail "the mode was changed from the background: $(modes)"
keys "fg" Enter
until_true "no single-key mode after fg" modes_are "-icanon -echo "
keys Enter  # the key; the shell then reads it as an empty line
until_true "no prompt after the key" prompt
keys 'echo "status=$?"' Enter
until_true "the key did not abandon the download" status_is 3
[[ $(tail -n1 "$tmp/k1.txt") =~ ^exit:(RSputch|RSgetch|PacketWrite)\(\)$ ]] || fail "not abandoned by a key: $(tail -n1 "$tmp/k1.txt")"

keys clear Enter
until_true "no prompt" prompt
keys "KESTROW_PORT='$PORT_two' '$kestrow' '$tmp/image.bin' 10000 >'$tmp/k2.txt'" Enter
until_true "not sending" sending "$tmp/k2.txt"
until_true "no single-key mode in the foreground" modes_are "-icanon -echo "
keys C-z
until_true "not stopped" prompt
modes_are "icanon echo " || fail "the shell got the terminal back as: $(modes)"
keys bg Enter
until_true "no prompt after bg" prompt
at=$(stat -c %s "$tmp/two.log")
until_true "no progress after bg" grown "$tmp/two.log" "$at"
modes_are "icanon echo " || fail "the mode was changed from the background: $(modes)"
keys fg Enter
until_true "no single-key mode after bg and fg" modes_are "-icanon -echo "
keys Enter
until_true "no prompt after the key" prompt
keys 'echo "status=$?"' Enter
until_true "the key did not abandon the download after bg and fg" status_is 3
modes_are "icanon echo " || fail "the terminal was left as: $(modes)"
echo "ok"
