#!/usr/bin/env python3
"""kestrow's benchmarks: prints a Markdown table and writes bench/results/DATE.csv.

    bench.py BUILD_DIR COMMAND [--quick]

BUILD_DIR holds a Release build (kestrow, board/kestrow-target, bench/pace-relay,
bench/modem-reads, platform/dos/KESTROW.COM); COMMAND is what is recorded as having produced
the results. Everything runs on this machine, on ptys, socketpairs and 127.0.0.1. Every
ratio compares figures measured in the same run. Nothing here is a test: no figure fails it.
"""
import csv
import datetime
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
BAUD = 57600
BYTE_NS = 10 * 1e9 / BAUD
OUR_LIMIT = BAUD / 10 * 128 / 131      # 5628 payload bytes/s: 130 out, 1 back per block
XMODEM_LIMIT = BAUD / 10 * 128 / 133   # 5543: 132 out, 1 back
DEADLINE = 900.0  # seconds for any one program; only a hang gets there

rows = []  # (section, measure, subject, value, unit, goal, met)


def record(section, measure, subject, value, unit, goal="", met=""):
    rows.append((section, measure, subject, value, unit, goal, met))


class Run:
    """A program started with its own rusage kept: wall time from start to exit."""

    def __init__(self, args, **kw):
        self.start = time.monotonic()
        self.proc = subprocess.Popen(args, **kw)
        self.timer = threading.Timer(DEADLINE, self.proc.kill)
        self.timer.start()

    def wait(self):
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.wall = time.monotonic() - self.start
        self.timer.cancel()
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.cpu = usage.ru_utime + usage.ru_stime
        self.user = usage.ru_utime
        self.rss_kib = usage.ru_maxrss
        return self


def kestrow(build, port, image, extra_env=None, wrap=()):
    env = dict(os.environ, KESTROW_PORT=port, **(extra_env or {}))
    out = tempfile.TemporaryFile()
    r = Run(list(wrap) + [os.path.join(build, "kestrow"), image, "0"], env=env, stdin=subprocess.DEVNULL,
            stdout=out, stderr=subprocess.STDOUT)
    r.out = out
    return r


def transcript(run):
    run.out.seek(0)
    return run.out.read().decode(errors="replace")


