"""KESTROW.COM in DOSBox as the fault matrix's host, many rows to one DOSBox session.

DOSBox starts slowly and connects its COM1 once, at start-up. So one DOSBox runs a batch of
downloads, and the matrix sits between its nullmodem connection and a board of each row's own
(kestrow-target --nullmodem): the Relay passes the bytes
and the line states on, and moves to the next row's board at each SYNC.COM, which the batch
runs before every download. What a run printed and its ERRORLEVEL come back in files on the
DOS drive, read once DOSBox has ended.
"""
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "dos", "tests"))
import session  # noqa: E402  (DOSBox headless, as the DOS tests run it)

DOS_DIR = os.environ.get("KESTROW_DOS_DIR", "")
PROGRAMS = ("KESTROW.COM", "SYNC.COM", "KEYTSR.COM", "KEYCHK.COM")
ROW_DEADLINE = 60.0  # seconds from one SYNC to the next; only a hang gets there

ESC = 0xFF
RTS, DTR = 0x01, 0x02   # from DOSBox
CTS, DSR = 0x01, 0x02   # to DOSBox


def unavailable():
    """Why KESTROW.COM cannot run here, or ""."""
    if shutil.which("dosbox") is None:
        return "dosbox is not installed"
    missing = [p for p in PROGRAMS if not os.path.exists(os.path.join(DOS_DIR, p))]
    if missing:
        return f"no {', '.join(missing)} in {DOS_DIR or '(KESTROW_DOS_DIR is not set)'}"
    return ""


class DosHost:
    """A run of KESTROW.COM as check() reads it. There is no CPU figure: DOSBox runs flat
    out whatever the program in it does."""
    terminal = False
    err = b""
    cpu = None

    def __init__(self, raw, status):
        self.out = raw.replace(b"\r\n", b"\n")
        self.exit_code = status

    def lines(self):
        return bytes(self.out).decode("latin-1").split("\n")[:-1]


class Decoder:
    """A nullmodem stream split into ('data', bytes) and ('state', bits), across reads."""

    def __init__(self):
        self.escaped = False

    def feed(self, data):
        out, run = [], bytearray()
        for b in data:
            if self.escaped:
                self.escaped = False
                if b == ESC:
                    run.append(b)
                    continue
                if run:
                    out.append(("data", bytes(run)))
                    run = bytearray()
                out.append(("state", b))
            elif b == ESC:
                self.escaped = True
            else:
                run.append(b)
        if run:
            out.append(("data", bytes(run)))
        return out


def escaped(data):
    return data.replace(b"\xff", b"\xff\xff")


class Relay:
    """DOSBox's COM1 on one side, the current row's board on the other. A rise of DTR (SYNC)
    ends the row: its board is let go, the next row's board is connected, and DSR rises; when
    DTR falls, DSR falls and the next row begins. press_key() raises DSR during a row, which
    KEYTSR turns into a key press."""

    def __init__(self, count, begin_row, end_row):
        self.count, self.begin_row, self.end_row = count, begin_row, end_row
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.wake_r, self.wake_w = os.pipe()
        self.row = -1
        self.late = {}  # row -> bytes DOSBox sent after the row's board had ended
        self.dos = self.board = None
        self.host_state = self.board_state = 0
        self.dsr = False

    def press_key(self):
        os.write(self.wake_w, b"k")

    def close(self):
        self.listener.close()
        if self.board:
            self.board.close()
        os.close(self.wake_r)
        os.close(self.wake_w)

    def _to_dos(self):
        self.dos.sendall(bytes([ESC, (self.board_state & CTS) | (DSR if self.dsr else 0)]))

    def _next_row(self):
        if self.board:
            self.board.close()
            self.board = None
        if self.row >= 0:
            self.end_row(self.row)
        self.row += 1
        if self.row < self.count:
            port = self.begin_row(self.row)
            self.board = socket.create_connection(("127.0.0.1", port), timeout=ROW_DEADLINE)
            self.board.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.board.sendall(bytes([ESC, self.host_state & RTS]))  # as DOSBox does on connecting
            self.board_dec = Decoder()
            self.board_state = 0
        self.dsr = True
        self._to_dos()

    def _from_dos(self, data):
        for kind, v in self.dos_dec.feed(data):
            if kind == "data":
                self._to_board(escaped(v), data_bytes=len(v))
            elif (v & DTR) and not (self.host_state & DTR):
                self.host_state = v
                self._next_row()
            elif not (v & DTR) and (self.host_state & DTR):
                self.host_state = v
                self.dsr = False
                self._to_dos()
                self.started = time.monotonic()
            else:
                self.host_state = v
                if not (v & DTR):
                    self._to_board(bytes([ESC, v]))

    def _to_board(self, data, data_bytes=0):
        if self.board is None:
            if data_bytes and 0 <= self.row < self.count:
                self.late[self.row] = self.late.get(self.row, 0) + data_bytes
            return
        try:
            self.board.sendall(data)
        except OSError:  # the board has ended its download and gone
            self.board.close()
            self.board = None
            self._to_board(b"", data_bytes)

    def _from_board(self):
        try:
            data = self.board.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.board.close()
            self.board = None
            return
        for kind, v in self.board_dec.feed(data):
            if kind == "data":
                self.dos.sendall(escaped(v))
            else:
                self.board_state = v
                self._to_dos()

    def serve(self, proc, drive, end):
        """session.run_dosbox's peer: relays until DOSBox goes."""
        self.dos = session.accept(self.listener, proc, end)
        self.dos_dec = Decoder()
        self.started = time.monotonic()
        try:
            while True:
                left = ROW_DEADLINE - (time.monotonic() - self.started)
                if left <= 0:
                    raise session.Hang(f"row {self.row} of the session never ended")
                watch = [self.dos, self.wake_r] + ([self.board] if self.board else [])
                ready, _, _ = select.select(watch, [], [], left)
                if self.wake_r in ready:
                    os.read(self.wake_r, 64)
                    self.dsr = True
                    self._to_dos()
                if self.board and self.board in ready:
                    self._from_board()
                if self.dos in ready:
                    try:
                        data = self.dos.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        return None
                    self._from_dos(data)
        finally:
            self.dos.close()


