"""kestrow-target started for a test, and as a board of the fault matrix.

Board runs it on a line with the options given and reads its log as the board writes it,
through a FIFO, so that a test can wait for a record the moment it comes. TargetBoard turns
a fault plan of the matrix into the board's options, tells when the plan's event has happened,
and reads the run back from the summary, the image and the log.
"""
import os
import random
import select
import signal
import subprocess
import threading
from dataclasses import dataclass

TARGET = os.environ.get("KESTROW_TARGET_BIN", "kestrow-target")
DEADLINE = 60.0  # seconds; only a hang gets there
BLOCK = 128
FOR_GOOD = 3600000  # ms: the longest --cts-hold, far beyond any run


@dataclass
class Plan:
    """What a board does wrong. event happens when message number at (0 start id, 1 address,
    2 size, 3 + k block k) is in: 'stall' (it and all later ones go unanswered), 'vanish' (the
    line goes away instead of the answer; how is 'hangup', 'close' or 'reset'), 'hold' (CTS
    goes off for good, then the answer) or 'hook' (hook() is called, then the answer)."""
    seed: int = 1
    noise: float = 0.0          # chance per checksum or data byte of one flipped bit; one a frame
    nak_rate: float = 0.0       # chance that a block's first transmission is refused
    refuse: tuple = ()          # of "id", "address", "size"
    fail: bool = False          # a failing completion byte
    turnaround_ms: float = 0.0  # before each answer
    cts_rate: float = 0.0       # chance per download that CTS drops once, inside a frame...
    cts_ms: float = 0.0         # ...for this long
    event: str = None
    at: int = None
    how: str = None
    hook: object = None


@dataclass
class Result:
    """A download as the board saw it."""
    complete: bool = False
    image: bytes = b""
    answers: bytes = b""      # every byte the board sent, in order
    host_stream: bytes = b""  # every byte the host sent, as it sent it (damage undone)
    faults: int = 0           # faults injected
    resends: int = 0          # frames refused
    cts_violations: int = 0   # bytes of a new message that came while CTS was off
    protocol_error: str = ""  # a host that broke the protocol
    event_time: float = None  # when the event happened (time.monotonic)
    summary: str = ""


@dataclass
class Record:
    t: float
    kind: str
    text: str

    @property
    def bytes(self):
        return bytes.fromhex(self.text) if self.kind in ("rx", "tx", "noise") else b""


