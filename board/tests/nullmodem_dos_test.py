#!/usr/bin/env python3
"""KESTROW.COM in DOSBox against kestrow-target --nullmodem, judged from the board's log.

    nullmodem_dos_test.py --list
    nullmodem_dos_test.py --dos-dir DIR --target PATH CASE

DOSBox is run as platform/dos/tests/session.py runs it for the tests' own board; here COM1
connects to kestrow-target instead.
"""
import os
import re
import select
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'platform', 'dos',
                                'tests'))
import session  # noqa: E402
from dos_test import EARLY_MAX, aborted, sample, transcript  # noqa: E402

HEADERS = 3 + 4 + 4
TIMED_OUT = 'Timed out: no answer from the board in 1 s'
HOLD_MS = 300  # CTS off for this long: a host that ignored it would send 1700 bytes meanwhile
# A hold from the start counts from DOSBox's connection, made as DOSBox starts: it must
# outlast DOSBox's start and KESTROW.COM's, about 0.7 s on an idle machine.
START_HOLD_MS = 3000
DOCUMENTED_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'docs', 'dosbox.conf')


class Target:
    """kestrow-target --nullmodem 0 --once, as the peer session.dosbox connects COM1 to."""

    def __init__(self, binary, args, tmp):
        self.log_path = os.path.join(tmp, 'board.log')
        self.image_path = os.path.join(tmp, 'image.bin')
        # Unpaced: DOSBox's UART sets the pace.
        self.proc = subprocess.Popen([binary, '--nullmodem', '0', '--once', '--baud', '0', '--log', self.log_path,
                                      '--image', self.image_path] + args,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], session.DEADLINE)
        first = self.proc.stdout.readline().decode() if ready else ''
        if not first.startswith('listening on 127.0.0.1:'):
            self.stop()
            raise RuntimeError(f'kestrow-target said {first!r}: {self.proc.stderr.read().decode()}')
        self.port = int(first.rsplit(':', 1)[1])

    def serve(self, proc, drive, end):
        return None  # the board serves on its own; its log tells the rest

    def close(self):
        pass

    def stop(self):
        self.proc.kill()
        self.proc.wait()

    def finish(self):
        """The board's exit status and summary lines, once DOSBox has gone."""
        try:
            out, err = self.proc.communicate(timeout=session.DEADLINE)
        except subprocess.TimeoutExpired:
            self.stop()
            raise session.Hang('kestrow-target never ended')
        assert not err, f'kestrow-target wrote to standard error: {err!r}'
        return self.proc.returncode, out.decode().splitlines()


@dataclass
class Record:
    t: float
    kind: str
    text: str
    bytes: bytes  # rx, tx, noise

    def is_line(self, event):
        return self.kind == 'line' and self.text == event


class Log:
    """kestrow-target's --log, read back."""

    def __init__(self, records):
        self.records = records

    @staticmethod
    def read(path):
        records = []
        with open(path) as f:
            for line in f:
                t, kind, text = (line.rstrip('\n').split(' ', 2) + [''])[:3]
                hexed = kind in ('rx', 'tx', 'noise')
                records.append(Record(float(t), kind, text, bytes.fromhex(text) if hexed else b''))
        return Log(records)

    def find(self, kind, text):
        return [r for r in self.records if r.kind == kind and r.text == text]

    def cts_holds(self):
        """(off, on): the indexes of each 'cts off' record and of the 'cts on' after it."""
        holds, off = [], None
        for i, r in enumerate(self.records):
            if r.is_line('cts off'):
                off = i
            elif r.is_line('cts on') and off is not None:
                holds.append((off, i))
                off = None
        return holds + ([(off, len(self.records))] if off is not None else [])

    def sent_by_host(self):
        """The bytes received, each damaged one put back as the host sent it."""
        sent, undo = bytearray(), None
        for r in self.records:
            if r.kind == 'noise':
                undo = r.bytes[0]
            elif r.kind == 'rx':
                for b in r.bytes:
                    sent.append(b if undo is None else undo)
                    undo = None
        return bytes(sent)


