"""Boards for the fault matrix, written here from the protocol tables, for the lines and
faults that kestrow-target does not offer (yet): a pty, a raw TCP socket and pyserial's RFC 2217
PortManager in front of a board with faults, and events at exact places in a download (stop
answering, go away, a hook that changes the data file).

Every fault decision is drawn from one random.Random(seed) in the order the bytes arrive, so
a run repeats exactly whatever the timing.
"""
import os
import random
import select
import socket
import struct
import sys
import threading
import time
import tty
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "platform", "net", "tests"))
import netpeers  # noqa: E402  (pyserial's PortManager and a port object for it)

BLOCK = 128
DONE = 0x7E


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
    cts_rate: float = 0.0       # chance per frame that CTS drops somewhere inside it...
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


class Board:
    """The target's receiver with faults. take() is given each byte as the host sent it and
    returns what to do: ('answer', byte), ('cts', ms) or (event, how)."""

    def __init__(self, plan):
        self.plan = plan
        self.rng = random.Random(plan.seed)
        self.message = bytearray()  # as received, after the noise
        self.sent = bytearray()
        self.answers = bytearray()
        self.messages = 0
        self.size = None
        self.image = bytearray()
        self.faults = self.resends = 0
        self.tried = set()  # blocks that came at least once
        self.hit = False
        self.cts_at = None
        self.refused_header = False
        self.completion = None
        self.error = ""
        self.quiet = False  # stalled or gone: takes nothing more

    def _need(self):
        if self.messages < 3:
            return 3 if self.messages == 0 else 4
        return None if not self.message else 2 + self.message[0]

    def take(self, b):
        self.sent.append(b)
        if self.quiet:
            return []
        if self.completion is not None:
            self.error = self.error or "the host sent bytes after the completion byte"
            return []
        actions = []
        if self.messages >= 3:
            b = self._frame_byte(b, actions)
        self.message.append(b)
        if len(self.message) == self._need():
            actions += self._message()
        return actions

    def _frame_byte(self, b, actions):
        at = len(self.message)
        if at == 0:
            expected = min(BLOCK, self.size - len(self.image))
            if b != expected:
                self.error = self.error or f"a frame of length {b} where {expected} was due"
            self.hit = False
            self.cts_at = None
            if self.plan.cts_rate and self.rng.random() < self.plan.cts_rate:
                self.cts_at = self.rng.randrange(1, b + 2)
            return b
        if at == self.cts_at:
            self.faults += 1
            actions.append(("cts", self.plan.cts_ms))
        if self.plan.noise and not self.hit and self.rng.random() < self.plan.noise:
            # One flipped bit in a frame: the checksum always sees it.
            self.hit = True
            self.faults += 1
            return b ^ (1 << self.rng.randrange(8))
        return b

    def _message(self):
        m, n = bytes(self.message), self.messages
        self.message.clear()
        self.messages += 1
        if self.plan.at == n and self.plan.event:
            self.faults += 1
            if self.plan.event in ("stall", "vanish"):
                self.quiet = True
                return [(self.plan.event, self.plan.how)]
            if self.plan.event == "hook":
                self.plan.hook()
                return self._reply(n, m) + [("hook", None)]
            return [("cts", float("inf")), ("hold", None)] + self._reply(n, m)
        return self._reply(n, m)

    def _reply(self, n, m):
        return self._header(n, m) if n < 3 else self._block(m)

    def _answer(self, byte):
        self.answers.append(byte)
        return [("answer", byte)]

    def _header(self, n, m):
        name = ("id", "address", "size")[n]
        if n == 0 and m != b"DAT":
            self.error = self.error or f"start id {m.hex()}"
        if n == 2:
            self.size = struct.unpack(">I", m)[0]
        refused = name in self.plan.refuse
        self.faults += refused
        self.refused_header |= refused
        out = self._answer(0x00 if refused else 0x01)
        if n == 2 and self.size == 0:
            out += self._finish()
        return out

    def _block(self, m):
        block = len(self.image) // BLOCK
        first = block not in self.tried
        self.tried.add(block)
        if sum(m[2:]) & 0xFF != m[1]:
            self.resends += 1
            return self._answer(0x00)
        if first and self.plan.nak_rate and self.rng.random() < self.plan.nak_rate:
            self.faults += 1
            self.resends += 1
            return self._answer(0x00)
        self.image += m[2:]
        out = self._answer(0x01)
        if len(self.image) == self.size:
            out += self._finish()
        return out

    def _finish(self):
        self.faults += self.plan.fail
        ok = not self.plan.fail and not self.refused_header
        self.completion = DONE if ok else 0x00
        return self._answer(self.completion)