class Board:
    """kestrow-target LINE [PORT] --baud 0 --log LOG [--once] OPTIONS...: unpaced unless the
    options give a --baud. port: what to give KESTROW_PORT; summaries: its lines after the
    first, as they come; records: its log. log: LIVE, a FIFO read as the board writes it, so
    that wait_for() can wait on a record; AFTER, a file read once the board has ended, which
    costs less over a long download; or None."""
    LIVE, AFTER = "live", "after"

    def __init__(self, line, *options, scheme="", workdir, once=True, log=LIVE):
        self.log_path = os.path.join(workdir, "log")
        self.image_path = os.path.join(workdir, "image")
        self.log = log
        if log == Board.LIVE:
            os.mkfifo(self.log_path)
            # Open before the board starts: it opens its log without waiting and refuses a FIFO
            # no one reads. Opened without waiting either: one that fails to start never opens it.
            fifo = os.open(self.log_path, os.O_RDONLY | os.O_NONBLOCK)
        argv = [TARGET, line] + ([] if line == "--pty" else ["0"]) + ["--baud", "0"]
        argv += (["--once"] if once else []) + ["--image", self.image_path]
        argv += ["--log", self.log_path] if log else []
        self.proc = subprocess.Popen(argv + [str(o) for o in options], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.records, self.summaries, self.clock = [], [], None
        self.changed = threading.Condition()
        if log == Board.LIVE:
            self.log_reader = threading.Thread(target=self._read_log, args=(fifo,), daemon=True)
        else:
            self.log_reader = threading.Thread(target=self._read_file, daemon=True)
        self.log_reader.start()
        first = self.proc.stdout.readline().decode().strip()
        if not first.startswith("listening on "):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"kestrow-target: {first!r} {self.proc.stderr.read().decode()!r}")
        where = first[len("listening on "):]
        self.port = where if where.startswith("/") or not scheme else f"{scheme}://{where}"
        self.out_reader = threading.Thread(target=self._read_summaries, daemon=True)
        self.out_reader.start()

    def _read_summaries(self):
        try:
            for line in self.proc.stdout:
                with self.changed:
                    self.summaries.append(line.decode().rstrip("\n"))
                    self.changed.notify_all()
        finally:
            with self.changed:
                self.changed.notify_all()

    def _read_log(self, fifo):
        """Until the board has closed the log, or has ended without ever opening it. The FIFO
        is readable once a writer has written or gone; the board's end, once it has ended."""
        ended = os.pidfd_open(self.proc.pid)
        rest = b""
        try:
            while True:
                select.select([fifo, ended], [], [])
                try:
                    data = os.read(fifo, 65536)
                except BlockingIOError:
                    continue
                if not data:  # the board has closed it, or never opened it and ended
                    return
                lines = (rest + data).split(b"\n")
                rest = lines.pop()
                for line in lines:
                    self._record(line.decode())
        finally:
            os.close(ended)
            os.close(fifo)
            with self.changed:
                self.changed.notify_all()

    def _read_file(self):
        self.proc.wait()
        if self.log == Board.AFTER and os.path.exists(self.log_path):
            with open(self.log_path) as f:
                for line in f:
                    self._record(line.rstrip("\n"))
        with self.changed:
            self.changed.notify_all()

    def _record(self, line):
        t, kind, text = (line.split(" ", 2) + [""])[:3]
        r = Record(float(t), kind, text)
        with self.changed:
            if kind == "clock" and self.clock is None:
                self.clock = float(text)
            self.records.append(r)
            self.changed.notify_all()
        self.on_record(r)

    def on_record(self, record):
        """Each record as it comes, in the log's thread."""

    def wait_for(self, kind, part="", deadline=DEADLINE):
        """The first record of kind whose text holds part, once the board has logged it."""
        def found():
            return next((r for r in self.records if r.kind == kind and part in r.text), None)
        with self.changed:
            if not self.changed.wait_for(lambda: found() or not self.log_reader.is_alive(), deadline) or not found():
                raise TimeoutError(f"the board's log never had {kind} {part!r}")
            return found()

    def summary(self, n=0, deadline=DEADLINE):
        """The summary line of the nth download the board served (from 0), once it is printed."""
        with self.changed:
            self.changed.wait_for(lambda: len(self.summaries) > n or not self.out_reader.is_alive(), deadline)
            if len(self.summaries) <= n:
                raise TimeoutError(f"the board never printed summary {n}: {self.summaries}")
            return self.summaries[n]

    def monotonic(self, record):
        """When the record was made, on time.monotonic()'s clock."""
        return self.clock + record.t

    def signal(self, sig):
        self.proc.send_signal(sig)

    def finish(self, deadline=DEADLINE):
        """Waits for the board to end by itself; its exit status and standard error."""
        try:
            self.proc.wait(deadline)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self._collect()

    def close(self):
        """Ends the board if it still runs (SIGTERM); its exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.finish()[0]

    def _collect(self):
        if self.proc.stderr.closed:  # collected already
            return self.proc.returncode, self.err
        self.out_reader.join(DEADLINE)
        self.log_reader.join(DEADLINE)
        self.err = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, self.err

    def image(self):
        with open(self.image_path, "rb") as f:
            return f.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def place(message):
    """The board's name for a message of the download: id, address, size or a block index."""
    return ("id", "address", "size")[message] if message < 3 else str(message - 3)


def bytes_through(message, size):
    """The bytes of a download up to the end of message, when nothing is sent twice."""
    if message < 3:
        return (3, 7, 11)[message]
    blocks = message - 2
    return 11 + sum(2 + min(BLOCK, size - k * BLOCK) for k in range(blocks))


