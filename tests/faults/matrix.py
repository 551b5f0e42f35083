#!/usr/bin/env python3
"""The fault matrix: the real kestrow against boards with faults, one run a row of
(line kind, fault, file size, seed), each run checked from both ends. The line kind also
names the build that downloads: the Linux kestrow (pty, tcp, rfc2217), KESTROW.COM in DOSBox
(nullmodem, dos.py) or kestrow.exe under Wine (wine-pty, wine-rfc2217, wine.py).

  matrix.py --list [--hosts H,...]  the groups (line.family) of the hosts named (default:
                                    those that can run here), one a line
  matrix.py GROUP...                the quick rows of those groups (the test command's)
  matrix.py --soak SECONDS [--workers N] [--from SEED]
                                    rows drawn from every group, seed after seed, until the
                                    time is up, N workers for the Linux build and one for
                                    each other build; prints runs, faults injected, resends
                                    and mismatches, in all and for each line kind

Every run that prints "complete!" must leave the board holding the file byte for byte;
every run must end with the exit status and the messages its fault calls for, send nothing
but what the protocol prescribes for the answers it got (the file's own bytes, a refused
block again unchanged), print nothing but plain text, and never spin (except in DOSBox,
which runs flat out whatever the program in it does).
"""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field, replace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dos  # noqa: E402
import target  # noqa: E402
import wine  # noqa: E402
from host import Host  # noqa: E402

ADDRESS = 0x10000
STALL = 0.3      # seconds a stopped board is watched before the key or the signal
GONE_LIMIT = 1.0  # seconds from a line going away to kestrow's exit
SKIPPED = 77      # the exit status when nothing could run (CTest's SKIP_RETURN_CODE)


@dataclass(frozen=True)
class Line:
    caps: frozenset
    target: str            # kestrow-target's option for it
    scheme: str = ""
    host: str = "linux"    # the kestrow that downloads: "linux", "dos" or "wine"


LINES = {
    "pty": Line(frozenset({"pty", "signals"}), "--pty"),
    "tcp": Line(frozenset({"socket", "signals"}), "--tcp", "socket"),
    "rfc2217": Line(frozenset({"socket", "modem", "signals"}), "--rfc2217", "rfc2217"),
    # KESTROW.COM in DOSBox (dos.py) against kestrow-target --nullmodem, which carries the
    # modem lines in band. DOS has no signals, and DOSBox's line cannot hang up.
    "nullmodem": Line(frozenset({"modem"}), "--nullmodem", "nullmodem", "dos"),
    # kestrow.exe under Wine (wine.py): COM1 mapped to the board's pty, and RFC 2217 over
    # Winsock to a server on this machine. No signals: Windows has none to send it.
    "wine-pty": Line(frozenset({"pty"}), "--pty", "", "wine"),
    "wine-rfc2217": Line(frozenset({"socket", "modem"}), "--rfc2217", "rfc2217", "wine"),
}
HOSTS = ("linux", "dos", "wine")


@dataclass(frozen=True)
class Fault:
    board: dict = field(default_factory=dict)  # target.Plan fields
    event: str = None   # target.Plan.event, at a message the seed picks
    how: str = None
    then: str = None    # what the test does once the event is in: key, a signal, a file change
    needs: frozenset = frozenset()
    family: str = "board"

    @property
    def terminal(self):
        return self.then == "key" or (self.then or "").startswith("SIG")


def terminal_fault(event, then, needs=()):
    needs = set(needs) | ({"signals"} if then.startswith("SIG") else set())
    return Fault(event=event, then=then, needs=frozenset(needs), family="terminal")