class Target:
    """kestrow-target on a new pty (or the line given), serving one download."""

    def __init__(self, build, *options, line=("--pty",), wrap=()):
        # Unpaced: pace-relay paces the paced runs, and the unpaced ones measure the programs.
        self.run = Run([*wrap, os.path.join(build, "board", "kestrow-target"), *line, "--once", "--baud", "0", *options],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        line = self.run.proc.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError(f"kestrow-target said {line!r}")
        self.port = line[len("listening on "):].strip()

    def finish(self):
        rest = self.run.proc.stdout.read()
        self.run.wait()
        if self.run.proc.returncode != 0:
            raise RuntimeError(f"kestrow-target: the download was not complete: {rest}")
        return self.run


def kestrow_download(build, image, wrap=(), target_options=()):
    target = Target(build, *target_options)
    k = kestrow(build, target.port, image, wrap=wrap).wait()
    if k.proc.returncode != 0 or "complete!" not in transcript(k):
        raise RuntimeError("kestrow did not complete:\n" + transcript(k))
    return k, target.finish()


def tcp_pair():
    """Two ends of a loopback TCP connection, neither holding back a short message."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        near = socket.create_connection(server.getsockname())
        far, _ = server.accept()
    for end in (near, far):
        end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return near, far


def lrzsz_download(image, wrap=(), relay=None, host_pty=False, board_wrap=(), board_on_tcp=False):
    """sx to rx; rx always on a socket, since on a pty it would flush away what sx has sent
    (it discards its input after each ACK): a socketpair, or with board_on_tcp and a relay a
    loopback TCP connection, as kestrow-target's --tcp line is. sx on another socketpair, or
    with host_pty on a pty as kestrow is; the relay, when given, carries the bytes between
    the two. wrap goes before sx's command, board_wrap before rx's."""
    with tempfile.TemporaryDirectory(prefix="kestrow-bench-rx-") as rxdir:
        host, far = socket.socketpair()  # sx's end and rx's, joined
        if relay is not None:
            relay_a = far  # the host's side ends at the relay's A
            relay_b, far = tcp_pair() if board_on_tcp else socket.socketpair()  # and the board's side at its B
            if host_pty:
                host.close()
                relay_a.close()
                relay.start("pty", f"fd:{relay_b.fileno()}", pass_fds=(relay_b.fileno(),))
                host = os.open(relay.ends["A"], os.O_RDWR | os.O_NOCTTY)
            else:
                relay.start(f"fd:{relay_a.fileno()}", f"fd:{relay_b.fileno()}",
                            pass_fds=(relay_a.fileno(), relay_b.fileno()))
                relay_a.close()
            relay_b.close()
        # rx is restricted to the current directory: it refuses absolute names.
        rx = Run([*board_wrap, "rx", "-q", "out.bin"], stdin=far, stdout=far, stderr=subprocess.DEVNULL, cwd=rxdir)
        sx = Run(list(wrap) + ["sx", "-q", image], stdin=host, stdout=host, stderr=subprocess.DEVNULL)
        far.close()
        if isinstance(host, int):
            os.close(host)
        else:
            host.close()
        sx.wait()
        rx.wait()
        with open(image, "rb") as f, open(os.path.join(rxdir, "out.bin"), "rb") as g:
            # XMODEM pads the last block to 128 bytes.
            data = f.read()
            if g.read()[:len(data)] != data or sx.proc.returncode != 0:
                raise RuntimeError("sx to rx did not deliver the file")
        return sx, rx


class Relay:
    def __init__(self, build, log):
        self.build, self.log = build, log

    def start(self, a, b, pass_fds=()):
        self.proc = subprocess.Popen([os.path.join(self.build, "bench", "pace-relay"), "--baud", str(BAUD),
                                      "--log", self.log, a, b], stdout=subprocess.PIPE, text=True,
                                     pass_fds=pass_fds)
        self.ends = {}
        for line in self.proc.stdout:
            if line.strip() == "ready":
                break
            name, path = line.split()
            self.ends[name] = path
        return self

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)
        wire = [[], []]
        with open(self.log) as f:
            self.first_ns = int(f.readline().split()[1])  # CLOCK_MONOTONIC of wire time 0
            for line in f:
                d, t, late = line.split()
                wire[int(d)].append((int(t), int(late)))
        return wire


def make_image(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
    return path


def block_phase(wire, first_out, first_back, blocks, frame, epoch=0):
    """Share of the protocol's limit over the blocks alone, from the start of the first
    block's first byte on the wire to the end of the last block's reply; each block's host
    and board turnaround (how much later than the wire allows each side answered); the
    relay's lateness; and each host turnaround's span on CLOCK_MONOTONIC (epoch is wire time
    0 there): from the relay handing the reply on to the next frame's first byte arriving."""
    out, back = wire
    start = out[first_out][0] - BYTE_NS
    end = back[first_back + blocks - 1][0]
    limit = blocks * frame * BYTE_NS
    host, board, late, spans = [], [], [], []
    for k in range(blocks - 1):
        last = out[first_out + k * (frame - 1) + frame - 2]
        reply = back[first_back + k]
        board.append((reply[0] - BYTE_NS - last[0]) / 1e3)
        host.append((out[first_out + (k + 1) * (frame - 1)][0] - BYTE_NS - reply[0]) / 1e3)
        late += [last[1] / 1e3, reply[1] / 1e3]
        spans.append((epoch + reply[0] + reply[1], epoch + out[first_out + (k + 1) * (frame - 1)][0] - BYTE_NS))
    return 100 * limit / (end - start), host, board, late, spans


def paced_kestrow(build, tmp, image, blocks, board_on_socket=False, wrap=(), board_wrap=()):
    """With board_on_socket the board's end is a loopback TCP connection (a raw line), as
    rx's is a socket: each side then crosses a pty on the host's end only. wrap goes before
    kestrow's command, board_wrap before kestrow-target's."""
    if board_on_socket:
        target = Target(build, line=("--tcp", "0"), wrap=board_wrap)
        host, port = target.port.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        relay = Relay(build, os.path.join(tmp, "relay-kestrow.log")).start("pty", f"fd:{sock.fileno()}",
                                                                          pass_fds=(sock.fileno(),))
        sock.close()
    else:
        target = Target(build, wrap=board_wrap)
        relay = Relay(build, os.path.join(tmp, "relay-kestrow.log")).start("pty", "open:" + target.port)
    k = kestrow(build, relay.ends["A"], image, wrap=wrap).wait()
    if board_on_socket:
        relay.proc.send_signal(signal.SIGTERM)  # the board serves one host: it ends when the relay goes
    target.finish()
    wire = relay.stop()
    if "complete!" not in transcript(k):
        raise RuntimeError("paced kestrow did not complete:\n" + transcript(k))
    # Out: "DAT", address, size (11 bytes), then 130 per block; back: 3 header replies first.
    return block_phase(wire, 11, 3, blocks, 131, relay.first_ns)


def paced_lrzsz(build, tmp, image, blocks, wrap=(), board_wrap=(), board_on_tcp=False):
    relay = Relay(build, os.path.join(tmp, "relay-lrzsz.log"))
    lrzsz_download(image, wrap=wrap, relay=relay, host_pty=True, board_wrap=board_wrap, board_on_tcp=board_on_tcp)
    wire = relay.stop()
    # rx asks for the first block with one or more NAKs before sx sends anything.
    naks = sum(1 for t, _ in wire[1] if t < wire[0][0][0] - BYTE_NS)
    return block_phase(wire, 0, naks, blocks, 133, relay.first_ns)


def paced(build, tmp, quick):
    size = (32 if quick else 128) * 1024
    runs = 1 if quick else 3
    blocks = size // 128
    image = make_image(os.path.join(tmp, "paced.bin"), size)
    ours, theirs, socketed = [], [], []
    for _ in range(runs):
        ours.append(paced_kestrow(build, tmp, image, blocks))
        theirs.append(paced_lrzsz(build, tmp, image, blocks))
        socketed.append(paced_kestrow(build, tmp, image, blocks, board_on_socket=True))

    def share(results):
        return statistics.median(r[0] for r in results)

    def spread(results, i):
        us = [t for r in results for t in r[i]]
        return f"{statistics.median(us):.0f} / {statistics.mean(us):.0f}"

    s = f"{size // 1024} KiB at {BAUD} bit/s" + (f", median of {runs}" if runs > 1 else "")
    pct = share(ours)
    record("1 paced", f"{s}: share of the protocol's limit", "kestrow", f"{pct:.2f}", "% of 5628 B/s", ">= 99.5",
           "yes" if pct >= 99.5 else "no")
    record("1 paced", f"{s}: share of the protocol's limit", "sx to rx", f"{share(theirs):.2f}", "% of 5543 B/s")
    record("1 paced", f"{s}: share of the protocol's limit, board on a socket as rx is", "kestrow",
           f"{share(socketed):.2f}", "% of 5628 B/s", ">= 99.5", "yes" if share(socketed) >= 99.5 else "no")
    rates = [("kestrow", OUR_LIMIT * share(ours) / 100), ("sx to rx", XMODEM_LIMIT * share(theirs) / 100),
             ("kestrow, board on a socket", OUR_LIMIT * share(socketed) / 100)]
    for who, rate in rates:
        record("1 paced", f"{s}: payload rate", who, f"{rate:.0f}", "B/s", "> sx to rx" if who != "sx to rx" else "",
               ("yes" if rate > rates[1][1] else "no") if who != "sx to rx" else "")
    record("1 paced", "host turnaround per block, median / mean", "kestrow", spread(ours, 1), "us")
    record("1 paced", "host turnaround per block, median / mean", "sx to rx", spread(theirs, 1), "us")
    record("1 paced", "board turnaround per block, median / mean", "kestrow-target", spread(ours, 2), "us")
    record("1 paced", "board turnaround per block, median / mean", "rx", spread(theirs, 2), "us")
    record("1 paced", "board turnaround per block, median / mean", "kestrow-target on a socket", spread(socketed, 2),
           "us")
    budget = 131 * BYTE_NS / 1e3 * (100 / 99.5 - 1)
    record("1 paced", "both turnarounds per block that 99.5 % of the limit leaves", "", f"{budget:.0f}", "us")
    wake = subprocess.run([os.path.join(build, "bench", "pty-wake"), "200"], capture_output=True, text=True,
                          check=True, timeout=DEADLINE).stdout.split()
    record("1 paced", "this machine: a byte across a quiet pty to a sleeping reader, median / mean", "pty-wake",
           f"{wake[0]} / {wake[1]}", "us")
    late = [t for r in ours + theirs + socketed for t in r[3]]
    record("1 paced", "relay: each message's last byte handed on after its wire time, median / max", "pace-relay",
           f"{statistics.median(late):.0f} / {max(late):.0f}", "us")


class Bridge(Relay):
    """pace-relay unpaced: carries sx's pty to rx's socketpair as soon as bytes come."""

    def __init__(self, build):
        super().__init__(build, None)

    def start(self, a, b, pass_fds=()):
        self.proc = subprocess.Popen([os.path.join(self.build, "bench", "pace-relay"), "--baud", "0", a, b],
                                     stdout=subprocess.PIPE, text=True, pass_fds=pass_fds)
        self.ends = dict(line.split() for line in iter(self.proc.stdout.readline, "ready\n"))
        return self

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def sx_on_pty(build, image, wrap=()):
    bridge = Bridge(build)
    try:
        return lrzsz_download(image, wrap=wrap, relay=bridge, host_pty=True)
    finally:
        bridge.stop()


def unpaced(build, tmp, quick, runs=None, sizes=None):
    sizes = sizes or ([1, 4] if quick else [1, 4, 16])
    runs = runs or (1 if quick else 5)
    per_mib = {}
    for mib in sizes:
        image = make_image(os.path.join(tmp, f"unpaced{mib}.bin"), mib << 20)
        ours, theirs, best = [], [], []
        for _ in range(runs if mib == 1 else max(1, runs - 2)):
            k, t = kestrow_download(build, image)
            ours.append((k.wall, k.cpu, t.cpu, k.user))
            sx, rx = sx_on_pty(build, image)
            theirs.append((sx.wall, sx.cpu, rx.cpu, sx.user))
            sx, rx = lrzsz_download(image)
            best.append((sx.wall, sx.cpu, rx.cpu, sx.user))
        o, p, b = ([statistics.median(x) for x in zip(*r)] for r in (ours, theirs, best))
        per_mib[mib] = (o[0] / mib, p[0] / mib, b[0] / mib)
        n = len(ours)
        what = f"{mib} MiB" + (f", median of {n}" if n > 1 else "")
        for i, name in ((0, "wall"), (1, "host CPU")):
            ratio = o[i] / p[i]
            goal = "< 1" if mib == 1 else ""
            met = ("yes" if ratio < 1 else "no") if mib == 1 else ""
            record("2 unpaced", f"{what}: {name} time", "kestrow / sx to rx, sx on a pty",
                   f"{o[i]:.3f} / {p[i]:.3f} = {ratio:.2f}", "s", goal, met)
            record("2 unpaced", f"{what}: {name} time", "kestrow / sx to rx, both on a socketpair",
                   f"{o[i]:.3f} / {b[i]:.3f} = {o[i] / b[i]:.2f}", "s")
        if mib == 1:
            # The kernel's pty work is the same for both: the user time is what each program adds.
            record("2 unpaced", f"{what}: host CPU user / system", "kestrow", f"{o[3]:.3f} / {o[1] - o[3]:.3f}", "s",
                   "user <= sx's / 2", "yes" if o[3] <= p[3] / 2 else "no")
            record("2 unpaced", f"{what}: host CPU user / system", "sx to rx, sx on a pty",
                   f"{p[3]:.3f} / {p[1] - p[3]:.3f}", "s")
        record("2 unpaced", f"{what}: far end CPU time", "kestrow-target / rx (sx on a pty)", f"{o[2]:.3f} / {p[2]:.3f}",
               "s")
    # Time per MiB added from one size to the next: the same at every size when the time
    # grows linearly (the fixed start and end, rx's second of waiting after EOT, drop out).
    # A later step may come out cheaper on a busy machine; one dearer by a quarter would be
    # time growing faster than the file.
    steps = list(zip(sizes, sizes[1:]))
    for who, i in (("kestrow", 0), ("sx to rx, sx on a pty", 1), ("sx to rx, both on a socketpair", 2)):
        added = [(per_mib[b][i] * b - per_mib[a][i] * a) / (b - a) for a, b in steps]
        text = ", ".join(f"{a} to {b} MiB {x:.3f}" for (a, b), x in zip(steps, added))
        linear = len(added) < 2 or added[-1] < 1.25 * added[0]
        record("2 unpaced", "wall time per MiB added", who, text, "s/MiB", "no growth" if i == 0 else "",
               ("yes" if linear else "no") if i == 0 and len(added) > 1 else "")


def strace_counts(path):
    """Total calls and the calls by name from strace -c output."""
    calls = {}
    total = 0
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
            if m:
                if m.group(2) == "total":
                    total = int(m.group(1))
                else:
                    calls[m.group(2)] = int(m.group(1))
    return total, calls


def host_work(build, tmp):
    size = 1 << 20
    blocks = size // 128
    image = make_image(os.path.join(tmp, "strace.bin"), size)
    counts = os.path.join(tmp, "kestrow.strace")
    kestrow_download(build, image, wrap=("strace", "-f", "-c", "-o", counts))
    total, calls = strace_counts(counts)
    per_block = ", ".join(f"{n} {calls[n] / blocks:.2f}" for n in sorted(calls, key=calls.get, reverse=True)[:4])
    record("3 host work", "system calls per payload byte (1 MiB over a pty)", "kestrow", f"{total / size:.4f}", "calls/B",
           "< 0.05", "yes" if total / size < 0.05 else "no")
    record("3 host work", "system calls per block, most frequent", "kestrow", per_block, "calls/block")
    counts = os.path.join(tmp, "sx.strace")
    sx_on_pty(build, image, wrap=("strace", "-f", "-c", "-o", counts))
    total, _ = strace_counts(counts)
    record("3 host work", "system calls per payload byte (1 MiB over a pty)", "sx", f"{total / size:.4f}", "calls/B")

    trace = os.path.join(tmp, "kestrow.ioctl")
    kestrow_download(build, image, wrap=("strace", "-f", "-e", "trace=ioctl", "-o", trace))
    with open(trace) as f:
        text = f.read()
    modem = text.count("TIOCMGET") + text.count("TIOCGICOUNT")
    record("3 host work", "modem-status reads per payload byte on a pty (TIOCMGET, TIOCGICOUNT)", "kestrow",
           f"{modem / size:.4f}", "reads/B")

    out = subprocess.run([os.path.join(build, "bench", "modem-reads"), "100"], capture_output=True, text=True,
                         check=True, timeout=DEADLINE).stdout
    for line in out.splitlines():
        driver, _, gets, asked, usb, writes, control = line.split()
        bridge = driver not in ("serial8250", "unknown")
        record("3 host work", f"device with CTS steady, {driver} (stand-in, no hardware): modem-status reads per byte "
               "sent, TIOCMGET / TIOCGICOUNT", "kestrow", f"{float(gets):.4f} / {float(asked):.4f}", "reads/B")
        record("3 host work", f"device with CTS steady, {driver} (stand-in): modem-status USB transfers per payload "
               "byte", "kestrow", f"{float(usb):.4f}", "transfers/B", "< 0.01 (not per byte)" if bridge else "",
               ("yes" if float(usb) < 0.01 else "no") if bridge else "")
        record("3 host work", f"device with CTS steady, {driver} (stand-in): writes per payload byte; modem-control "
               "requests per block", "kestrow", f"{float(writes):.4f}; {float(control):.2f}", "writes/B; requests",
               "2 per block" if bridge else "", ("yes" if float(control) == 2 else "no") if bridge else "")
    # What the latency timer and the requests dropped are worth on a real FTDI adapter at 57600,
    # per block: its bytes on the wire, the answer held for the latency timer, and the round
    # trips of the modem-control requests (about a millisecond each at full speed).
    wire_ms = 131 * BYTE_NS / 1e6
    for what, latency, requests in (("before: 16 ms latency timer, 3 control requests", 16, 3),
                                    ("after: 1 ms latency timer, 2 control requests", 1, 2)):
        block_ms = wire_ms + latency + requests * 1.0
        record("3 host work", f"FTDI at {BAUD} (arithmetic, no hardware), {what}: per block", "kestrow",
               f"{block_ms:.1f} ms, {100 * wire_ms / block_ms:.0f} % of the limit", "")


def idle(build):
    # Nobody answers on the pty: kestrow sends "DAT" and waits for the reply.
    master, slave = os.openpty()
    path = os.ttyname(slave)
    k = kestrow(build, path, os.path.join(SOURCE, "README.md"))
    time.sleep(10)
    os.kill(k.proc.pid, signal.SIGTERM)
    k.wait()
    os.close(master)
    os.close(slave)
    record("4 idle", "CPU time while the board stays silent for 10 s", "kestrow", f"{k.cpu:.3f}", "s", "< 0.05",
           "yes" if k.cpu < 0.05 else "no")


def peak_rss_mib(path):
    with open(path) as f:
        return int(f.read().split()[-1]) / 1024


def memory(build, tmp, quick):
    # /usr/bin/time, not wait4: a child's peak RSS counts the parent it was forked from
    # until it execs, and this parent is a Python interpreter.
    rss = os.path.join(tmp, "rss.txt")
    measure = ("/usr/bin/time", "-f", "%M", "-o", rss)
    for size, text in ((1024, "1 KiB"), ((16 if quick else 64) << 20, f"{16 if quick else 64} MiB")):
        image = make_image(os.path.join(tmp, "rss.bin"), size)
        kestrow_download(build, image, wrap=measure, target_options=("--memory", str(size)))
        peak = peak_rss_mib(rss)
        record("5 memory", f"peak RSS, {text} file", "kestrow", f"{peak:.2f}", "MiB", "< 4", "yes" if peak < 4 else "no")
        os.unlink(image)
    Run([*measure, os.path.join(build, "kestrow")], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL).wait()
    record("5 memory", "peak RSS of the start alone (no arguments: libc and libstdc++ loaded)", "kestrow",
           f"{peak_rss_mib(rss):.2f}", "MiB")
    Run([*measure, "/bin/true"]).wait()
    record("5 memory", "peak RSS of /bin/true, for scale", "/bin/true", f"{peak_rss_mib(rss):.2f}", "MiB")


def network(build, quick):
    blocks, runs = ("500", "1") if quick else ("2000", "3")
    out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "net_roundtrip.py"), os.path.join(build, "kestrow"),
                          blocks, runs], capture_output=True, text=True, timeout=DEADLINE, cwd=SOURCE)
    raw = re.search(r"raw socket:\s+([\d.]+)", out.stdout)
    rfc = re.search(r"RFC 2217:\s+([\d.]+)", out.stdout)
    if out.returncode != 0 or not raw or not rfc:
        record("6 lines", "RFC 2217 against a raw socket", "kestrow", "not measured: " +
               (out.stderr.strip().splitlines() or ["no output"])[-1], "")
        return
    record("6 lines", f"per block through ser2net, {blocks} blocks: RFC 2217 / raw socket", "kestrow",
           f"{rfc.group(1)} / {raw.group(1)} = {float(rfc.group(1)) / float(raw.group(1)):.2f}", "us")


