# Sourced by the shell tests: simulated boards and the transcript they should produce.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Ends the boards that start_board started, those named in the array boards, and removes $tmp:
# trap stop_boards EXIT.
stop_boards() {
    local b pid
    for b in "${boards[@]}"; do
        pid=PID_$b
        [[ -z ${!pid:-} ]] || kill "${!pid}" 2>/dev/null || true
    done
    rm -rf "$tmp"
}

# start_board NAME ARGS...: starts "$board --pty --once --baud 0 ARGS..." (unpaced unless ARGS
# give a --baud) in the background and sets PORT_<NAME> to its line and PID_<NAME> to its
# process; its other output goes to $tmp/NAME.out.
start_board() {
    local name=$1 fifo="$tmp/$1.fifo" fd line
    shift
    mkfifo "$fifo"
    "$board" --pty --once --baud 0 "$@" >"$fifo" &
    printf -v "PID_$name" %s $!
    exec {fd}<"$fifo"
    read -r -t 30 -u "$fd" line || fail "board $name did not start"
    [[ $line == "listening on "* ]] || fail "board $name said: $line"
    printf -v "PORT_$name" %s "${line#listening on }"
    cat <&"$fd" >"$tmp/$name.out" &
    exec {fd}<&-
}

# The messages of a download that every answer accepted.
transcript() {
    printf '%s\n' "file size = $1 load address = 0x10000" "Send start ID..." "Send load address..." \
        "Send file size..." "Send packet data..." "Data transfer finished." "complete!"
}