class TargetBoard(Board):
    """kestrow-target as a board of the fault matrix."""

    def __init__(self, option, scheme, plan, workdir, size):
        self.plan = plan
        self.happened = threading.Event()  # the plan's event
        self.event_time = None
        self.cts_off = False
        # Read as it comes only where an event must be seen as it happens.
        super().__init__(option, "--seed", plan.seed, *self._faults(plan, size), scheme=scheme, workdir=workdir,
                         log=Board.LIVE if plan.event else Board.AFTER)

    @staticmethod
    def _faults(plan, size):
        args = []
        if plan.noise:
            args += ["--noise", repr(plan.noise)]
        if plan.nak_rate:
            args += ["--nak-rate", repr(plan.nak_rate)]
        if plan.refuse:
            args += ["--refuse", ",".join(plan.refuse)]
        if plan.fail:
            args.append("--fail")
        if plan.turnaround_ms:
            args += ["--turnaround", str(int(plan.turnaround_ms))]
        if plan.cts_rate:
            # One hold a download here, from a byte chosen by the seed: inside a frame, mostly.
            at = 11 + random.Random(plan.seed).randrange(max(1, size + 2 * ((size + 127) // 128)))
            args += ["--cts-hold", f"{int(plan.cts_ms)}@{at}"]
        event = {"stall": ["--stall"], "hook": ["--pause"],
                 "vanish": ["--reset" if plan.how == "reset" else "--hang-up"]}.get(plan.event)
        if event:
            args += event + [place(plan.at)]
        if plan.event == "hold":
            # Off once the message is in, before its answer: the host sends nothing after it.
            args += ["--cts-hold", f"{FOR_GOOD}@{bytes_through(plan.at, size)}"]
        return args

    def on_record(self, r):
        if self.happened.is_set() or not self.plan.event:
            return
        if self.plan.event == "stall" and r.kind == "board" and "no answer, nor to anything after it" in r.text:
            self.happened.set()
        elif self.plan.event == "vanish" and r.kind == "line" and r.text in ("hung up", "reset"):
            self.event_time = self.monotonic(r)
            self.happened.set()
        elif self.plan.event == "hold":
            # Once the host has the answer that came after CTS went off.
            self.cts_off |= r.kind == "line" and r.text == "cts off"
            if self.cts_off and r.kind == "tx":
                self.happened.set()
        elif self.plan.event == "hook" and r.kind == "board" and "the answer waits for SIGUSR1" in r.text:
            self.plan.hook()
            self.happened.set()
            self.signal(signal.SIGUSR1)

    def close(self):
        status, err = self.finish()
        summary = "\n".join(self.summaries)
        r = result_of(self.records)
        r.summary = summary
        r.complete = "result=complete" in summary and status == 0
        r.image = self.image()
        r.event_time = self.event_time
        naks = 0
        if "nak=" in summary:
            naks = int(summary.split("nak=")[1].split(")")[0].split()[0])
        r.faults += naks + len(self.plan.refuse) + self.plan.fail + (self.plan.event in ("stall", "vanish", "hook"))
        if err:
            r.protocol_error = err.strip()
        elif not self.plan.noise and any(x.kind == "board" and " has length " in x.text for x in self.records):
            r.protocol_error = "a frame of another length than the size called for"
        return r


def result_of(records):
    """The traffic from the log: the host's bytes with each damaged one put back as sent,
    the board's answers, the faults seen on the line and CTS against the traffic."""
    r = Result()
    sent, answers, order = bytearray(), bytearray(), []
    undo = None
    for rec in records:
        fields = rec.text.split()
        if rec.kind == "noise":
            undo = int(fields[0], 16)
            r.faults += 1
        elif rec.kind == "rx":
            for h in fields:
                sent.append(undo if undo is not None else int(h, 16))
                undo = None
                order.append("rx")
        elif rec.kind == "tx":
            answers += bytes(int(h, 16) for h in fields)
            order += ["tx"] * len(fields)
        elif rec.kind == "line" and rec.text in ("cts off", "cts on"):
            order.append("cts-" + fields[1])
            r.faults += fields[1] == "off"
        elif rec.kind == "board" and fields[:1] == ["block"] and "refused:" in fields:
            r.resends += 1
    r.host_stream, r.answers, r.cts_violations = bytes(sent), bytes(answers), cts_violations(order)
    return r


def cts_violations(log):
    """Bytes of a new message that came while CTS was off: once the board has answered
    after CTS went off, the host has seen it off and must send nothing until it is on."""
    off = answered = False
    bad = 0
    for e in log:
        if e == "cts-off":
            off, answered = True, False
        elif e == "cts-on":
            off = False
        elif e == "tx" and off:
            answered = True
        elif e == "rx" and off and answered:
            bad += 1
    return bad