def frames(log, size):
    """(block, frame, answer) for every block frame the host sent, resends too."""
    stream, answers = log.sent_by_host()[HEADERS:], [r.bytes[0] for r in log.records if r.kind == 'tx'][3:]
    out, at, block = [], 0, 0
    for answer in answers:
        if block * 128 >= size:
            break
        frame = stream[at:at + 2 + stream[at]]
        out.append((block, frame, answer))
        at += len(frame)
        block += answer == 1
    return out


@dataclass
class Run:
    dos: session.Outcome
    status: int  # the board's
    summaries: list
    log: Log
    image: bytes


@dataclass
class Case:
    board: list  # kestrow-target's options
    size: int
    lines: list  # the transcript
    status: int  # ERRORLEVEL, and the board's own status unless board_status says
    checks: tuple = ()
    env: dict = None  # SET in the DOS session
    board_status: int = None
    waits_unanswered: int = 0  # by a board that stops answering
    data: bytes = field(init=False)

    def __post_init__(self):
        self.data = sample(self.size)[:self.size]  # sample() makes at least 16


def run(case, opts, conf=None):
    with tempfile.TemporaryDirectory(prefix='kestrow-nullmodem-') as tmp:
        target = Target(opts.target, case.board, tmp)
        try:
            dos = session.dosbox(opts.dos_dir, None, ['IMG.BIN', '100'], {'IMG.BIN': case.data}, peer=target,
                                 conf=conf, env=case.env)
        except BaseException:
            target.stop()
            raise
        status, summaries = target.finish()
        with open(target.image_path, 'rb') as f:
            image = f.read()
        return Run(dos, status, summaries, Log.read(target.log_path), image)


# -- what every run must show --

def dtr_never(log):
    assert not log.find('line', 'dtr up'), 'DTR raised'


def rts_only_while_waiting(log, unanswered=0):
    """RTS rises once for every answer, with at most the last few bytes of the message still
    to come (DOSBox passes the rise on while the UART sends them), and falls after the
    answer, before the next message; and once more for each wait no answer ended."""
    rts = answered = False
    early = rises = answers = 0
    for r in log.records:
        if r.is_line('rts up'):
            rts, answered, early, rises = True, False, 0, rises + 1
        elif r.is_line('rts down'):
            assert answered or unanswered, f'{r.t:.4f}: RTS fell before the answer'
            rts = False
        elif r.kind == 'rx' and rts:
            assert not answered, f'{r.t:.4f}: a byte came after the answer, with RTS still up'
            early += len(r.bytes)
            assert early <= EARLY_MAX, f'{r.t:.4f}: RTS rose {early} bytes before the message ended'
        elif r.kind == 'tx':
            assert rts and not answered, f'{r.t:.4f}: an answer without a wait of its own'
            answered, answers = True, answers + 1
    assert rises == answers + unanswered, f'RTS rose {rises} times for {answers} answers'


def cts_obeyed(log):
    """No byte while CTS is off, when it went off before the host sent anything. When it went
    off as a byte came in, DOSBox may have run ahead of the board by any number of bytes on a
    busy machine, but the message must stop short of its end."""
    for off, on in log.cts_holds():
        during = log.records[off:on]
        sent = sum(len(r.bytes) for r in during if r.kind == 'rx')
        if not any(r.kind == 'rx' for r in log.records[:off]):
            assert sent == 0, f'{sent} bytes arrived while CTS was off from the start'
        assert not any(r.kind == 'board' and ' accepted' in r.text for r in during), \
            'a whole message arrived while CTS was off'


# -- checks of one case --

def identical_image(case, run_):
    assert run_.image == case.data, f'image of {len(run_.image)} bytes, file of {len(case.data)}'


def resends_identical(case, run_):
    sent = frames(run_.log, case.size)
    first = {}
    for block, frame, _ in sent:
        assert first.setdefault(block, frame) == frame, f'block {block} resent with other bytes'
    assert len(sent) > len(first), 'nothing was resent'