class PtyLine:
    """The board's end of a pty. The slave stays open here too, so that the host's own
    close is not a hangup; the board going away closes both ends."""
    modem = False

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.port = os.ttyname(self.slave)

    def fileno(self):
        return self.master

    def accept(self):
        return True

    def read(self):
        try:
            return os.read(self.master, 65536)
        except BlockingIOError:
            return b""
        except OSError:
            return None

    def write(self, data):
        os.write(self.master, data)

    def vanish(self, how):
        os.close(self.master)
        os.close(self.slave)
        self.master = self.slave = None

    def close(self):
        if self.master is not None:
            self.vanish("hangup")


class TcpLine:
    """A raw TCP byte stream on 127.0.0.1: one connection."""
    modem = False
    scheme = "socket"

    def __init__(self):
        self.listener = netpeers.listener()
        self.port = f"{self.scheme}://127.0.0.1:{self.listener.getsockname()[1]}"
        self.conn = None
        self.gone = False

    def fileno(self):
        if self.gone:
            return None
        return self.conn.fileno() if self.conn else self.listener.fileno()

    def accept(self):
        if self.conn is None:
            self.conn, _ = self.listener.accept()
            self.conn.setblocking(False)
            # Answers and PortManager's replies go out as they come, as a serial server's do.
            self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.connected()
        return True

    def connected(self):
        pass

    def read(self):
        try:
            data = self.conn.recv(65536)
        except BlockingIOError:
            return b""
        except OSError:
            return None
        return self.filter(data) if data else None

    def filter(self, data):
        return data

    def write(self, data):
        self.conn.setblocking(True)
        try:
            self.conn.sendall(data)
        except OSError:
            pass  # the host has gone; the loop finds out on its next read
        finally:
            self.conn.setblocking(False)

    def vanish(self, how):
        if how == "reset":
            # No lingering: the close sends a reset instead of the end of the stream.
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.conn.close()
            self.conn = None
            self.gone = True
        else:
            self.conn.shutdown(socket.SHUT_WR)  # the end of the stream; read on until the host's

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.listener.close()


class Rfc2217Line(TcpLine):
    """pyserial's RFC 2217 PortManager over a port object whose CTS the board sets; RTS as
    the host sets it."""
    modem = True
    scheme = "rfc2217"

    def __init__(self):
        super().__init__()
        self.events = []  # the port object's record of DTR and RTS
        self.port_obj = netpeers.FakePort(self.events, lambda on: None)
        self.mgr = None

    def connected(self):
        import serial.rfc2217 as rfc2217
        line = self

        class Connection:
            def write(self, data):
                TcpLine.write(line, data)

        self.mgr = rfc2217.PortManager(self.port_obj, Connection())

    def filter(self, data):
        return b"".join(self.mgr.filter(data))

    def write(self, data):
        super().write(b"".join(self.mgr.escape(data)))

    def rts(self):
        return self.port_obj.rts

    def set_cts(self, on):
        self.port_obj.cts = on
        self.mgr.check_modem_lines()


