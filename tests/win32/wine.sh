#!/usr/bin/env bash
# The Wine prefix that the tests of kestrow.exe share, in DIR:
#   wine.sh up DIR          make it afresh, map COM1 and COM10, start a persistent wineserver
#   wine.sh run DIR ARGS... run a Windows program in it
#   wine.sh down DIR        stop its wineserver
# COMn is mapped to the symlink DIR/comN, which each test points at a pty of its own.
set -euo pipefail
cmd=$1 dir=$2
shift 2
export WINEPREFIX=$dir/prefix WINEDEBUG=-all
# No menu entries, no .NET or HTML engines to install, and no debugger: with winedbg a program
# that crashes can end with status 0.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml=;winedbg.exe=d"

case $cmd in
up)
    wineserver -k 2>/dev/null || true
    rm -rf "$dir"
    mkdir -p "$dir"
    wineboot -i >/dev/null 2>&1
    # The registry, not the dosdevices symlink: Wine re-points com1 at /dev/ttyS0 at each start.
    for n in 1 10; do
        wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$dir/com$n" /f >/dev/null
    done
    wineserver -k
    wineserver -w
    # Kept running, a server makes each run take milliseconds instead of half a second. It
    # takes the first pty it opens as its controlling terminal, and at the hangup that closing
    # the pty brings it dumps all its objects on stderr: that is kept out of the test logs.
    wineserver -p </dev/null >/dev/null 2>&1
    # The first program starts Wine's services, which stay and keep the descriptors they were
    # given: let them have none of a test's.
    wineboot </dev/null >/dev/null 2>&1
    ;;
run)
    exec wine "$@"
    ;;
down)
    wineserver -k 2>/dev/null || true
    ;;
*)
    echo "usage: wine.sh up|run|down DIR [ARGS...]" >&2
    exit 2
    ;;
esac
