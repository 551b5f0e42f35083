#!/bin/sh
# The guest's /init: mounts the kernel's file systems, loads the USB modules, then runs the
# shell lines the host sends on the console, one at a time, each answered by "@@ rc N". A
# second shell, with the console as its controlling terminal, runs them under job control:
# a background job of a shell without it ignores SIGINT, which the signal cases send.
if [ "$1" != loop ]; then
    /bin/busybox mkdir -p /proc /sys /dev /tmp /usr/bin /sbin /usr/sbin
    /bin/busybox --install -s
    mount -t proc proc /proc
    mount -t sysfs sys /sys
    mount -t devtmpfs dev /dev
    while read -r m; do insmod /lib/modules/"$m" || echo "@@ error insmod $m"; done < /lib/modules/order
    exec setsid cttyhack /bin/sh /init loop
fi
set -m
stty -echo 2>/dev/null
cd /tmp || exit 1

USB=/sys/bus/usb-serial/devices/ttyUSB0

# Waits for a condition, testing it every 20 ms, up to $2 seconds.
until_true() {
    _n=$(( $2 * 50 ))
    while ! eval "$1"; do
        _n=$((_n - 1))
        [ $_n -gt 0 ] || return 1
        sleep 0.02
    done
}

# /dev/ttyUSB0 is there with its driver, and its latency timer stands at 16 ms, as a real
# FT232's does (QEMU's chip reports 0, which ftdi_sio writes back when it binds).
usb_plugged() {
    until_true "[ -c /dev/ttyUSB0 ] && [ -w $USB/latency_timer ]" 30 || { echo "@@ error no ttyUSB0"; return 1; }
    echo 16 > $USB/latency_timer
    echo "@@ latency_boot $(cat $USB/latency_timer)"
}

usb_unplugged() {
    until_true "[ ! -e /dev/ttyUSB0 ]" 30 || { echo "@@ error ttyUSB0 still there"; return 1; }
}

latency() { cat $USB/latency_timer 2>/dev/null || echo gone; }

# The CPU time process $1 has used so far, in clock ticks (user and system).
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# How often process $1 has gone to sleep of its own accord so far.
sleeps() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$1/status"; }

# start NAME COMMAND...: COMMAND in the background, its output in NAME.out, its standard
# input the fifo NAME.key (held open here, so that it never ends). NAME.out is emptied here,
# not only by the background job's redirection, which may come after the next `seen` has
# read an earlier run's lines.
start() {
    _name=$1; shift
    rm -f "$_name.key"; mkfifo "$_name.key"
    : > "$_name.out"
    exec 7<>"$_name.key"
    "$@" < "$_name.key" > "$_name.out" 2>&1 &
    eval "pid_$_name=$!"
}

# The output of NAME has a line $2, within $3 seconds (default 60).
seen() { until_true "grep -qxF '$2' '$1.out'" "${3:-60}"; }

# Waits for NAME and reports its status and output.
finish() {
    eval "wait \$pid_$1"
    echo "@@ exit $1 $?"
    sed "s/^/@@ out $1 /" "$1.out"
    [ ! -f "$1.cpu" ] || echo "@@ cpu $(tail -n 1 "$1.cpu")"
    exec 7>&-
}

# traced NAME COMMAND...: COMMAND under strace, with the modem-control and modem-status
# requests it made.
traced() {
    _name=$1; shift
    strace -o "$_name.st" -e trace=ioctl "$@" < /dev/null > "$_name.out" 2>&1
    echo "@@ exit $_name $?"
    sed "s/^/@@ out $_name /" "$_name.out"
    echo "@@ ioctls $_name set=$(grep -cE 'TIOCMBIS|TIOCMBIC|TIOCMSET' "$_name.st")" \
        "get=$(grep -c TIOCMGET "$_name.st") counts=$(grep -c TIOCGICOUNT "$_name.st")" \
        "sserial=$(grep -c TIOCSSERIAL "$_name.st")"
}

# rated NAME COMMAND...: COMMAND under strace, with the rate its line's driver reported back
# (the last TCGETS2 answered) and the report COMMAND wrote to NAME.json (KESTROW_REPORT).
rated() {
    _name=$1; shift
    rm -f "$_name.json"
    strace -v -o "$_name.st" -e trace=ioctl "$@" < /dev/null > "$_name.out" 2>&1
    echo "@@ exit $_name $?"
    sed "s/^/@@ out $_name /" "$_name.out"
    echo "@@ readback $_name $(sed -n 's/.*TCGETS2, {.*c_ospeed=\([0-9]*\).*/\1/p' "$_name.st" | tail -n 1)"
    [ ! -f "$_name.json" ] || sed "s/^/@@ report $_name /" "$_name.json"
}

echo "@@ ready"
while read -r line; do
    eval "$line"
    echo "@@ rc $?"
done