class NullModemLine(TcpLine):
    """DOSBox's nullmodem line, as kestrow-target --nullmodem speaks it: a data byte FF goes
    as FF FF, and FF xx is a line state: from the host, bit 0 RTS and bit 1 DTR; from the
    board, bit 0 CTS and bit 1 DSR, the two bytes in one write (DOSBox takes an FF alone for
    a line state with every bit on)."""
    modem = True
    scheme = "nullmodem"

    def __init__(self):
        super().__init__()
        self.escaped = False
        self.rts_up = False
        self.cts = True

    def connected(self):
        self._send_state()  # CTS and DSR read off in DOSBox until a line state comes

    def filter(self, data):
        out = bytearray()
        for b in data:
            if self.escaped:
                self.escaped = False
                if b == 0xFF:
                    out.append(b)
                else:
                    self.rts_up = bool(b & 0x01)
            elif b == 0xFF:
                self.escaped = True
            else:
                out.append(b)
        return bytes(out)

    def write(self, data):
        super().write(bytes(data).replace(b"\xff", b"\xff\xff"))

    def rts(self):
        return self.rts_up

    def set_cts(self, on):
        self.cts = on
        self._send_state()

    def _send_state(self):
        TcpLine.write(self, bytes([0xFF, 0x01 if self.cts else 0x00]))


class Peer:
    """A Board behind a line, served by a thread until close(). Answers wait for the
    turnaround and, on lines with RTS, for the host to raise it."""

    def __init__(self, line, plan):
        self.line, self.plan, self.board = line, plan, Board(plan)
        self.port = line.port
        self.due = []          # (time, byte) answers waiting to go
        self.cts_until = None  # CTS is off until then (inf: for good)
        self.log = []          # 'rx', 'tx', 'cts-off', 'cts-on', in order
        self.event_time = None
        self.happened = threading.Event()  # the plan's event
        self.hold_answer = None  # answers still to go before a CTS hold has happened
        self.failure = None
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self._serve()
        except Exception as e:  # reported by close(), in the test's thread
            self.failure = e

    def _serve(self):
        while self.line.fileno() is not None:
            timeout = self._next_timer()
            r, _, _ = select.select([self.line, self.stop_r], [], [], timeout)
            if self.stop_r in r:
                return
            if r and (not self.line.accept() or not self._read()):
                return
            self._timers()

    def _next_timer(self):
        # An answer waiting for RTS waits for input: the host's SET-CONTROL.
        rts = self.line.rts() if self.line.modem else True
        times = [t for t, _ in self.due[:1]] if rts else []
        if self.cts_until is not None and self.cts_until != float("inf"):
            times.append(self.cts_until)
        return max(0.0, min(times) - time.monotonic()) if times else None

    def _read(self):
        data = self.line.read()
        if data is None:
            return False  # the host has gone
        for b in data:
            self.log.append("rx")
            for action, arg in self.board.take(b):
                self._act(action, arg)
        return self.line.fileno() is not None

    def _act(self, action, arg):
        now = time.monotonic()
        if action == "answer":
            self.due.append((now + self.plan.turnaround_ms / 1000, arg))
        elif action == "cts":
            self.cts_until = now + arg / 1000
            self.log.append("cts-off")
            self.line.set_cts(False)
        else:
            self.event_time = now
            if action == "vanish":
                self.line.vanish(arg)
            if action == "hold":
                self.hold_answer = len(self.due)  # it has happened once the host has its answer
            else:
                self.happened.set()

    def _timers(self):
        now = time.monotonic()
        if self.cts_until is not None and now >= self.cts_until:
            self.cts_until = None
            self.log.append("cts-on")
            self.line.set_cts(True)
        rts = self.line.rts() if self.line.modem else True
        while self.due and self.due[0][0] <= now and rts and self.line.fileno() is not None:
            _, byte = self.due.pop(0)
            self.log.append("tx")
            self.line.write(bytes([byte]))
            if self.hold_answer is not None:
                self.hold_answer -= 1
                if self.hold_answer < 0:
                    self.happened.set()

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(60)
        self.line.close()
        os.close(self.stop_r)
        os.close(self.stop_w)
        if self.failure:
            raise self.failure
        return self.result()

    def result(self):
        b = self.board
        return Result(complete=b.completion == DONE, image=bytes(b.image), answers=bytes(b.answers),
                      host_stream=bytes(b.sent), faults=b.faults, resends=b.resends,
                      cts_violations=cts_violations(self.log), protocol_error=b.error,
                      event_time=self.event_time)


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
