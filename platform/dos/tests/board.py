"""A target board for the DOS tests, written from the download protocol.

It talks over DOSBox's nullmodem link, which carries the modem lines in band, or over a pty for
the Linux build, which has none. It answers a message only when the whole message is in and,
where RTS can be seen, once RTS has risen for it. It logs every byte and line change it sees
or makes, with the time.
"""
import os
import select
import time
from dataclasses import dataclass, field

ESC = 0xFF
RTS, DTR = 0x01, 0x02  # in a line state from DOSBox
CTS, DSR = 0x01, 0x02  # in a line state to DOSBox
BLOCK_LEN = 128
BLOCK_OK = 0x01
DONE = 0x7E
HEADER_LEN = (3, 4, 4)  # start ID, load address, file size


@dataclass
class Script:
    """What the board does beyond accepting everything. Messages count from 0, resends too."""
    headers: tuple = (1, 1, 1)  # replies to the start ID, the load address and the file size
    refusals: dict = field(default_factory=dict)  # block -> replies before it is accepted
    done: int = DONE  # the completion byte
    hold_start: float = 0.0  # CTS off for this long from the start
    hold_mid: tuple = None  # (block, byte of its message, seconds): CTS off there for a while
    key_wait: int = None  # a key is pressed instead of answering this message
    key_after: int = None  # a key is pressed right after this message is answered
    key_cts: tuple = None  # (block, byte of its message): CTS off for good, and a key pressed


@dataclass
class Event:
    t: float
    kind: str  # rx: a byte from the host; lines: its line state; tx: a reply; cts; key
    value: int = 0


class NullModem:
    """DOSBox's COM1 over TCP: a data byte FF travels as FF FF, and FF xx is a line state."""
    has_lines = True

    def __init__(self, sock):
        self.sock = sock
        self.escaped = False

    def fileno(self):
        return self.sock.fileno()

    def receive(self):
        """The events of one read in their order, or None when DOSBox has gone."""
        try:
            data = self.sock.recv(65536)
        except ConnectionError:
            return None
        if not data:
            return None
        events = []
        for b in data:
            if self.escaped:
                self.escaped = False
                events.append(('rx', b) if b == ESC else ('lines', b))
            elif b == ESC:
                self.escaped = True
            else:
                events.append(('rx', b))
        return events

    def send(self, data, lines=None):
        # A line state goes in the same write as its FF, or DOSBox may take the FF for data.
        out = bytes(data).replace(b'\xff', b'\xff\xff')
        if lines is not None:
            out += bytes([ESC, lines])
        self.sock.sendall(out)


class PtyLink:
    """The Linux build's line. A pty has no modem lines: CTS reads on and RTS cannot be seen,
    but that build sends each message whole, so a whole message means the host now waits.
    A key is a byte on the program's standard input, a pipe."""
    has_lines = False

    def __init__(self, master, keys):
        self.master, self.keys = master, keys
        os.set_blocking(master, False)

    def fileno(self):
        return self.master

    def receive(self):
        try:
            return [('rx', b) for b in os.read(self.master, 65536)]
        except BlockingIOError:
            return []
        except OSError:
            return None

    def send(self, data, lines=None):
        if lines is not None:
            raise ValueError('a pty has no modem lines')
        os.write(self.master, bytes(data))

    def press_key(self):
        os.write(self.keys, b'k')


