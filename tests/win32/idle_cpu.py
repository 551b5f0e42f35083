#!/usr/bin/env python3
"""CPU that kestrow.exe and the wineserver spend while kestrow waits for a board that never
answers, under Wine: a measurement, not a test.

    idle_cpu.py WINE_SH WINE_DIR KESTROW_EXE [SECONDS]

WINE_DIR is a prefix made by `wine.sh up` (COM1 is its symlink WINE_DIR/com1). Prints, for
standard input a console (a pty) and /dev/null, the CPU seconds of kestrow.exe and of the
wineserver over the wait, and their share of one core."""
import os
import pty
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def wineserver_pid(prefix):
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"wineserver" not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"WINEPREFIX={prefix}".encode() in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    raise SystemExit("no wineserver runs for " + prefix)


def measure(wine_sh, wine_dir, exe, seconds, console):
    line_master, line_slave = pty.openpty()  # the board: a line nobody answers on
    link = os.path.join(wine_dir, "com1")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.ttyname(line_slave), link)
    server = wineserver_pid(os.path.join(wine_dir, "prefix"))
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "image.bin")
        with open(image, "wb") as f:
            f.write(b"\0" * 10)
        term_master, term_slave = pty.openpty()
        stdin = term_slave if console else subprocess.DEVNULL
        env = dict(os.environ, KESTROW_PORT="COM1")
        host = subprocess.Popen([wine_sh, "run", wine_dir, exe, image, "10000"], stdin=stdin,
                                stdout=subprocess.PIPE, env=env,
                                start_new_session=console)
        # The wait has begun once "DAT" is on the line.
        got = b""
        while b"DAT" not in got:
            got += os.read(line_master, 64)
        kestrow0, server0 = cpu_seconds(host.pid), cpu_seconds(server)
        time.sleep(seconds)
        kestrow1, server1 = cpu_seconds(host.pid), cpu_seconds(server)
        host.kill()
        host.wait()
        for fd in (term_master, term_slave):
            os.close(fd)
    os.close(line_master)
    os.close(line_slave)
    os.remove(link)
    k, s = kestrow1 - kestrow0, server1 - server0
    print(f"{os.path.basename(exe)} stdin={'console' if console else '/dev/null'}: kestrow.exe {k:.2f} s, "
          f"wineserver {s:.2f} s over {seconds} s ({100 * (k + s) / seconds:.1f}% of a core)")


def main():
    wine_sh, wine_dir, exe = sys.argv[1:4]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 10
    for console in (True, False):
        measure(wine_sh, wine_dir, exe, seconds, console)


if __name__ == "__main__":
    main()