def dos(build, quick):
    kib = "16" if quick else "64"
    out = subprocess.run([sys.executable, os.path.join(SOURCE, "platform", "dos", "bench", "throughput.py"),
                          os.path.join(build, "platform", "dos"), kib], capture_output=True, text=True,
                         timeout=DEADLINE)
    m = re.search(r"([\d.]+) % of", out.stdout)
    if out.returncode != 0 or not m:
        record("6 lines", "KESTROW.COM in DOSBox", "KESTROW.COM", "not measured: " +
               ((out.stderr or out.stdout).strip().splitlines() or ["no output"])[-1], "")
        return
    record("6 lines", f"KESTROW.COM in DOSBox at {BAUD}, {kib} KiB: share of the protocol's limit", "KESTROW.COM",
           m.group(1), "% of 5628 B/s")


def table(stamp, cores, command, load):
    lines = [f"Measured {stamp} on {cores} cores (load average {load}) with `{command}`.", "",
             "| Section | Measure | Who | Value | Unit | Goal | Met |", "|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| " + " | ".join(str(x) for x in r) + " |")
    return "\n".join(lines)


def main():
    build = os.path.abspath(sys.argv[1])
    command = sys.argv[2]
    quick = "--quick" in sys.argv
    # --unpaced=N: only the unpaced rows, N runs of each size (the figure is 15).
    only = next((int(a.split("=", 1)[1]) for a in sys.argv if a.startswith("--unpaced=")), None)
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    cores = os.cpu_count()
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="kestrow-bench-") as tmp:
        steps = (lambda: paced(build, tmp, quick), lambda: unpaced(build, tmp, quick), lambda: host_work(build, tmp),
                 lambda: idle(build), lambda: memory(build, tmp, quick), lambda: network(build, quick),
                 lambda: dos(build, quick))
        if only is not None:
            steps = (lambda: unpaced(build, tmp, True, only, [1]), lambda: host_work(build, tmp))
        for step in steps:
            step()
            print(".", end="", flush=True, file=sys.stderr)
    print(file=sys.stderr)
    load = " to ".join(f"{a:.1f}" for a in (load_before, os.getloadavg()[0]))
    print(table(stamp, cores, command, load))
    results = os.path.join(HERE, "results")
    os.makedirs(results, exist_ok=True)
    path = os.path.join(results, datetime.datetime.now().strftime("%Y%m%d-%H%M%S") + ".csv")
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["date", "cores", "load", "command", "section", "measure", "who", "value", "unit", "goal", "met"])
        for r in rows:
            w.writerow([stamp, cores, load, command, *r])
    print(f"\nKept in {os.path.relpath(path, SOURCE)}")


if __name__ == "__main__":
    main()