class Board:
    def __init__(self, link, script):
        self.link, self.script = link, script
        self.t0 = time.monotonic()
        self.log = []
        self.errors = []
        self.cts, self.dsr = True, False
        self.rts = self.risen = False
        self.message = bytearray()
        self.headers = []  # the three header messages as received
        self.blocks = []  # (block, message) for every block message, resends too
        self.image = bytearray()
        self.size = None
        self.answered = 0
        self.quiet = False  # a key was pressed: the host is leaving, nothing more is answered
        self.refusals = {b: list(r) for b, r in script.refusals.items()}
        self.timer = None  # (when, what)

    # -- the run --

    def serve(self, deadline, ends=None):
        """Runs until the link closes or `ends` (a pidfd) is readable; False at the deadline."""
        self.start()
        watch = [self.link] + ([ends] if ends is not None else [])
        while True:
            now = time.monotonic()
            if now >= deadline:
                return False
            wait = deadline - now
            if self.timer:
                wait = max(0.0, min(wait, self.timer[0] - now))
            ready, _, _ = select.select(watch, [], [], wait)
            if self.timer and time.monotonic() >= self.timer[0]:
                what, self.timer = self.timer[1], None
                what()
            if self.link in ready and not self.take(self.link.receive()):
                return True
            if ends in ready:
                events = self.link.receive()
                while events:  # the program is gone: what it sent is all there to read
                    self.take(events)
                    events = self.link.receive()
                return True

    def start(self):
        if self.script.hold_start:
            self.hold(self.script.hold_start)
        elif self.link.has_lines:
            self.set_lines()  # DOSBox reads CTS off until the board first says otherwise

    def take(self, events):
        if events is None:
            return False
        for kind, value in events:
            self.note(kind, value)
            if kind == 'lines':
                self.on_lines(value)
            else:
                self.on_byte(value)
            self.answer()
        return True

    def note(self, kind, value=0):
        self.log.append(Event(time.monotonic() - self.t0, kind, value))

    # -- lines --

    def set_lines(self, data=b''):
        self.link.send(data, (CTS if self.cts else 0) | (DSR if self.dsr else 0))

    def set_cts(self, on):
        self.cts = on
        self.note('cts', int(on))
        self.set_lines()

    def hold(self, seconds):
        self.set_cts(False)
        self.timer = (time.monotonic() + seconds, lambda: self.set_cts(True))

    def press_key(self, data=b''):
        self.note('key')
        self.quiet = True
        if self.link.has_lines:
            self.dsr = True  # KEYTSR in the DOS session types the key
            self.set_lines(data)
        else:
            self.link.send(data)
            self.link.press_key()

    def on_lines(self, value):
        # Edges, not levels: a fall and a rise can come in one read.
        rts = bool(value & RTS)
        if rts and not self.rts:
            self.risen = True
        self.rts = rts

    # -- messages --

    def on_byte(self, b):
        if self.quiet:
            return
        if self.whole():
            self.errors.append(f'byte {b:#04x} after a whole message, before its answer')
        self.message.append(b)
        if self.in_blocks() and not self.whole_image():
            self.at_block_byte(len(self.image) // BLOCK_LEN, len(self.message) - 1)

    def at_block_byte(self, block, byte):
        s = self.script
        if s.hold_mid and s.hold_mid[:2] == (block, byte):
            self.hold(s.hold_mid[2])
            s.hold_mid = None
        if s.key_cts == (block, byte):
            self.set_cts(False)
            self.press_key()

    def in_blocks(self):
        return len(self.headers) == 3

    def whole_image(self):
        return self.size is not None and len(self.image) >= self.size

    def due(self):
        """The length of the message now due: None until a block's length byte is in, and 0
        for the completion byte, for which the host sends nothing."""
        if not self.in_blocks():
            return HEADER_LEN[len(self.headers)]
        if self.whole_image():
            return 0
        return self.message[0] + 2 if self.message else None

    def whole(self):
        due = self.due()
        return due is not None and len(self.message) >= due

    def answer(self):
        # Without modem lines a whole message is the host's turn; the completion byte then
        # follows the last block's reply at once, and waits in the UART for the host.
        while not self.quiet and self.whole() and (self.risen or not self.link.has_lines):
            self.risen = False
            n, self.answered = self.answered, self.answered + 1
            if n == self.script.key_wait:
                self.press_key()
                return
            reply = self.reply(bytes(self.message))
            self.message.clear()
            self.note('tx', reply)
            if n == self.script.key_after:
                self.press_key(bytes([reply]))
            else:
                self.link.send(bytes([reply]))

    def reply(self, msg):
        if not self.in_blocks():
            self.headers.append(msg)
            if len(self.headers) == 3:
                self.size = int.from_bytes(msg, 'big')
            return self.script.headers[len(self.headers) - 1]
        if self.whole_image():
            self.quiet = True  # the download is over
            return self.script.done
        return self.block_reply(msg)

    def block_reply(self, msg):
        block = len(self.image) // BLOCK_LEN
        self.blocks.append((block, msg))
        length, data = msg[0], msg[2:]
        if length > BLOCK_LEN or length > self.size - len(self.image):
            self.errors.append(f'block {block}: length {length}')
        if sum(data) & 0xFF != msg[1]:
            self.errors.append(f'block {block}: checksum {msg[1]:#04x}, bytes sum to {sum(data) & 0xFF:#04x}')
            return 0
        if self.refusals.get(block):
            return self.refusals[block].pop(0)
        self.image += data
        return BLOCK_OK

    # -- what the log shows --

    def received(self):
        return bytes(e.value for e in self.log if e.kind == 'rx')
