#!/usr/bin/env bash
# docs/ser2net.yaml as shipped, only its defines pointed at a simulated board on a pty and at
# free ports on loopback: ser2net accepts it, and kestrow downloads the same image through
# its RFC 2217 port and then through its raw port. PAGE (docs/farms.md) shows the file whole.
#   ser2net_yaml.sh KESTROW BOARD CONFIG PAGE
set -euo pipefail
kestrow=$(realpath "$1") board=$(realpath "$2") config=$(realpath "$3") page=$(realpath "$4")
. "$(dirname "$0")/../support/lib.sh"
tmp=$(mktemp -d)
board_pid= ser2net_pid=
cleanup() {
    [[ -z $ser2net_pid ]] || kill "$ser2net_pid" 2>/dev/null || true
    [[ -z $board_pid ]] || kill "$board_pid" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# The copy on the page: the fenced block after its marker.
diff -u "$config" <(sed -n '/^<!-- ser2net.yaml -->$/,/^```$/p' "$page" | sed '1,2d;$d') ||
    fail "${page##*/} does not show ${config##*/} as it is"

# The board serves one download after another (no --once).
mkfifo "$tmp/board.fifo"
"$board" --pty --baud 0 --image "$tmp/got.bin" >"$tmp/board.fifo" &
board_pid=$!
exec {fd}<"$tmp/board.fifo"
read -r -t 30 -u "$fd" line || fail "the board did not start"
[[ $line == "listening on "* ]] || fail "the board said: $line"
device=${line#listening on }

read -r rfc2217_port raw_port < <(/usr/bin/python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')
sed -e "s|^define: &device .*|define: \&device $device|" \
    -e "s|^define: &address .*|define: \&address 127.0.0.1|" \
    -e "s|^define: &rfc2217_port .*|define: \&rfc2217_port $rfc2217_port|" \
    -e "s|^define: &raw_port .*|define: \&raw_port $raw_port|" "$config" >"$tmp/ser2net.yaml"
(($(diff "$config" "$tmp/ser2net.yaml" | grep -c '^>') == 4)) || fail "the four defines were not all found"

ser2net -n -c "$tmp/ser2net.yaml" -P "$tmp/ser2net.pid" 2>"$tmp/ser2net.err" &
ser2net_pid=$!
listening() {
    local want
    want=$(printf '0100007F:%04X' "$1")
    awk -v want="$want" '$2 == want && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}
for ((i = 0; i < 3000; i++)); do
    kill -0 "$ser2net_pid" 2>/dev/null || fail "ser2net refused the file: $(cat "$tmp/ser2net.err")"
    ! { listening "$rfc2217_port" && listening "$raw_port"; } || break
    sleep 0.01
done
listening "$rfc2217_port" && listening "$raw_port" || fail "ser2net is not listening on both ports"

holds_device() {
    local fd
    for fd in /proc/"$ser2net_pid"/fd/*; do
        [[ $(readlink "$fd") != "$device" ]] || return 0
    done
    return 1
}

size=5000
head -c $size /dev/urandom >"$tmp/image.bin"
cd "$tmp"
for port in "rfc2217://127.0.0.1:$rfc2217_port" "socket://127.0.0.1:$raw_port/"; do
    # ser2net in front of a pty reports CTS off: a pty has no modem lines.
    KESTROW_PORT=$port KESTROW_CTS=ignore KESTROW_TIMEOUT=30 "$kestrow" image.bin 10000 >kestrow.log </dev/null ||
        fail "$port: exit $?: $(tail -1 kestrow.log)"
    diff -u <(transcript $size) kestrow.log || fail "$port: wrong transcript"
    # The board's image is whole when its summary of the download comes.
    read -r -t 60 -u "$fd" summary || fail "$port: the board did not sum up the download"
    [[ $summary == *" received=$size "*" result=complete" ]] || fail "$port: the board said: $summary"
    cmp image.bin got.bin || fail "$port: the board received other bytes"
    # ser2net lets the device go a moment after the client has left, and until then turns
    # the next client away ("Port's device already in use"): wait until it has closed it.
    for ((i = 0; i < 3000; i++)); do
        holds_device || break
        sleep 0.01
    done
    ! holds_device || fail "ser2net still holds $device after the download"
    echo "ok: $port"
done
