"""Peers for end-to-end tests of kestrow's network lines, all on 127.0.0.1 or a pty.

The board for a download is kestrow-target (tests/faults/target.py), behind ser2net here when
the server is the point. This file keeps a Board of its own, written from the protocol tables,
where a board independent of ours is the point: behind pyserial's RFC 2217 PortManager, in
this process, over a port object whose modem lines the test sets and whose settings it reads;
behind a plain socket answering with any bytes a test scripts (0xFF headers, refusals that look
like Telnet commands); and as the one board against which kestrow.exe's wire bytes are compared
with the Linux build's. Every wait is on an event with a deadline that only a hang reaches.
"""
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time

KESTROW = os.environ.get("KESTROW_BIN", "kestrow")
DEADLINE = 60.0  # seconds; only a hang gets there
BLOCK = 128
DONE = 0x7E


def wire_bytes(image, address, resent=()):
    """What the host sends for a download; the blocks numbered in resent go twice."""
    out = b"DAT" + struct.pack(">II", address, len(image))
    for i in range(0, len(image), BLOCK):
        block = image[i:i + BLOCK]
        frame = bytes([len(block), sum(block) & 0xFF]) + block
        out += frame * (2 if i // BLOCK in resent else 1)
    return out


def transcript(size, address):
    return [f"file size = {size} load address = 0x{address:x}", "Send start ID...",
            "Send load address...", "Send file size...", "Send packet data...",
            "Data transfer finished.", "complete!"]


class Board:
    """The target's receiver. feed() takes the bytes that came and returns the replies due,
    one per complete message (and the completion byte after the last block)."""

    def __init__(self, header_reply=0x01, refuse_first_try=(), refusals=()):
        self.header_reply = header_reply
        self.refuse = set(refuse_first_try)  # block numbers refused once
        self.refusals = iter(refusals)  # the bytes that refuse them, in turn; then 0x00
        self.received = bytearray()
        self.pending = bytearray()
        self.address = self.size = None
        self.image = bytearray()
        self.messages = 0
        self.done = False

    def _need(self):
        if self.messages < 3:
            return 3 if self.messages == 0 else 4
        if len(self.pending) == 0:
            return 1
        return 2 + self.pending[0]

    def feed(self, data):
        replies = []
        for b in data:
            self.received.append(b)
            self.pending.append(b)
            if len(self.pending) == self._need():
                replies += self._message(bytes(self.pending))
                self.pending.clear()
        return replies

    def _message(self, m):
        self.messages += 1
        if self.messages == 1:
            return [self.header_reply]
        if self.messages in (2, 3):
            value = struct.unpack(">I", m)[0]
            if self.messages == 2:
                self.address = value
                return [self.header_reply]
            self.size = value
            return [self.header_reply] + self._finish()
        block, data = len(self.image) // BLOCK, m[2:]
        if (sum(data) & 0xFF) != m[1] or block in self.refuse:
            self.refuse.discard(block)
            return [next(self.refusals, 0x00)]
        self.image += data
        return [0x01] + self._finish()

    def _finish(self):
        if len(self.image) < self.size:
            return []
        self.done = True
        return [DONE]


def run_kestrow(port, image=b"", address="10000", env=None, stdin=subprocess.DEVNULL, keys=None, command=None):
    """Runs the real program; returns (exit status, lines printed, what went to stderr).
    keys: sent to standard input (a pipe) once the given line has been printed. command:
    how to start the program, if not as KESTROW (kestrow.exe under Wine, say)."""
    with tempfile.NamedTemporaryFile(prefix="kestrow-image-", delete=False) as f:
        f.write(image)
    try:
        e = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
        e["KESTROW_PORT"] = port
        e.update(env or {})
        p = subprocess.Popen((command or [KESTROW]) + [f.name, address], env=e, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE,
                             stdin=subprocess.PIPE if keys else stdin)
        timer = threading.Timer(DEADLINE, p.kill)
        timer.start()
        try:
            lines = []
            for raw in p.stdout:
                lines.append(raw.decode().removesuffix("\n").removesuffix("\r"))  # Windows ends lines in CRLF
                if keys and lines[-1] == keys[0]:
                    p.stdin.write(keys[1])
                    p.stdin.flush()
            err = p.stderr.read().decode()
            rc = p.wait()
        finally:
            timer.cancel()
            if p.stdin:
                p.stdin.close()
            p.stdout.close()
            p.stderr.close()
        return rc, [line.replace(f.name, "IMAGE") for line in lines], err
    finally:
        os.unlink(f.name)


def wait_for(condition, what):
    end = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > end:
            raise TimeoutError(what)
        time.sleep(0.005)


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


def closed_port():
    """A port on which nothing listens, kept so no one else takes it: connects are refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


def unanswered_port():
    """A listener whose accept queue is full, so the kernel drops further connection
    requests unanswered: a connect there gets no answer, as from a host that is down.
    Returns the sockets to keep open; the port is the first's."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(0)  # one connection not yet accepted fills it
    return s, socket.create_connection(s.getsockname(), timeout=DEADLINE)


class Server:
    """A one-connection server on 127.0.0.1 run in a thread: subclasses serve(conn)."""

    def __init__(self):
        self.sock = listener()
        self.port = self.sock.getsockname()[1]
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.sock.accept()
            with conn:
                self.serve(conn)
        except Exception as e:  # reported by close(), in the test's thread
            self.error = e

    def close(self):
        self.sock.close()
        self.thread.join(DEADLINE)
        if self.error:
            raise self.error

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def receive(conn):
    try:
        return conn.recv(65536)
    except ConnectionResetError:
        return b""


def hang_up(conn):
    """Closes our side and reads to the end: a close with unread data would reset the
    connection, and the client would see that instead of the end."""
    conn.shutdown(socket.SHUT_WR)
    while receive(conn):
        pass


class RawBoardServer(Server):
    """The board behind a plain socket (socket://). close_after: messages after which the
    server hangs up instead of answering."""

    def __init__(self, board, close_after=None):
        self.board, self.close_after = board, close_after
        super().__init__()

    def serve(self, conn):
        while True:
            data = receive(conn)
            if not data:
                return
            replies = self.board.feed(data)
            if self.close_after is not None and self.board.messages >= self.close_after:
                return hang_up(conn)
            conn.sendall(bytes(replies))


class ScriptedServer(Server):
    """Answers the client's opening with fixed bytes, then hangs up or keeps silent.
    first: sent the moment the connection is accepted, before the client has said anything,
    as a Telnet server opens."""

    def __init__(self, answer, hang_up=True, first=b""):
        self.answer, self.hang_up, self.first = answer, hang_up, first
        self.received = bytearray()
        super().__init__()

    def serve(self, conn):
        if self.first:
            conn.sendall(self.first)
        self.received += receive(conn)
        conn.sendall(self.answer)
        if self.hang_up:
            hang_up(conn)
        while data := receive(conn):
            self.received += data


class FakePort:
    """The serial port behind pyserial's PortManager: settings and modem lines as plain
    values, every change of DTR and RTS written to the log."""

    def __init__(self, log, on_rts, rates=None):
        self.log, self.on_rts, self.rates = log, on_rts, rates
        self._baudrate, self.bytesize, self.parity, self.stopbits = 9600, 7, "E", 2
        self.xonxoff = self.rtscts = self.break_condition = False
        self.cts, self.dsr, self.ri, self.cd = True, False, False, False
        self._rts = self._dtr = True

    @property
    def baudrate(self):
        return self._baudrate

    @baudrate.setter
    def baudrate(self, bps):
        """rates(bps): the rate the port runs when asked bps, or ValueError, as pyserial's
        ports raise for one the system refuses."""
        self._baudrate = self.rates(bps) if self.rates else bps

    @property
    def rts(self):
        return self._rts

    @rts.setter
    def rts(self, on):
        self._rts = on
        self.log.append(("rts", on))
        self.on_rts(on)

    @property
    def dtr(self):
        return self._dtr

    @dtr.setter
    def dtr(self, on):
        self._dtr = on
        self.log.append(("dtr", on))

    def reset_input_buffer(self):
        pass

    def reset_output_buffer(self):
        pass


class PyserialServer(Server):
    """The board behind pyserial's serial.rfc2217.PortManager. The board answers only while
    RTS is on, as a half-duplex target would. cts_holds: {message number: seconds}: before
    answering that message the server reports CTS off, and reports it on again after that
    long. notify=False: a server that never reports a modem state; notify="polled": one that
    reports it only when the client asks (NOTIFY-MODEMSTATE from the client), counted in
    polls. close_after: messages after which the server hangs up in the middle of a
    sub-negotiation. rates: what the port makes of a rate (FakePort); answer_rate=False: a
    server that never answers SET-BAUDRATE."""

    def __init__(self, board, cts_holds=None, notify=True, close_after=None, rates=None, answer_rate=True):
        import serial.rfc2217 as rfc2217
        self.rfc2217 = rfc2217
        self.board, self.cts_holds, self.notify = board, dict(cts_holds or {}), notify
        self.close_after, self.answer_rate = close_after, answer_rate
        self.polls = 0
        self.log = []  # ("data", byte), ("rts"/"dtr"/"cts", on), in the order the server saw them
        self.lock = threading.RLock()
        self.replies = []
        self.port_obj = FakePort(self.log, self._rts_changed, rates)
        self.timers = []
        super().__init__()

    def serve(self, conn):
        server = self

        class Connection:
            def write(self, data):
                # The client may already have gone after its last command: PortManager still
                # acknowledges it, and a loaded machine lets the reset arrive first.
                try:
                    conn.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        class Manager(self.rfc2217.PortManager):
            def _client_ok(self):
                if server.notify == "polled":
                    self._client_is_rfc2217 = True  # without the report PortManager adds
                else:
                    super()._client_ok()

            def _telnet_process_subnegotiation(self, suboption):
                if server.answer_rate or suboption[1:2] != server.rfc2217.SET_BAUDRATE:
                    super()._telnet_process_subnegotiation(suboption)

            def check_modem_lines(self, force_notification=False):
                if server.notify == "polled":
                    if force_notification:  # only a client's request forces one now
                        server.polls += 1
                        super().check_modem_lines(True)
                elif server.notify:
                    super().check_modem_lines(force_notification)

        with self.lock:
            self.conn = conn
            self.mgr = Manager(self.port_obj, Connection())
        while True:
            data = receive(conn)
            if not data:
                break
            with self.lock:
                for byte in self.mgr.filter(data):
                    if not self._data(byte[0]):
                        return hang_up(conn)
        for t in self.timers:
            t.join(DEADLINE)

    def _data(self, b):
        self.log.append(("data", b))
        replies = self.board.feed(bytes([b]))
        if not replies:
            return True
        if self.close_after is not None and self.board.messages >= self.close_after:
            self.conn.sendall(b"\xff\xfa\x2c")
            return False
        hold = self.cts_holds.pop(self.board.messages, None)
        if hold is not None:
            self._set_cts(False)
            t = threading.Timer(hold, self._set_cts, (True,))
            self.timers.append(t)
            t.start()
        self.replies += replies
        if self.port_obj.rts:
            self._answer()
        return True

    def _set_cts(self, on):
        with self.lock:
            self.port_obj.cts = on
            self.log.append(("cts", on))
            try:
                self.mgr.check_modem_lines()
            except OSError:
                pass  # the client has gone: nothing left to tell

    def _rts_changed(self, on):
        if on and self.replies:
            self._answer()

    def _answer(self):
        reply = bytes([self.replies.pop(0)])
        self.conn.sendall(b"".join(self.mgr.escape(reply)))


def data_while_cts_off(log):
    """Data bytes the server got while it was reporting CTS off."""
    off, bad = False, []
    for kind, value in log:
        if kind == "cts":
            off = not value
        elif kind == "data" and off:
            bad.append(value)
    return bad


def rts_pattern(log):
    """The log as D (a run of data bytes), R1 and R0."""
    out = []
    for kind, value in log:
        token = "D" if kind == "data" else ("R1" if value else "R0") if kind == "rts" else None
        if token and not (token == "D" and out and out[-1] == "D"):
            out.append(token)
    return out


# The accepter and the connector of each mode; 'labgrid' has those of labgrid's exporter.
SER2NET_MODES = {"rfc2217": ("telnet(rfc2217),tcp", "serialdev"), "raw": ("tcp", "serialdev"),
                 "telnet": ("telnet,tcp", "serialdev"),
                 "labgrid": ("telnet(rfc2217,mode=server),tcp", "serialdev(nouucplock=true)")}


class Ser2net:
    """ser2net exporting device, a board's pty. mode: 'rfc2217', 'raw', 'telnet' (Telnet
    without the COM port option) or 'labgrid' (RFC 2217 as labgrid's exporter configures it).
    The port is set to rate 8N1 as ser2net opens it: an RFC 2217 client sets its own."""

    def __init__(self, device, mode="rfc2217", rate=9600):
        self.dir = tempfile.TemporaryDirectory(prefix="kestrow-ser2net-")
        probe = closed_port()
        self.port = probe.getsockname()[1]
        probe.close()
        accepter, connector = SER2NET_MODES[mode]
        config = os.path.join(self.dir.name, "ser2net.yaml")
        with open(config, "w") as f:
            f.write(f"connection: &board\n"
                    f"  accepter: {accepter},127.0.0.1,{self.port}\n"
                    f"  connector: {connector},{device},{rate}n81,local\n"
                    f"  options:\n"
                    f"    chardelay: false\n"
                    f"    mdns: false\n")
        self.proc = subprocess.Popen(
            ["ser2net", "-n", "-u", "-c", config, "-P", os.path.join(self.dir.name, "pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(self._listening, "ser2net listening")

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError("ser2net ended: " + self.proc.stderr.read().decode())
        want = f"0100007F:{self.port:04X}"
        with open("/proc/net/tcp") as f:
            return any(line.split()[1] == want and line.split()[3] == "0A" for line in f.readlines()[1:])

    def close(self):
        self.proc.terminate()
        self.proc.wait(DEADLINE)
        self.proc.stderr.close()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