FAULTS = {
    "clean": Fault(),
    "noise-0.001": Fault(dict(noise=0.001)),
    "noise-0.01": Fault(dict(noise=0.01)),
    "nak-0.05": Fault(dict(nak_rate=0.05)),
    "nak-0.3": Fault(dict(nak_rate=0.3)),
    "nak-0.9": Fault(dict(nak_rate=0.9)),
    "refuse-id": Fault(dict(refuse=("id",))),
    "refuse-address": Fault(dict(refuse=("address",))),
    "refuse-size": Fault(dict(refuse=("size",))),
    "refuse-all": Fault(dict(refuse=("id", "address", "size"))),
    "fail": Fault(dict(fail=True)),
    "slow": Fault(dict(turnaround_ms=4)),
    "mixed": Fault(dict(noise=0.004, nak_rate=0.2, turnaround_ms=1)),
    "cts-mid-block": Fault(dict(cts_rate=0.05, cts_ms=30), needs=frozenset({"modem"})),
    "stall-key": terminal_fault("stall", "key"),
    "cts-held-key": terminal_fault("hold", "key", {"modem"}),
    "stall-SIGINT": terminal_fault("stall", "SIGINT"),
    "stall-SIGTERM": terminal_fault("stall", "SIGTERM"),
    "stall-SIGHUP": terminal_fault("stall", "SIGHUP"),
    "cts-held-SIGTERM": terminal_fault("hold", "SIGTERM", {"modem"}),
    "gone-hangup": Fault(event="vanish", how="hangup", needs=frozenset({"pty"}), family="gone"),
    "gone-close": Fault(event="vanish", how="close", needs=frozenset({"socket"}), family="gone"),
    "gone-reset": Fault(event="vanish", how="reset", needs=frozenset({"socket"}), family="gone"),
    "file-shrinks": Fault(event="hook", then="shrink", family="file"),
    "file-emptied": Fault(event="hook", then="empty", family="file"),
    "file-unlinked": Fault(event="hook", then="unlink", family="file"),
}

# Sizes the quick rows use; the soak draws from SIZES.
KIB = 1024
QUICK_SIZES = {"board": [20000, 64 * KIB], "terminal": [0, 5000], "gone": [0, 5000], "file": [64 * KIB]}
QUICK_CLEAN_SIZES = [0, 1, 128, 129, 300 * KIB]
SIZES = [0, 1, 127, 128, 129, 1000, 5000, 20000, 64 * KIB, 300 * KIB]
FILE_MIN = 20000  # the data file rows need a file well past two stdio buffers
DOS_SESSION = 40  # rows to a DOSBox at most


@dataclass(frozen=True)
class Quick:
    """A host's quick rows: sizes by family, sizes of the clean rows, the seeds of rows that
    have several, and the sizes the soak draws from."""
    sizes: dict
    clean: list
    seeds: list
    soak: list


QUICK = {
    "linux": Quick(QUICK_SIZES, QUICK_CLEAN_SIZES, [1, 2, 3], SIZES),
    # DOSBox's UART runs at the line's rate, about 5.6 KB/s.
    "dos": Quick({"board": [600, 3000], "terminal": [0, 3000], "file": [FILE_MIN]}, [0, 1, 128, 129, 20000],
                 [1, 2], [0, 1, 127, 128, 129, 1000, 3000, 20000]),
    # Each run starts a Windows process, and these rows follow the Linux rows' checks of the
    # same lines: fewer and smaller.
    "wine": Quick({"board": [5000, 20000], "terminal": [0, 5000], "gone": [0, 5000], "file": [FILE_MIN]},
                  [0, 1, 128, 129, 64 * KIB], [1, 2], SIZES),
}


@dataclass(frozen=True)
class Row:
    line: str
    fault: str
    size: int
    seed: int

    def __str__(self):
        return f"{self.line} {self.fault} size={self.size} seed={self.seed}"


def applies(line, fault, size):
    f = FAULTS[fault]
    if not f.needs <= LINES[line].caps:
        return False
    return f.family != "file" or size >= FILE_MIN


def unavailable(host):
    """Why that kestrow cannot run here, or ""."""
    return {"dos": dos.unavailable, "wine": wine.unavailable}.get(host, str)()


def groups(hosts=None):
    """The groups of rows of those hosts; by default, of every host that can run here."""
    hosts = hosts if hosts is not None else [h for h in HOSTS if not unavailable(h)]
    out = []
    for line in LINES:
        if LINES[line].host not in hosts:
            continue
        for fault in FAULTS:
            g = f"{line}.{FAULTS[fault].family}"
            if applies(line, fault, 64 * KIB) and g not in out:
                out.append(g)
    return out


def quick_rows(group):
    line, family = group.split(".")
    quick = QUICK[LINES[line].host]
    rows = []
    for name, f in FAULTS.items():
        if f.family != family:
            continue
        sizes = quick.clean if name == "clean" else quick.sizes[family]
        seeds = quick.seeds if name.startswith(("noise", "nak", "mixed", "cts")) or f.event else [1]
        rows += [Row(line, name, s, seed) for s in sizes for seed in seeds if applies(line, name, s)]
    return rows


