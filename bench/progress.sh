#!/usr/bin/env bash
# What the live status line costs: CPU time of kestrow for the same download to an unpaced
# simulated board, with standard output a pipe (no status line) and a terminal (status line).
#   bench/progress.sh BUILD_DIR [MiB] [RUNS]
set -euo pipefail
build=$(realpath "$1") mib=${2:-8} runs=${3:-3}
board=$build/board/kestrow-target kestrow=$build/kestrow
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((mib * 1048576)) /dev/urandom >"$tmp/image.bin"

# One download; prints kestrow's user and system seconds. $1: pipe or terminal.
one() {
    local port
    coproc BOARD { "$board" --pty --once --baud 0; }
    read -r -u "${BOARD[0]}" line
    port=${line#listening on }
    local cmd="TIMEFORMAT='%U %S'; { time KESTROW_PORT=$port TERM=xterm $kestrow $tmp/image.bin 0 </dev/null >$2; } 2>$tmp/cpu"
    if [[ $1 == pipe ]]; then
        bash -c "$cmd" | cat >/dev/null
    else
        script -qec "bash -c \"$cmd\"" /dev/null >/dev/null
    fi
    wait "$BOARD_PID"
    cat "$tmp/cpu"
}

for how in pipe terminal; do
    for ((k = 0; k < runs; k++)); do
        out=$([[ $how == pipe ]] && echo /dev/stdout || echo /dev/tty)
        printf '%-8s %s MiB  user sys: %s\n' "$how" "$mib" "$(one $how "$out")"
    done
done
