"""A target board for the DOS tests, written from the download protocol.

It stays beside kestrow-target --nullmodem (board/tests/nullmodem_dos_test.py runs that one
against KESTROW.COM) because these tests drive DOSBox through it: a line state in the same
write as an answer, so that DOSBox acts on it at a moment that does not hang on the machine's
load; a key pressed in the DOS session by raising DSR for KEYTSR; any reply byte; and the same
script for the Linux build, whose wire bytes must be the DOS build's.

It talks over DOSBox's nullmodem link, which carries the modem lines in band, or over a pty for
the Linux build, which has none. It answers a message only when the whole message is in and,
where RTS can be seen, once RTS has risen for it. It logs every byte and line change it sees
or makes, with the time.
"""
import os
import select
import time
from dataclasses import dataclass, field, replace

ESC = 0xFF
RTS, DTR = 0x01, 0x02  # in a line state from DOSBox
CTS, DSR = 0x01, 0x02  # in a line state to DOSBox
BLOCK_LEN = 128
BLOCK_OK = 0x01
DONE = 0x7E
HEADER_LEN = (3, 4, 4)  # start ID, load address, file size


@dataclass
class Script:
    """What the board does beyond accepting everything. Messages count from 0, resends too.
    Whatever goes with an answer goes in the same write, so that DOSBox, which takes a line
    state only once the host has read the byte before it, acts on it at a moment that does
    not hang on how busy the machine is."""
    headers: tuple = (1, 1, 1)  # replies to the start ID, the load address and the file size
    refusals: dict = field(default_factory=dict)  # block -> replies before it is accepted
    done: int = DONE  # the completion byte
    hold_start: float = 0.0  # CTS off for this long from the start
    hold_after: tuple = None  # (message, seconds): CTS off with its answer, for that long
    hold_mid: tuple = None  # (block, byte, seconds): CTS off as that byte of the block comes in
    key_wait: int = None  # a key is pressed instead of answering this message
    key_before: int = None  # a key is pressed just before this message's answer goes out
    key_cts: int = None  # CTS off for good with this message's answer, then a key is pressed
    shrink: tuple = None  # (message, file, length): the data file cut short before the answer
    silent: int = None  # from this message on, nothing is answered


@dataclass
class Event:
    t: float
    kind: str  # rx: a byte from the host; lines: its line state; read: the next come in
               # one read; tx: a reply; cts: CTS set; key: a key pressed
    value: int = 0
    why: str = ''  # for CTS off: 'start', 'answer' (in the same write) or 'byte' (one came in)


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
    def __init__(self, link, script, root=None):
        self.link = link
        self.script = replace(script)  # a copy: what has happened is struck off it
        self.root = root  # where the host's files are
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
            self.hold(self.script.hold_start, 'start')
        elif self.link.has_lines:
            self.set_lines()  # DOSBox reads CTS off until the board first says otherwise

    def take(self, events):
        if events is None:
            return False
        self.note('read', len(events))
        for kind, value in events:
            self.note(kind, value)
            if kind == 'lines':
                self.on_lines(value)
            else:
                self.on_byte(value)
            self.answer()
        return True

    def note(self, kind, value=0, why=''):
        self.log.append(Event(time.monotonic() - self.t0, kind, value, why))

    # -- lines --

    def set_lines(self, data=b''):
        self.link.send(data, (CTS if self.cts else 0) | (DSR if self.dsr else 0))

    def hold(self, seconds, why, data=b''):
        self.set_cts(False, why, data)
        self.timer = (time.monotonic() + seconds, lambda: self.set_cts(True))

    def set_cts(self, on, why='', data=b''):
        self.cts = on
        self.note('cts', int(on), why)
        self.set_lines(data)

    def press_key(self):
        self.note('key')
        self.quiet = True
        if self.link.has_lines:
            self.dsr = True  # KEYTSR in the DOS session types the key
            self.set_lines()
        else:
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
        mid = self.script.hold_mid
        at = (len(self.image) // BLOCK_LEN, len(self.message) - 1)
        if mid and self.in_blocks() and mid[:2] == at:
            self.hold(mid[2], 'byte')
            self.script.hold_mid = None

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
            if n == self.script.silent:
                self.quiet = True
                return
            self.act(n)

    def act(self, n):
        s = self.script
        if s.shrink and s.shrink[0] == n:
            os.truncate(os.path.join(self.root, s.shrink[1]), s.shrink[2])
        reply = self.reply(bytes(self.message))
        self.message.clear()
        if n == s.key_before:
            # Ahead of the reply: KEYTSR W types only when the program writes to DOS, as it
            # does next after reading the reply, never during the wait.
            self.press_key()
        self.note('tx', reply)
        if n == s.key_cts:
            self.set_cts(False, 'answer', bytes([reply]))
            self.press_key()
        elif s.hold_after and s.hold_after[0] == n:
            self.hold(s.hold_after[1], 'answer', bytes([reply]))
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
            self.errors.append(f'block {block}: checksum {msg[1]:#04x} for bytes summing to '
                               f'{sum(data) & 0xFF:#04x}')
            return 0
        if self.refusals.get(block):
            return self.refusals[block].pop(0)
        self.image += data
        return BLOCK_OK

    # -- what the log shows --

    def received(self):
        return bytes(e.value for e in self.log if e.kind == 'rx')
