"""kestrow on a real Linux kernel: the 8250 driver's /dev/ttyS0 (KESTROW_PORT unset) and
ftdi_sio's /dev/ttyUSB0 on QEMU's FTDI chip behind an xHCI controller, each talking over a
QEMU character device to a kestrow-target on this machine. One guest per port runs a table
of cases; every result is read back here, from the guest's console, the board's summary,
image and log, and QEMU's trace of the UART registers and the FTDI control requests.

    tier.py prepare BUILD_DIR      kernel, initramfs, accelerator (cached in BUILD_DIR)
    tier.py ttyS0|ttyUSB0 BUILD_DIR

Exit 0 when every row passes, 1 when one fails, 77 (skipped, with one line saying why) when
QEMU cannot run here at all."""
import json
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

import guest

KESTROW = os.environ.get("KESTROW_BIN", "kestrow")
TARGET = os.environ.get("KESTROW_TARGET_BIN", "kestrow-target")
QEMU = os.environ.get("KESTROW_QEMU", "qemu-system-x86_64")
SKIP = 77
# What QEMU logs from the start, all few: the FTDI chip's control requests and the rates QEMU
# takes from them, the 16550's rate changes. The 16550's register accesses, one per byte and
# more, are logged only around the traced downloads (Tier.traced).
TRACE_EVENTS = {"ttyUSB0": ["usb_serial_handle_control", "usb_serial_set_baud"], "ttyS0": ["serial_update_parameters"]}
UART_EVENTS = ["serial_write", "serial_read"]
# What shows each byte sent on its way to the chip, logged only around the rate cases: a write
# to the 16550's transmit register; a USB packet on the FTDI chip's bulk OUT endpoint.
DATA_EVENTS = {"ttyS0": ["serial_write"], "ttyUSB0": ["usb_packet_state_change"]}

rng = random.Random(12)
IMAGES = {"/data/small.bin": bytes(rng.randrange(256) for _ in range(5000)),     # 40 blocks
          "/data/medium.bin": bytes(rng.randrange(256) for _ in range(20000)),   # 157 blocks
          "/data/big.bin": bytes(rng.randrange(256) for _ in range(200000)),     # 1563 blocks
          "/data/rates.bin": bytes(rng.randrange(256) for _ in range(1000))}     # 8 blocks, the last short