def batch(runs):
    """runs: (file name, key row) in order. ERRORLEVEL n holds for every status of n or more:
    the first line of Rk.TXT is run k's status."""
    lines = ["@echo off"]
    for k, (name, key) in enumerate(runs):
        lines.append("SYNC.COM")
        if key:
            lines.append("KEYTSR.COM T")
        lines.append(f"KESTROW.COM {name} 10000 > O{k}.TXT")
        lines += [f"if errorlevel {n} echo {n} >> R{k}.TXT" for n in range(9, -1, -1)]
        if key:
            lines.append(f"KEYCHK.COM > K{k}.TXT")  # the key it left, out of the next run's way
    lines.append("SYNC.COM")
    return "".join(line + "\r\n" for line in lines)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def run_session(plans):
    """plans: one per row, each with .name (the data file's DOS name), .data, .key (a key row),
    .begin(host_path, relay) -> the board's port and .end() -> the board's result. Returns
    [(DosHost or None, result, failures)] in order; a hang fails the rows it did not finish."""
    with tempfile.TemporaryDirectory(prefix="kestrow-matrix-dos-") as tmp:
        drive = os.path.join(tmp, "C")
        os.mkdir(drive)
        for p in PROGRAMS:
            shutil.copy(os.path.join(DOS_DIR, p), drive)
        for s in plans:
            with open(os.path.join(drive, s.name), "wb") as f:
                f.write(s.data)
        with open(os.path.join(drive, "RUN.BAT"), "w", newline="") as f:
            f.write(batch([(s.name, s.key) for s in plans]))
        results, errors = [None] * len(plans), {}
        relay = None

        def begin(k):
            return plans[k].begin(os.path.join(drive, plans[k].name), relay)

        def end(k):
            try:
                results[k] = plans[k].end()
            except Exception as e:  # noqa: BLE001  (reported as the row's failure)
                errors[k] = f"{type(e).__name__}: {e}"

        relay = Relay(len(plans), begin, end)
        trouble = None
        try:
            with open(os.path.join(tmp, "dosbox.conf"), "w") as f:
                f.write(session.CONF.format(port=relay.port))
            session.run_dosbox(tmp, drive, relay, time.monotonic() + ROW_DEADLINE * (len(plans) + 1), mount=True)
        except (session.Hang, OSError, RuntimeError) as e:
            trouble = f"{type(e).__name__}: {e}"
        finally:
            if 0 <= relay.row < len(plans) and results[relay.row] is None and relay.row not in errors:
                end(relay.row)
            relay.close()
        out = []
        for k, s in enumerate(plans):
            failures = [errors[k]] if k in errors else []
            if relay.late.get(k):
                failures.append(f"{relay.late[k]} bytes came after the board had ended the download")
            raw, rc = read(os.path.join(drive, f"O{k}.TXT")), read(os.path.join(drive, f"R{k}.TXT"))
            host = DosHost(raw, int(rc.split()[0])) if raw is not None and rc else None
            if results[k] is None or host is None:
                failures.append(trouble or "the DOS session did not get to this run")
            out.append((host, results[k], failures))
        return out


class Driver(threading.Thread):
    """For a key row: once the board's event is in, the key, by way of DSR and KEYTSR."""

    def __init__(self, board, relay, stall):
        super().__init__(daemon=True)
        self.board, self.relay, self.stall = board, relay, stall
        self.done = threading.Event()
        self.pressed = False

    def run(self):
        while not self.done.is_set():
            if self.board.happened.wait(0.05):
                time.sleep(self.stall)  # the stall itself, watched: not a synchronisation
                self.relay.press_key()
                self.pressed = True
                return

    def finish(self):
        self.done.set()
        self.join(ROW_DEADLINE)