def held_from_the_start(case, run_):
    holds = run_.log.cts_holds()
    assert holds, 'CTS was never held'
    off, on = holds[0]
    assert run_.log.records[off - 1].is_line('host open'), 'CTS was not off from the connection on'
    assert any(r.kind == 'rx' for r in run_.log.records[on:]), 'nothing came after CTS was on again'


def held_mid_block(case, run_):
    holds = run_.log.cts_holds()
    assert len(holds) == 1, f'{len(holds)} holds'
    off, on = holds[0]
    before = sum(len(r.bytes) for r in run_.log.records[:off] if r.kind == 'rx')
    assert HEADERS + 130 < before < HEADERS + 2 * 130, f'CTS went off after {before} bytes, not in block 1'


CASES = {
    'download': Case([], 1300, transcript(1300, 0x100), 0, (identical_image,)),
    'empty': Case([], 0, transcript(0, 0x100), 0, (identical_image,)),
    'resends': Case(['--nak', '0,3,10', '--noise', '0.004', '--seed', '3'], 1300, transcript(1300, 0x100), 0,
                    (identical_image, resends_identical)),
    'refusals': Case(['--refuse', 'id,address,size', '--nak', '2'], 1300,
                     transcript(1300, 0x100, ('start', 'address', 'size'), end='Download failed'), 1,
                     (identical_image, resends_identical)),
    'failed': Case(['--fail'], 300, transcript(300, 0x100, end='Download failed'), 1, (identical_image,)),
    'cts-start': Case(['--cts-hold', str(START_HOLD_MS)], 300, transcript(300, 0x100), 0,
                      (identical_image, held_from_the_start)),
    # 4 bytes into block 1: its length, its checksum and two data bytes are in.
    'cts-mid': Case(['--cts-hold', f'{HOLD_MS}@{HEADERS + 130 + 4}'], 384, transcript(384, 0x100), 0,
                    (identical_image, held_mid_block)),
    # KESTROW_TIMEOUT ends the wait for a board that says nothing, or stops after block 0.
    'silent': Case(['--silent'], 300, aborted(300, 0x100, 'Send start ID...', TIMED_OUT), 5,
                   env={'KESTROW_TIMEOUT': '1'}, board_status=1, waits_unanswered=1),
    'stall': Case(['--stall', '1'], 300, aborted(300, 0x100, 'Send packet data...', TIMED_OUT), 5,
                  env={'KESTROW_TIMEOUT': '1'}, board_status=1, waits_unanswered=1),
}


def check_case(case, opts, conf=None):
    r = run(case, opts, conf)
    assert r.dos.transcript.splitlines() == case.lines, f'DOS transcript:\n{r.dos.transcript}'
    assert r.dos.status == case.status, f'ERRORLEVEL {r.dos.status}, not {case.status}'
    board_status = case.status if case.board_status is None else case.board_status
    assert r.status == board_status, f'kestrow-target ended with {r.status}, not {board_status}'
    assert len(r.summaries) == 1, r.summaries
    result = 'result=complete' if case.status == 0 else 'result=failed'
    head = 'address=none size=none ' if case.board == ['--silent'] else f'address=0x100 size={case.size} '
    assert head in r.summaries[0] and result in r.summaries[0], r.summaries[0]
    dtr_never(r.log)
    rts_only_while_waiting(r.log, case.waits_unanswered)
    cts_obeyed(r.log)
    for check in case.checks:
        check(case, r)


def check_documented_conf(opts):
    """docs/dosbox.conf, as a user runs it by hand (its port made the board's), for a download."""
    with open(DOCUMENTED_CONF) as f:
        text = f.read()
    setting = re.compile(r'^serial1=nullmodem server:127\.0\.0\.1 port:\d+ txdelay:0$', re.M)
    assert len(setting.findall(text)) == 1, f'{DOCUMENTED_CONF}: no single serial1=nullmodem setting'
    check_case(CASES['download'], opts, lambda port: setting.sub(
        f'serial1=nullmodem server:127.0.0.1 port:{port} txdelay:0', text))


if __name__ == '__main__':
    sys.exit(session.main(CASES, check_case, ('dos_dir', 'target'), {'documented-conf': check_documented_conf}))