BLOCKS = {path: (len(data) + 127) // 128 for path, data in IMAGES.items()}

# The line rate: (case, given as -b or KESTROW_BAUD, rate, what the driver reports back to
# kestrow (TCGETS2), what kestrow works out the chip runs (and names when it refuses), what the
# chip runs (QEMU's trace), kestrow's exit status). Both lines are found at 9600, the kernel's
# default, which every kestrow puts back; a board at the same rate stands behind each (the
# character device carries bytes only: its rate is its own pacing).
FOUND = 9600
RATES = {
    "ttyS0": [
        # The 16550's top rate on its 1.8432 MHz clock: divisor 1.
        ("rate 115200", "KESTROW_BAUD", 115200, 115200, 115200, 115200, 0),
        # Above its clock the 8250 driver keeps the rate the line had, and reports that.
        ("rate 230400: refused", "-b", 230400, FOUND, FOUND, FOUND, 4),
        # Within its range the driver reports the rate asked, whatever divisor it writes:
        # 100000 gets divisor 1, 115200 (15 % off), which kestrow works out from baud_base.
        ("rate 100000: refused", "-b", 100000, 100000, 115200, 115200, 4),
    ],
    "ttyUSB0": [
        # SET_BAUDRATE 0x8003: 3 MHz over 3.25, 0.16 % off.
        ("rate 921600", "-b", 921600, 921600, 923077, 923077, 0),
        ("rate 3000000", "KESTROW_BAUD", 3000000, 3000000, 3000000, 3000000, 0),
        # Above 3 MHz ftdi_sio sets 9600, and reports that.
        ("rate 4000000: refused", "-b", 4000000, 9600, 9600, 9600, 4),
        # ftdi_sio reports any rate up to 3 MHz as asked: 2500000 gets 0x8001, a divisor of
        # 1.25, which FTDI's chips do not have (none between 1 and 2 but 1.5): an FT232BM, as
        # QEMU's chip says it is (bcdDevice 0x400), runs it as 1.5, 2000000 bit/s. QEMU's
        # model runs 2400000.
        ("rate 2500000: refused", "-b", 2500000, 2500000, 2000000, 2400000, 4),
        # A standard rate under 184 bit/s: ftdi_sio's divisor of 20000 outgrows its 14 bits
        # into the fraction's (0x4e20: 3616.5), and the chip runs 830.
        ("rate 150: refused", "-b", 150, 150, 830, 830, 4),
    ]}
# FTDI SET_BAUDRATE: the low 14 bits of the value are the whole divisor of 3 MHz, the top two
# (and bit 0 of the index, which QEMU's trace leaves out) pick its eighths; 0 is 3 MHz and
# 1 is 2 MHz. The rates in RATES need no index bit: QEMU's own usb_serial_set_baud checks it.
FTDI_EIGHTHS = [0, 4, 2, 1]


def ftdi_rate(value):
    """The divisor and bit/s of a SET_BAUDRATE value."""
    whole, eighths = value & 0x3fff, FTDI_EIGHTHS[value >> 14]
    if whole == 0 and eighths == 0:
        return 1.0, 3000000
    if whole == 1 and eighths == 0:
        return 1.5, 2000000
    divisor = whole + eighths / 8
    return divisor, round(3000000 / divisor)


def collapsed(values):
    """values with each run of the same one once."""
    return [v for i, v in enumerate(values) if i == 0 or values[i - 1] != v]

# The ways out of kestrow after which the FTDI latency timer must be back at 16 ms: (way, board
# options, kestrow's environment, what ends it, exit status, last line). A silent board keeps
# kestrow waiting on its start ID until the key, the signal or KESTROW_TIMEOUT ends it.
STALL = ["--silent"]
LATENCY_WAYS = [
    ("normal end", [], "", None, 0, "complete!"),
    ("failure", ["--fail"], "", None, 1, "Download failed"),
    ("key abort", STALL, "", "echo k >&7", 3, "exit:RSgetch()"),
    ("time-out", STALL, "KESTROW_TIMEOUT=1 ", None, 5, "Timed out: no answer from the board in 1 s"),
    ("SIGINT", STALL, "", "kill -INT $pid_w", 130, None),
    ("SIGTERM", STALL, "", "kill -TERM $pid_w", 143, None),
    ("SIGHUP", STALL, "", "kill -HUP $pid_w", 129, None)]


def prepared(build):
    return os.path.join(build, "guest.json")


def prepare(build):
    if not shutil.which(QEMU):
        raise guest.Unavailable(f"{QEMU} is not installed")
    kernel, modules = guest.fetch_kernel(os.path.join(build, "cache"))
    initrd = os.path.join(build, "initrd.gz")
    guest.make_initramfs(initrd, modules, KESTROW, IMAGES)
    # The probe costs a boot (20 s where KVM hangs): once per kernel and QEMU.
    qemu_version = subprocess.run([QEMU, "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    key = f"{os.path.basename(kernel)} {qemu_version}"
    probe_file = os.path.join(build, "cache", "accel")
    accel = None
    if os.path.exists(probe_file):
        with open(probe_file) as f:
            saved_key, _, saved = f.read().rpartition(" = ")
        accel = saved.strip() if saved_key == key else None
    if accel is None:
        accel = guest.accelerator(QEMU, kernel, initrd, build)
        with open(probe_file, "w") as f:
            f.write(f"{key} = {accel}\n")
    with open(prepared(build), "w") as f:
        json.dump({"kernel": kernel, "initrd": initrd, "accel": accel}, f)
    print(f"kernel {os.path.basename(kernel)}, accelerator {accel}")


class Board:
    """A kestrow-target on loopback TCP or a pty, read back from its summary, image and log."""

    def __init__(self, workdir, name, options=(), line="--tcp", baud=0):
        self.image_path = os.path.join(workdir, name + ".image")
        self.log_path = os.path.join(workdir, name + ".log")
        argv = [TARGET, line] + (["0"] if line == "--tcp" else [])
        # Unpaced unless a case says: the guest's UART and QEMU's chardev set the pace.
        argv += ["--baud", str(baud), "--image", self.image_path, "--log", self.log_path] + list(options)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=guest.die_with_parent)
        self.buf = b""
        first = self.line(30)
        if not first.startswith("listening on "):
            raise RuntimeError(f"kestrow-target: {first!r}")
        self.where = first[len("listening on "):]

    def line(self, deadline):
        end = time.monotonic() + deadline
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return ""
            data = os.read(fd, 4096)
            if not data:
                return ""
            self.buf += data
        text, self.buf = self.buf.split(b"\n", 1)
        return text.decode(errors="replace")

    def summary(self, deadline=30):
        """The next download's summary line, or '' if none came."""
        end = time.monotonic() + deadline
        while True:
            text = self.line(max(0.0, end - time.monotonic()))
            if not text or text.startswith("download "):
                return text

    def image(self):
        try:
            with open(self.image_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def received(self, way="rx"):
        """Every message that reached the board (way "tx": that it sent), as bytes."""
        out = []
        with open(self.log_path) as f:
            for text in f:
                parts = text.split()
                if len(parts) > 2 and parts[1] == way:
                    out.append(bytes(int(b, 16) for b in parts[2:]))
        return out

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def frame(data, block):
    chunk = data[block * 128:(block + 1) * 128]
    return bytes([len(chunk), sum(chunk) % 256]) + chunk


class Table:
    """Rows of (case, check, expected, got), every one enforced."""

    def __init__(self, port):
        self.port = port
        self.rows = []

    def check(self, case, what, expected, got, ok=None):
        ok = (expected == got) if ok is None else ok
        self.rows.append((case, what, str(expected), str(got), ok))
        return ok

    def show(self):
        print(f"\n{self.port}: {'case':<22} {'check':<34} {'expected':<26} got")
        failed = 0
        for case, what, expected, got, ok in self.rows:
            failed += not ok
            print(f"  {'PASS' if ok else 'FAIL':<6} {case:<22} {what:<34} {expected:<26} {got}")
        return failed


class Tier:
    def __init__(self, port, build):
        with open(prepared(build)) as f:
            self.cfg = json.load(f)
        self.port = port
        self.usb = port == "ttyUSB0"
        self.work = tempfile.mkdtemp(prefix=f"kestrow-kernel-{port}-")
        self.table = Table(port)
        self.boards = {}
        self.n = 0
        self.trace_path = os.path.join(self.work, "trace.log")
        self.figures = {}
        self.unused = None
        self.stamps = []  # when each case began: where the tier's time goes

    # Boards and the guest's line to them
    def board(self, options=(), baud=0):
        self.n += 1
        name = f"b{self.n}"
        b = Board(self.work, name, options, baud=baud)
        self.boards[name] = b
        return name, b

    def chardev(self, name, board):
        host, port = board.where.rsplit(":", 1)
        return {"type": "socket", "data": {"addr": {"type": "inet", "data": {"host": host, "port": port}},
                                           "server": False}}

    def connect(self, options=(), baud=0):
        """A fresh board behind the port under test, for one case: the 16550's character device
        is switched to it; the FTDI chip is unplugged and plugged again on a character device
        of its own (QEMU's USB serial cannot switch), the way a user swaps boards."""
        self.stamps.append(time.monotonic())
        if self.unused and not options and not baud:
            b, self.unused = self.unused, None  # the one the guest booted with
            return b
        self.unused = None
        name, b = self.board(options, baud)
        if not self.usb:
            self.g.qmp("chardev-change", id="line", backend=self.chardev(name, b))
        else:
            self.unplug()
            self.g.qmp("chardev-add", id=name, backend=self.chardev(name, b))
            self.plug(name)
        for old in list(self.boards):
            if old != name:
                self.boards.pop(old).close()
        return b

    def unplug(self):
        if getattr(self, "plugged", None):
            self.g.qmp("device_del", id="ftdi")
            rc, rep = self.g.run("usb_unplugged")
            if rc != 0:
                raise guest.GuestError(f"ttyUSB0 stayed after device_del: {rep}")
            try:
                self.g.qmp("chardev-remove", id=self.plugged)
            except guest.GuestError:
                pass  # still held while QEMU finishes the removal; harmless
            self.plugged = None

    def plug(self, chardev):
        self.g.qmp("device_add", driver="usb-serial", chardev=chardev, id="ftdi")
        rc, rep = self.g.run("usb_plugged")
        if rc != 0:
            raise guest.GuestError(f"ttyUSB0 did not come: {rep}")
        self.plugged = chardev

    def boot(self):
        name, first = self.board()
        self.pty = Board(self.work, "pty", line="--pty") if not self.usb else None
        events = os.path.join(self.work, "events")
        with open(events, "w") as f:
            f.write("\n".join(TRACE_EVENTS[self.port]) + "\n")
        host, port = first.where.rsplit(":", 1)
        line = f"socket,id=line,host={host},port={port}"
        if self.usb:
            serials = []
            extra = ["-chardev", line, "-device", "qemu-xhci", "-device", "usb-serial,chardev=line,id=ftdi"]
        else:
            serials = ["chardev:line", "chardev:pty"]
            extra = ["-chardev", line, "-chardev", f"serial,id=pty,path={self.pty.where}"]
        t0 = time.monotonic()
        self.g = guest.Guest(QEMU, self.cfg["kernel"], self.cfg["initrd"], serials, extra,
                             accel=self.cfg["accel"], trace=(events, self.trace_path), workdir=self.work)
        self.g.wait_for("@@ ready", 120)
        if self.usb:
            rc, rep = self.g.run("usb_plugged")
            if rc != 0:
                raise guest.GuestError(f"no ttyUSB0 at boot: {rep}")
            self.plugged = "line"
        self.unused = first
        self.figures["boot_s"] = round(time.monotonic() - t0, 1)

    # What the guest runs
    def kestrow(self, image, env="", options=""):
        port = "env KESTROW_PORT=/dev/ttyUSB0 " if self.usb else "env -u KESTROW_PORT "
        return f"{port}{env}kestrow {options}{image} 10000"

    def uart_trace(self, on):
        if not self.usb:
            self.trace(on, UART_EVENTS)

    def trace(self, on, events):
        for event in events:
            self.g.qmp("trace-event-set-state", name=event, enable=on)

    def trace_lines(self):
        with open(self.trace_path, errors="replace") as f:
            return f.readlines()

    def chip_requests(self, since, until):
        """The FTDI control requests QEMU logged between two moments of this machine's clock,
        in their order: (time, request, value)."""
        out = []
        for text in self.trace_lines():
            m = re.search(r"@(\d+\.\d+):usb_serial_handle_control .*got control 0x([0-9a-f]+), "
                          r"value 0x([0-9a-f]+)", text)
            if m and since <= float(m.group(1)) <= until:
                out.append((float(m.group(1)), int(m.group(2), 16), int(m.group(3), 16)))
        return out

    def requests(self, lines):
        """Modem-control requests and modem-status requests that reached the chip, and how
        many of the former set DTR."""
        if self.usb:
            # FTDI SET_MODEM_CTRL: the high byte masks the lines it sets (1 DTR, 2 RTS).
            control = [int(m.group(1), 16) for t in lines
                       for m in [re.search(r"got control 0x4001, value 0x([0-9a-f]+)", t)] if m]
            dtr = sum((v & 0x101) == 0x101 for v in control)
            status = sum("got control 0xc005," in t for t in lines)    # FTDI GET_MODEM_STATUS
        else:
            control = [int(m.group(1), 16) for t in lines
                       for m in [re.search(r"write addr 0x04 val 0x([0-9a-f]+)", t)] if m]  # MCR
            dtr = sum(v & 0x01 for v in control)
            status = sum("read addr 0x06 " in t for t in lines)        # MSR read
        return len(control), status, dtr

    def download(self, case, image, options=(), expect_exit=0, last="complete!", traced=False):
        """One download of image to a fresh board; the board's view and kestrow's agree."""
        b = self.connect(options)
        before = len(self.trace_lines())
        if traced:
            self.uart_trace(True)
            rc, rep = self.g.run(f"traced d {self.kestrow(image)}", deadline=120)
            self.uart_trace(False)
        else:
            rc, rep = self.g.run(f"start d {self.kestrow(image)}; finish d", deadline=120)
        lines = self.trace_lines()[before:]
        status = int(rep.get("exit", ["d -1"])[0].split()[1])
        out = [t.split(" ", 1)[1] for t in rep.get("out", [])]
        t = self.table
        t.check(case, "exit status", expect_exit, status)
        t.check(case, "last line", last, out[-1] if out else "(none)")
        summary = b.summary()
        result = re.search(r"result=(\w+)", summary)
        t.check(case, "board's result", "complete" if expect_exit == 0 else "failed",
                result.group(1) if result else summary or "(no summary)")
        got = b.image()
        t.check(case, "board's image", "identical", "identical" if got == IMAGES[image] else
                f"{len(got) if got is not None else 'no'} bytes, differing")
        if traced:
            m = re.search(r"set=(\d+) get=(\d+) counts=(\d+) sserial=(\d+)", rep["ioctls"][0])
            calls = tuple(int(x) for x in m.groups())
            hw = self.requests(lines)
            # Linux raises DTR and RTS when a tty opens; kestrow drops them at once, and DTR
            # stays off from then on.
            t.check(case, "DTR raised on the chip", "once (the open)", "once (the open)" if hw[2] == 1
                    else f"{hw[2]} times")
            return b, summary, calls, hw
        return b, summary

    # The cases
    def run(self):
        t = self.table
        small = "/data/small.bin"
        medium = "/data/medium.bin"

        # Two sizes, traced, so that what one block costs falls out of the difference.
        _, _, calls_s, hw_s = self.download("complete 40 blocks", small, traced=True)
        _, _, calls_m, hw_m = self.download("complete 157 blocks", medium, traced=True)
        blocks = BLOCKS[medium] - BLOCKS[small]
        per = lambda a, b: round((b - a) / blocks, 2)
        self.figures.update({
            "ioctl_modem_control": per(calls_s[0], calls_m[0]),
            "ioctl_TIOCMGET": per(calls_s[1], calls_m[1]),
            "ioctl_TIOCGICOUNT": per(calls_s[2], calls_m[2]),
            "chip_modem_control": per(hw_s[0], hw_m[0]),
            "chip_modem_status": per(hw_s[1], hw_m[1]),
            "download_20000_bytes": {"ioctl set/get/counts/sserial": calls_m, "chip control/status/dtr": hw_m}})
        if self.usb:
            t.check("complete 157 blocks", "SET_MODEM_CTRL per block", 2.0, per(hw_s[0], hw_m[0]))
            t.check("complete 157 blocks", "GET_MODEM_STATUS per block", 0.0, per(hw_s[1], hw_m[1]))

        b, summary = self.download("refused block resent", small, ["--nak", "2,5"])
        t.check("refused block resent", "blocks refused (--nak 2,5)", "refused=2",
                (re.search(r"refused=\d+", summary) or [summary])[0])
        frames = b.received()
        data = IMAGES[small]
        t.check("refused block resent", "block 2, 5 frames on the line", "2, 2",
                f"{frames.count(frame(data, 2))}, {frames.count(frame(data, 5))}")

        self.download("failing completion", small, ["--fail"], expect_exit=1, last="Download failed")
        # What kestrow reckons the chip's divisors with: the FTDI chip's type, as ftdi_sio tells
        # it; the 16550's clock, whose sixteenth TIOCGSERIAL gives as baud_base.
        if self.usb:
            _, rep = self.g.run('echo "@@ chip $(cat /sys/class/tty/ttyUSB0/device/../../bcdDevice)"')
            t.check("the chip", "bcdDevice (sysfs): FT232BM", "0400", rep.get("chip", ["?"])[0])
        else:
            _, rep = self.g.run('echo "@@ chip $(cat /sys/class/tty/ttyS0/uartclk)"')
            t.check("the chip", "uartclk (sysfs): 1.8432 MHz", "1843200", rep.get("chip", ["?"])[0])
        for row in RATES[self.port]:
            self.rate(*row)
        self.second_refused()
        if self.usb:
            for way in LATENCY_WAYS:
                self.latency_way(*way)
            self.unplugged()
        else:
            self.cts_off()

    def chip_rates(self, lines):
        """The rates the chip was set to, in their order, each run of one rate once: for the
        16550 as QEMU computes them from the divisor latch; for the FTDI chip from each
        SET_BAUDRATE value (as "rate (value: divisor)"), and the rates QEMU took from them."""
        if not self.usb:
            return collapsed([int(m.group(1)) for t in lines
                              for m in [re.search(r"serial_update_parameters baudrate=(\d+)", t)] if m]), None
        values = [int(m.group(1), 16) for t in lines
                  for m in [re.search(r"got control 0x4003, value 0x([0-9a-f]+)", t)] if m]
        qemu = [int(m.group(1)) for t in lines for m in [re.search(r"usb_serial_set_baud .* baud rate (\d+)", t)] if m]
        return collapsed([(ftdi_rate(v)[1], f"0x{v:04x}: {ftdi_rate(v)[0]:g}") for v in values]), collapsed(qemu)

    def data_to_chip(self, lines):
        """What went from the driver to the chip: bytes written to the 16550's transmit
        register (the divisor latch aside) up to the line's last LCR write, the driver's own
        at close, after which only the console's UART speaks; USB packets to the FTDI chip's
        bulk OUT endpoint, ep 2."""
        if self.usb:
            return sum(bool(re.search(r"ep 2, packet \S+, state undef -> setup", t)) for t in lines)
        writes = [(int(m.group(1)), int(m.group(2), 16)) for t in lines
                  for m in [re.search(r"serial_write write addr 0x0([0-7]) val 0x([0-9a-f]+)", t)] if m]
        last_lcr = max((i for i, (addr, _) in enumerate(writes) if addr == 3), default=-1)
        count, dlab = 0, False
        for addr, value in writes[:last_lcr + 1]:
            if addr == 3:
                dlab = bool(value & 0x80)
            count += addr == 0 and not dlab
        return count

    def rate(self, case, given, bps, readback, runs, chip, status):
        """kestrow at bps to a board at bps: the rate the driver reported back to it, the rate
        it worked out the chip runs, the rates the chip was set to while it ran (QEMU's trace),
        what went to the chip and what reached the board, and the report's "baud"."""
        t = self.table
        image = "/data/rates.bin"
        b = self.connect(baud=bps)
        env, option = (f"KESTROW_BAUD={bps} ", "") if given == "KESTROW_BAUD" else ("", f"-b {bps} ")
        before = len(self.trace_lines())
        self.trace(True, DATA_EVENTS[self.port])
        _, rep = self.g.run(f"rated r {self.kestrow(image, 'KESTROW_REPORT=r.json ' + env, option)}", deadline=120)
        self.trace(False, DATA_EVENTS[self.port])
        lines = self.trace_lines()[before:]
        out = [v.split(" ", 1)[1] for v in rep.get("out", [])]
        dev = "/dev/ttyUSB0" if self.usb else "/dev/ttyS0"
        t.check(case, "exit status", status, int(rep.get("exit", ["r -1"])[0].split()[1]))
        t.check(case, "last line", "complete!" if status == 0 else
                f"Can not open port {dev}: its driver would run at {runs} bit/s, not {bps} bit/s "
                "(more than 1 % off)", out[-1] if out else "(none)")
        t.check(case, "rate the driver reported", str(readback), rep.get("readback", ["r ?"])[0].split(" ", 1)[1])
        rates, qemu = self.chip_rates(lines)
        during = [FOUND, chip, FOUND] if chip != FOUND else [FOUND]
        if self.usb:
            t.check(case, "SET_BAUDRATE (value: divisor)", ", ".join(map(str, during)),
                    ", ".join(f"{r} ({how})" for r, how in rates) + f"; QEMU's: {', '.join(map(str, qemu))}",
                    ok=[r for r, _ in rates] == during and len(qemu) == len(during) and
                    all(abs(q - r) <= 1 for q, r in zip(qemu, during)))
        else:
            t.check(case, "16550 rates (divisor latch)", ", ".join(map(str, during)), ", ".join(map(str, rates)))
        sent = self.data_to_chip(lines)
        report = json.loads(rep["report"][0].split(" ", 1)[1]) if rep.get("report") else {}
        t.check(case, "report: baud, result", f"{bps}, {'complete' if status == 0 else 'port error'}",
                f"{report.get('baud')}, {report.get('result')}")
        if status != 0:
            t.check(case, "data to the chip, the board", "none, none",
                    f"{sent or 'none'}, {sum(len(m) for m in b.received()) or 'none'}")
            return
        result = re.search(r"result=(\w+)", b.summary())
        t.check(case, "board's result", "complete", result.group(1) if result else "(no summary)")
        got = b.image()
        t.check(case, "board's image", "identical", "identical" if got == IMAGES[image] else
                f"{len(got) if got is not None else 'no'} bytes, differing")
        # Every byte the board got went through the chip: the trace counts them all.
        frames = b.received()
        if self.usb:
            t.check(case, "bulk OUT packets, board's messages", "one each", f"{sent}, {len(frames)}",
                    ok=sent == len(frames) > 0)
        else:
            t.check(case, "bytes to the 16550, to the board", "the same", f"{sent}, {sum(map(len, frames))}",
                    ok=sent == sum(map(len, frames)) > 0)

    def second_refused(self):
        case = "second kestrow refused"
        # A silent board keeps the first kestrow on the port, whatever the machine's speed; a
        # key then ends it.
        self.connect(["--silent"])
        dev = "/dev/ttyUSB0" if self.usb else "/dev/ttyS0"
        rc, rep = self.g.run(f"start d {self.kestrow('/data/small.bin')}; seen d 'Send start ID...'; "
                             f"{self.kestrow('/data/small.bin')} </dev/null > e.out 2>&1; "
                             f"echo \"@@ exit e $?\"; sed 's/^/@@ out e /' e.out; echo k >&7; finish d",
                             deadline=120)
        ex = dict(v.split(" ", 1) for v in rep.get("exit", []))
        outs = [v.split(" ", 1) for v in rep.get("out", [])]
        second = [o[1] for o in outs if o[0] == "e"]
        self.table.check(case, "second: exit status", "4", ex.get("e"))
        self.table.check(case, "second: its line", f"Can not open port {dev}: in use by another program",
                         second[-1] if second else "(none)")
        first = [o[1] for o in outs if o[0] == "d"]
        self.table.check(case, "first: ended by a key", "3 exit:RSgetch()",
                         f"{ex.get('d')} {first[-1] if first else '(none)'}")

    def latency_way(self, way, options, env, act, status, last):
        """The FTDI chip's latency timer while kestrow runs and after it ends this way, from the
        SET_LATENCY_TIMER requests in QEMU's trace set beside the case's own moments; and
        ftdi_sio's latency_timer in sysfs, read while kestrow waits and after it is gone."""
        case = f"latency: {way}"
        t = self.table
        b = self.connect(options)
        stalls = options == STALL
        since = time.time()
        command = self.kestrow("/data/small.bin", env)
        moment = None  # when the key or the signal went
        if stalls:
            # Acting only once the board holds the start ID unanswered: kestrow is then
            # waiting on the line, however fast or loaded the machine.
            self.g.run(f"start w {command}; seen w 'Send start ID...'")
            end = time.monotonic() + 60
            while not b.received() and time.monotonic() < end:
                b.line(0.05)
            t.check(case, "board, before the end", "start ID in, no answer",
                    "start ID in, no answer" if b.received() == [b"DAT"] and not b.received("tx")
                    else f"in {b.received()}, out {b.received('tx')}")
            if act:
                _, rep = self.g.run('echo "@@ during $(latency)"')
                t.check(case, "latency_timer while it waits", "1", rep.get("during", ["?"])[0])
                moment = time.time()
            self.g.send(f"{act or ':'}; finish w; echo \"@@ after $(latency)\"")
        else:
            self.g.send(f"start w {command}; finish w; echo \"@@ after $(latency)\"")
        text, seen = self.g.wait_for("@@ exit w ", 120)
        gone = time.time()
        _, rest = self.g.wait_for("@@ rc ", 30)
        rep = guest.report(seen + rest)
        requests = self.chip_requests(since, time.time())

        t.check(case, "exit status", status, int(text.split()[3]))
        if last:
            out = rep.get("out", [])
            t.check(case, "last line", last, out[-1].split(" ", 1)[1] if out else "(none)")
        latency = [(at, value) for at, request, value in requests if request == 0x4009]
        t.check(case, "SET_LATENCY_TIMER requests", "1, 16", ", ".join(str(v) for _, v in latency) or "(none)")
        if len(latency) == 2 and [v for _, v in latency] == [1, 16]:
            low, back = latency[0][0], latency[1][0]
            if moment:
                t.check(case, "1 ... act ... 16 ... exit", "in that order",
                        f"1 at {low - moment:+.3f} s, 16 at {back - moment:+.3f} s, exit at "
                        f"{gone - moment:+.3f} s", ok=low < moment < back < gone)
            elif stalls:
                t.check(case, "1 held for the wait", ">= 1.0 s, 16 before exit",
                        f"{back - low:.2f} s, exit {gone - back:+.3f} s", ok=back - low >= 1.0 and back < gone)
            else:
                # kestrow raises RTS for every message it sends: the download on the chip.
                raises = [at for at, request, value in requests if request == 0x4001 and value == 0x202]
                inside = sum(low < at < back for at in raises)
                t.check(case, "RTS raises between 1 and 16", f">= {BLOCKS['/data/small.bin']}, none outside",
                        f"{inside}, {len(raises) - inside} outside, exit {gone - back:+.3f} s",
                        ok=inside >= BLOCKS["/data/small.bin"] and inside == len(raises) and back < gone)
        t.check(case, "latency_timer after", "16", rep.get("after", ["?"])[0])
        if not stalls:
            t.check(case, "board's result", "complete" if status == 0 else "failed",
                    (re.search(r"result=(\w+)", b.summary()) or ["", "(no summary)"])[1])

    def unplugged(self):
        case = "unplugged mid-download"
        # A board that takes 10 ms over each answer, as one writing to flash does: kestrow then
        # spends most of the download waiting, so that a spin after the unplug shows in its CPU
        # time (a download that runs flat out keeps the guest's one CPU busy on its own).
        b = self.connect(["--turnaround", "10"])
        rc, rep = self.g.run("start u busybox time -f '%U %S %e' -o u.cpu "
                             f"{self.kestrow('/data/big.bin')}; seen u 'Send packet data...'")
        # Twenty blocks in, by the board's log, so that the line is busy both ways; the board
        # says nothing else while a download runs, so its log is read every 50 ms.
        end = time.monotonic() + 60
        while (frames := sum(len(m) > 100 for m in b.received())) < 20 and time.monotonic() < end:
            b.line(0.05)
        self.table.check(case, "blocks in before device_del", ">= 20", frames, ok=frames >= 20)
        # The guest's own clock marks the unplug, kestrow's end and the moment the kernel has
        # taken ttyUSB0 away: the kernel's teardown has itself been seen to take 5 s here (its
        # USB timeout, on QEMU's detached chip), which is no fault of kestrow's.
        _, at = self.g.run("(until [ ! -e /dev/ttyUSB0 ]; do usleep 5000; done; "
                           "cut -d' ' -f1 /proc/uptime > gone.at) & echo \"@@ at $(cut -d' ' -f1 /proc/uptime)\"")
        t0 = time.monotonic()
        self.g.qmp("device_del", id="ftdi")
        self.g.send("finish u; echo \"@@ ended $(cut -d' ' -f1 /proc/uptime)\"")
        text, seen = self.g.wait_for("@@ exit u ", 30)
        elapsed = time.monotonic() - t0
        last, rest = self.g.wait_for("@@ rc ", 30)
        rep = guest.report(seen + rest)
        _, gone = self.g.run("until [ -s gone.at ]; do usleep 5000; done; echo \"@@ gone $(cat gone.at)\"", 60)
        unplugged, ended, removed = (float(r[0]) for r in (at["at"], rep["ended"], gone["gone"]))
        out = [v.split(" ", 1)[1] for v in rep.get("out", [])]
        self.table.check(case, "exit status", "4", text.split()[3])
        port_error = [o for o in out if o.startswith("Port error: ")]
        self.table.check(case, "line", "Port error: ...", port_error[0] if port_error else out[-1:] or "(none)",
                         ok=bool(port_error))
        late = removed - unplugged >= 1.0  # the kernel's own teardown was slow
        self.table.check(case, "device_del to exit", "< 1.0 s, or < 1.0 s after a late teardown",
                         f"{elapsed:.2f} s (ttyUSB0 gone at {removed - unplugged:+.2f} s, "
                         f"exit at {ended - unplugged:+.2f} s)",
                         ok=elapsed < 1.0 or (late and ended - removed < 1.0))
        cpu = rep.get("cpu")
        user, sys_, wall = (float(x) for x in cpu[0].split()) if cpu else (0, 0, 0)
        self.figures["unplug"] = {"device_del_to_exit_s": round(elapsed, 3),
                                  "ttyUSB0_gone_s": round(removed - unplugged, 3), "user_s": user, "sys_s": sys_,
                                  "wall_s": wall}
        # A spin after the unplug would burn the rest of its wall time.
        self.table.check(case, "CPU (user+sys) of wall", "< 50 %",
                         f"{100 * (user + sys_) / wall:.0f} % of {wall:.2f} s" if wall else "?",
                         ok=bool(wall) and user + sys_ < 0.5 * wall)
        rc, _ = self.g.run("usb_unplugged")
        self.table.check(case, "ttyUSB0 gone", 0, rc)
        self.plugged = None
        self.download("plugged back: complete", "/data/small.bin")

    def cts_off(self):
        """A host pty behind QEMU: the 16550 reads CTS off, and kestrow sends nothing."""
        case = "CTS off (pty): nothing sent"
        # That nothing is sent can only be seen over a while: a second of waiting, then a key.
        rc, rep = self.g.run("start p env KESTROW_PORT=/dev/ttyS1 kestrow /data/small.bin 10000; "
                             "seen p 'Send start ID...'; a=$(ticks $pid_p); z=$(sleeps $pid_p); sleep 1; "
                             "echo \"@@ ticks $(( $(ticks $pid_p) - a ))\"; echo \"@@ sleeps $(( $(sleeps $pid_p) - z ))\"; "
                             "echo k >&7; finish p")
        out = [v.split(" ", 1)[1] for v in rep.get("out", [])]
        self.table.check(case, "exit status (key after 1 s)", "3", rep.get("exit", ["p ?"])[0].split()[1])
        self.table.check(case, "last line", "exit:RSputch()", out[-1] if out else "(none)")
        got = sum(len(m) for m in self.pty.received())
        self.table.check(case, "bytes the board received", 0, got)
        ticks = int(rep.get("ticks", ["-1"])[0])
        sleeps = int(rep.get("sleeps", ["-1"])[0])
        self.figures["cts_wait_cpu_ticks_in_1s"] = ticks
        self.figures["cts_wait_sleeps_in_1s"] = sleeps
        # kestrow looks at a live line's CTS every 5 ms and sleeps in between: about 200 sleeps
        # in the second. A spin never sleeps and takes the guest's whole CPU. The CPU share
        # alone cannot tell them apart on a starved host, where each look at the emulated
        # chip costs the guest more (61 ticks seen on two busy cores, 11 on an idle host).
        self.table.check(case, "sleeps in that second", ">= 20 (a spin: none)", sleeps, ok=sleeps >= 20)
        self.table.check(case, "CPU in that second", "< 90 ticks (0.9 s)", ticks, ok=0 <= ticks < 90)

    def close(self):
        if getattr(self, "g", None):
            self.g.close()
        for b in self.boards.values():
            b.close()
        if getattr(self, "pty", None):
            self.pty.close()


def main():
    what, build = sys.argv[1], sys.argv[2]
    os.makedirs(build, exist_ok=True)
    try:
        if what == "prepare" or not os.path.exists(prepared(build)):
            prepare(build)
    except guest.Unavailable as e:
        with open(prepared(build), "w") as f:
            json.dump({"unavailable": str(e)}, f)
    with open(prepared(build)) as f:
        why = json.load(f).get("unavailable")
    if why:
        print(f"SKIP: QEMU cannot run here: {why}")
        return SKIP
    if what == "prepare":
        return 0
    start = time.monotonic()
    # QEMU 7.2 itself has been seen to crash (SIGSEGV, a NULL read in its own device model)
    # on device_del while its USB serial chip is busy, about once in thirty runs on a loaded
    # host. That says nothing of kestrow: the tier then runs once more on a fresh guest, and
    # says so. Anything else, a second crash included, fails.
    for attempt in (1, 2):
        tier = Tier(what, build)
        broken = None
        try:
            tier.boot()
            tier.run()
        except (guest.GuestError, RuntimeError, OSError) as e:
            broken = e
        finally:
            tier.close()
        crash = getattr(tier, "g", None) and tier.g.crashed()
        if not (broken and crash and attempt == 1):
            break
        tier.table.show()
        print(f"\n{what}: QEMU itself crashed (signal {crash}) after {len(tier.stamps)} cases: {broken}\n"
              f"{what}: its work files are kept in {tier.work}; the tier runs again on a fresh guest")
        start = time.monotonic()
    failed = tier.table.show()
    if broken:
        print(f"\n{what}: the tier stopped early: {broken}")
        failed += 1
    tier.figures["wall_s"] = round(time.monotonic() - start, 1)
    f = tier.figures
    chip = ("USB SET_MODEM_CTRL", "USB GET_MODEM_STATUS") if tier.usb else ("MCR writes", "MSR reads")
    # A tier that stopped early may not have reached the case that counts them.
    per_block = ("ioctl_modem_control", "chip_modem_control", "ioctl_TIOCMGET", "chip_modem_status",
                 "ioctl_TIOCGICOUNT")
    if all(k in f for k in per_block):
        print(f"\n{what} per block (157- less 40-block download, kestrow under strace in the guest; the chip's "
              f"side from QEMU's trace):\n"
              f"  modem-control ioctls {f['ioctl_modem_control']:.2f}, {chip[0]} {f['chip_modem_control']:.2f}; "
              f"TIOCMGET {f['ioctl_TIOCMGET']:.2f}, {chip[1]} {f['chip_modem_status']:.2f}; "
              f"TIOCGICOUNT {f['ioctl_TIOCGICOUNT']:.2f}")
    steps = tier.stamps + [start + tier.figures["wall_s"]]
    f["case_s"] = [round(b - a, 1) for a, b in zip(steps, steps[1:])]
    print(f"{what}: figures {json.dumps(tier.figures)}")
    if failed:
        print(f"work files (console, QEMU's trace, the boards' logs): {tier.work}")
    else:
        shutil.rmtree(tier.work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