def soak_row(seed, host="linux"):
    rng = random.Random(seed)
    while True:
        line = rng.choice([n for n, line in LINES.items() if line.host == host])
        # Faults on the board's side carry most of the count; the rest each get their turn.
        names = [n for n, f in FAULTS.items() if (f.family == "board") == (rng.random() < 0.7)]
        row = Row(line, rng.choice(names), rng.choice(QUICK[host].soak), seed)
        if applies(row.line, row.fault, row.size):
            return row


# ---- one run

def file_data(size, seed):
    """Bytes with plenty of 0xFF (the Telnet escape), 0x00 and line ends."""
    rng = random.Random(seed * 7919 + size)
    data = bytearray(rng.randbytes(size))
    for i in range(0, size, 7):
        data[i] = rng.choice((0xFF, 0x00, 0x0D, 0x0A, 0xFF))
    return bytes(data)


def messages(size):
    return 3 + (size + 127) // 128


def event_at(row, fault):
    """The message the event comes at: any, for a board that stops or goes; a block well
    before the end of the file for a file change; one that is not the last for a CTS hold
    (after the last block comes the completion byte, which CTS does not gate)."""
    rng = random.Random(f"{row.seed}:{row.size}:{row.fault}")
    if fault.event == "hook":
        return 3 + rng.randrange(max(1, (row.size - 2 * 8192) // 128))
    n = messages(row.size)
    return rng.randrange(n - 1 if fault.event == "hold" else n)


@dataclass
class Outcome:
    row: Row
    failures: list
    mismatch: bool = False
    faults: int = 0
    resends: int = 0
    seconds: float = 0.0
    skipped: str = ""


def plan_for(row, fault, path):
    plan = target.Plan(seed=row.seed, **fault.board)
    if fault.event:
        plan = replace(plan, event=fault.event, how=fault.how, at=event_at(row, fault))
    if fault.then in ("shrink", "empty", "unlink"):
        rng = random.Random(row.seed)
        cut = {"shrink": rng.randrange(row.size), "empty": 0}.get(fault.then)
        plan = replace(plan, hook=(lambda: os.unlink(path)) if cut is None else (lambda: os.truncate(path, cut)))
    return plan


def make_board(row, plan, workdir):
    line = LINES[row.line]
    return target.TargetBoard(line.target, line.scheme, plan, workdir, row.size)


def skip_reason(row):
    why = unavailable(LINES[row.line].host)
    return f"{row.line} rows: {why}" if why else ""


def run(row):
    started = time.monotonic()
    why = skip_reason(row)
    if why:
        return Outcome(row, [], skipped=why)
    fault = FAULTS[row.fault]
    data = file_data(row.size, row.seed)
    with tempfile.TemporaryDirectory(prefix="kestrow-matrix-") as workdir:
        path = os.path.join(workdir, "data.bin")
        with open(path, "wb") as f:
            f.write(data)
        plan = plan_for(row, fault, path)
        board = make_board(row, plan, workdir)
        host = (wine.WineHost if LINES[row.line].host == "wine" else Host)(board.port, path, terminal=fault.terminal)
        failures, stall_cpu = [], None
        try:
            stall_cpu = drive(host, board, fault, failures)
        except (AssertionError, OSError, TimeoutError) as e:
            failures.append(f"while the board was stopped: {e}")
        try:
            host.wait()
        finally:
            host.close()
            result = board.close()
        if isinstance(host, wine.WineHost) and not host.out and not result.host_stream:
            # kestrow prints its first line before it touches the line: Wine never got to run it.
            raise WineDidNotStart(f"exit {host.proc.returncode}, stderr {bytes(host.err or b'')[-300:]!r}")
        out = check(row, fault, plan, data, path, host, result, stall_cpu, failures)
    out.seconds = time.monotonic() - started
    return out


class WineDidNotStart(Exception):
    """Wine ended without running kestrow.exe: nothing printed, nothing sent, exit 1 after a
    minute (seen once in some thousands of Wine rows' runs, on a busy machine)."""


def attempt(row):
    try:
        try:
            return run(row)
        except WineDidNotStart as e:
            print(f"note {row.line} {row.fault} size={row.size} seed={row.seed}: Wine did not start "
                  f"kestrow.exe ({e}); the run is made again", flush=True)
            return run(row)
    except Exception as e:  # a run that could not be carried out fails like any other
        return Outcome(row, [f"{type(e).__name__}: {e}"])


class DosRow:
    """A row as one download of a DOS session (dos.run_session): its data file on the DOS
    drive, its board for the relay to connect to, and what to make of its run."""

    def __init__(self, row, k):
        self.row, self.fault = row, FAULTS[row.fault]
        self.data = file_data(row.size, row.seed)
        self.name = f"F{k}.BIN"
        self.key = self.fault.then == "key"
        self.board = self.driver = self.plan = None
        self.failures = []
        self.seconds = 0.0

    def begin(self, path, relay):
        self.started = time.monotonic()
        self.workdir = tempfile.mkdtemp(prefix="kestrow-matrix-")
        self.plan = plan_for(self.row, self.fault, path)
        self.board = make_board(self.row, self.plan, self.workdir)
        if self.key:
            self.driver = dos.Driver(self.board, relay, STALL)
            self.driver.start()
        return int(self.board.port.rsplit(":", 1)[1])

    def end(self):
        self.seconds = time.monotonic() - self.started
        try:
            if self.driver:
                self.driver.finish()
                if not self.driver.pressed:
                    self.failures.append("the board's event never came")
            return self.board.close()
        finally:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def outcome(self, host, result, failures):
        failures = self.failures + failures
        if host is None or result is None:
            return Outcome(self.row, failures, seconds=self.seconds)
        out = check(self.row, self.fault, self.plan, self.data, self.name, host, result, None, failures)
        out.seconds = self.seconds
        return out


def run_dos(rows):
    """The rows, in DOSBox sessions of DOS_SESSION rows at most; their outcomes in order."""
    outcomes = []
    for i in range(0, len(rows), DOS_SESSION):
        chunk = rows[i:i + DOS_SESSION]
        why = skip_reason(chunk[0])
        if why:
            outcomes += [Outcome(r, [], skipped=why) for r in chunk]
            continue
        plans = [DosRow(r, k) for k, r in enumerate(chunk)]
        try:
            results = dos.run_session(plans)
        except Exception as e:  # a session that could not be carried out fails its rows
            results = [(None, None, [f"{type(e).__name__}: {e}"])] * len(plans)
        outcomes += [plan.outcome(*r) for plan, r in zip(plans, results)]
    return outcomes


def run_rows(rows):
    """Yields each row's outcome: the Linux build's one by one, DOS rows a session at a time."""
    at = 0
    while at < len(rows):
        host = LINES[rows[at].line].host
        if host == "dos":
            batch = []
            while at < len(rows) and LINES[rows[at].line].host == "dos":
                batch.append(rows[at])
                at += 1
            yield from run_dos(batch)
        else:
            yield attempt(rows[at])
            at += 1


def drive(host, board, fault, failures):
    """Presses the key or sends the signal once the board has stopped and kestrow sleeps
    in its wait; returns the CPU seconds kestrow used while the board was stopped."""
    if not fault.terminal:
        return None
    if not board.happened.wait(target.DEADLINE):
        failures.append("the board's event never came")
        return None
    host.wait_asleep()
    before = host.cpu_now()
    time.sleep(STALL)  # the stall itself, watched: not a synchronisation
    used = host.cpu_now() - before
    if fault.then == "key":
        host.press_key()
    else:
        os.kill(host.pid, getattr(signal, fault.then))
    return used


# ---- what each run must come to

def transcript(size, refused=(), complete=True):
    t = [f"file size = {size} load address = 0x{ADDRESS:x}", "Send start ID..."]
    if "id" in refused:
        t.append("conect error!")
    t.append("Send load address...")
    if "address" in refused:
        t.append("Can not send load address!")
    t.append("Send file size...")
    if "size" in refused:
        t.append("Can not send file size!")
    return t + ["Send packet data...", "Data transfer finished.", "complete!" if complete else "Download failed"]


def until(size, message):
    """The lines printed before kestrow waits for the answer to message."""
    return transcript(size)[:2 + min(message, 3)]


GONE_REASONS = {"hangup": "the line hung up", "close": "the server closed the connection",
                "reset": "Connection reset by peer"}
# For a reset, kestrow.exe under Wine at times sees the end of the stream instead (Wine's
# socket layer sees the two race). The rest of the run is held to what the Linux build does.
WINE_GONE_REASONS = {"reset": ("the server closed the connection",)}


def also_accepted(row, fault, lines):
    """The last lines that may stand in for the one in lines on this row's host."""
    if LINES[row.line].host != "wine" or fault.event != "vanish":
        return []
    return [lines[:-1] + ["Port error: " + why] for why in WINE_GONE_REASONS.get(fault.how, ())]


def expected(row, fault, plan, path):
    """(exit code, lines) the run must end with."""
    if not fault.event:
        ok = not plan.refuse and not plan.fail
        return (0 if ok else 1), transcript(row.size, plan.refuse, ok)
    if fault.event == "vanish":
        return 4, until(row.size, plan.at) + ["Port error: " + GONE_REASONS[fault.how]]
    if fault.then == "unlink":
        return 0, transcript(row.size)
    if fault.event == "hook":
        return 4, until(row.size, 3) + [f"Can not read {path}"]
    sig = getattr(signal, fault.then, None)
    if fault.event == "hold":
        lines = until(row.size, plan.at + 1)
        return (-sig, lines) if sig else (3, lines + ["exit:RSputch()"])
    lines = until(row.size, plan.at)
    return (-sig, lines) if sig else (3, lines + ["exit:RSgetch()"])


def protocol_stream(data, answers):
    """The bytes a host following the protocol sends, given the board's answers: the
    headers, then for each answer after them the frame it answered, the block after an
    accepted one, the same block again after any other answer."""
    s = bytearray(b"DAT") + ADDRESS.to_bytes(4, "big") + len(data).to_bytes(4, "big")
    block, blocks = 0, (len(data) + 127) // 128
    for a in answers[3:]:
        if block >= blocks:
            break
        chunk = data[block * 128:(block + 1) * 128]
        s += bytes([len(chunk), sum(chunk) & 0xFF]) + chunk
        block += a == 0x01
    return bytes(s)


def check(row, fault, plan, data, path, host, result, stall_cpu, failures):
    out = Outcome(row, failures, faults=result.faults, resends=result.resends)
    want_code, want_lines = expected(row, fault, plan, path)
    lines = host.lines()
    if host.exit_code != want_code:
        out.mismatch = True
        failures.append(f"exit {host.exit_code}, not {want_code}")
    if "complete!" in lines and (result.image != data or not result.complete):
        out.mismatch = True
        failures.append(f"complete! printed, but the board holds {len(result.image)} bytes that "
                        f"{'match' if result.image == data else 'differ from'} the file")
    if lines != want_lines and lines not in also_accepted(row, fault, want_lines):
        failures.append(f"printed {lines}, not {want_lines}")
    failures += output_faults(host) + line_faults(data, result, ended_early=want_code not in (0, 1))
    failures += cost_faults(fault, host, result, stall_cpu)
    return out


def line_faults(data, result, ended_early):
    """Every byte on the line is what the answers call for, and nothing else: a run that
    ended early sent a beginning of it (the frame in flight, at most, unanswered)."""
    faults = []
    if not ended_early and result.host_stream != protocol_stream(data, result.answers):
        faults.append("the host's bytes are not what the board's answers call for")
    if ended_early and result.host_stream != \
            protocol_stream(data, result.answers + b"\x01")[:len(result.host_stream)]:
        faults.append("the host sent bytes that are not the file's frames in order (filler?)")
    if result.protocol_error:
        faults.append("board: " + result.protocol_error)
    if result.cts_violations:
        faults.append(f"{result.cts_violations} bytes of a new message came while CTS was off")
    return faults


def cost_faults(fault, host, result, stall_cpu):
    """Never a spin: a stopped board costs next to nothing, no run costs much, and a line
    that goes away ends the run at once."""
    faults = []
    if stall_cpu is not None and stall_cpu > 0.05:
        faults.append(f"{stall_cpu:.2f} s of CPU while the board was stopped for {STALL} s")
    if host.cpu is not None and host.cpu > 0.3 + 0.6 * host.wall:
        faults.append(f"{host.cpu:.2f} s of CPU in {host.wall:.2f} s")
    if fault.event == "vanish" and result.event_time and host.end - result.event_time > GONE_LIMIT:
        faults.append(f"{host.end - result.event_time:.2f} s from the line going away to the exit")
    return faults


def output_faults(host):
    """Plain text only: on a pipe, printable lines; on a terminal, the screen ends with the
    messages and an empty line (the status line erased), the terminal as it was."""
    faults = []
    if host.err:
        faults.append(f"standard error: {host.err!r}")
    if not host.terminal:
        text = bytes(host.out)
        if any(not (0x20 <= c < 0x7F or c == 0x0A) for c in text) or (text and not text.endswith(b"\n")):
            faults.append(f"output is not plain lines: {text[-80:]!r}")
        return faults
    if any("<" in line and ">" in line for line in host.lines()):
        faults.append("control bytes on the terminal")
    if host.last_screen_line() != "":
        faults.append(f"the terminal is left showing {host.last_screen_line()!r}")
    if not host.modes_restored():
        faults.append("the terminal's modes were not restored")
    return faults


# ---- reporting

def report(outcomes, out=sys.stdout):
    ran = [o for o in outcomes if not o.skipped]
    bad = [o for o in ran if o.failures]
    for o in bad:
        print(f"FAILED {o.row}:", file=out)
        for f in o.failures:
            print(f"    {f}", file=out)
    skipped = sorted({o.skipped for o in outcomes if o.skipped})
    for s in skipped:
        print(f"skipped: {s}", file=out)
    totals = dict(runs=len(ran), faults=sum(o.faults for o in ran), resends=sum(o.resends for o in ran),
                  mismatches=sum(o.mismatch for o in ran), failed=len(bad))
    print("runs {runs}, faults injected {faults}, resends {resends}, mismatches {mismatches}, "
          "failed runs {failed}".format(**totals), file=out)
    for line in LINES:
        of = [o for o in ran if o.row.line == line]
        if of:
            print(f"  {line} ({LINES[line].host}): runs {len(of)}, faults injected {sum(o.faults for o in of)}, "
                  f"resends {sum(o.resends for o in of)}, mismatches {sum(o.mismatch for o in of)}, "
                  f"failed runs {sum(bool(o.failures) for o in of)}", file=out)
    return totals


SOAK_DOS_SESSION = 8  # rows to a DOSBox in the soak: its start is paid once for them


def soak(seconds, workers, first):
    """Runs workers copies of the soak worker for the Linux build side by side, each on every
    workers-th seed, and one more for each other host that can run here. A host's rows run at
    the pace it can take, and each line kind is reported on its own, so that slow hosts
    neither hold the others back nor vanish in the totals."""
    def worker(seed, step, host):
        return subprocess.Popen([sys.executable, __file__, "--soak-worker", str(seconds), str(seed), str(step),
                                 "--soak-host", host], stdout=subprocess.PIPE, text=True)
    procs = [worker(first + i, workers, "linux") for i in range(workers)]
    procs += [worker(first, 1, h) for h in HOSTS if h != "linux" and not unavailable(h)]
    outcomes = []

    def collect(p):
        for line in p.stdout:  # read as they come, so that no worker waits on a full pipe
            o = json.loads(line)
            outcomes.append(Outcome(Row(**o.pop("row")), **o))
        p.wait()

    readers = [threading.Thread(target=collect, args=(p,)) for p in procs]
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    return outcomes


def soak_worker(seconds, seed, step, host):
    end = time.monotonic() + seconds
    batch = SOAK_DOS_SESSION if host == "dos" else 1
    while time.monotonic() < end:
        rows = []
        for _ in range(batch):
            rows.append(soak_row(seed, host))
            seed += step
        for o in run_rows(rows):
            d = o.__dict__.copy()
            d["row"] = o.row.__dict__
            print(json.dumps(d), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("groups", nargs="*")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--hosts", help="for --list: the hosts whose groups to list (linux,dos)")
    ap.add_argument("--soak", type=int, metavar="SECONDS")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--from", dest="first", type=int, default=1, metavar="SEED")
    ap.add_argument("--soak-worker", nargs=3, type=int, help=argparse.SUPPRESS)
    ap.add_argument("--soak-host", default="linux", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.list:
        print("\n".join(groups(a.hosts.split(",") if a.hosts else None)))
        return 0
    if a.soak_worker:
        soak_worker(*a.soak_worker, a.soak_host)
        return 0
    if a.soak is not None:
        outcomes = soak(a.soak, a.workers, a.first)
    else:
        outcomes = []
        for o in run_rows([row for g in a.groups for row in quick_rows(g)]):
            print(f"{'ok  ' if not o.failures else 'FAIL'} {o.row} ({o.seconds:.2f} s, "
                  f"{o.faults} faults, {o.resends} resends){' skipped' if o.skipped else ''}", flush=True)
            outcomes.append(o)
    totals = report(outcomes)
    if totals["failed"] or totals["mismatches"]:
        return 1
    return SKIPPED if totals["runs"] == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
