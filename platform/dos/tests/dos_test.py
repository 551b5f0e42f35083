#!/usr/bin/env python3
"""KESTROW.COM in DOSBox against the tests' board, each case beside the Linux build.

    dos_test.py --list
    dos_test.py --dos-dir DIR --kestrow PATH --rttest PATH CASE
"""
import random
import sys
from dataclasses import dataclass, field

import session
from board import BLOCK_LEN, DTR, RTS, Script

EARLY_MAX = 2  # bytes that may follow a rise of RTS: THR and the shift register still held them
IN_FLIGHT = 2  # bytes that may still come once CTS is off: THR and the shift register had them


def sample(n):
    """n bytes with the awkward ones in: FF, which the link escapes, and a block summing to FF."""
    data = bytearray(random.Random(n).randbytes(n))
    data[:16] = b'\xff' * 16
    if n >= 2 * BLOCK_LEN:
        data[BLOCK_LEN:2 * BLOCK_LEN] = b'\xff' + bytes(BLOCK_LEN - 1)
    return bytes(data)


def transcript(size, address, refused=(), end='complete!'):
    said = {'start': 'conect error!', 'address': 'Can not send load address!',
            'size': 'Can not send file size!'}
    lines = [f'file size = {size} load address = {address:#x}']
    for phase, text in (('start', 'Send start ID...'), ('address', 'Send load address...'),
                        ('size', 'Send file size...')):
        lines += [text] + ([said[phase]] if phase in refused else [])
    return lines + ['Send packet data...', 'Data transfer finished.', end]


def aborted(size, address, after, message):
    """The transcript of a download abandoned after the line `after`."""
    lines = transcript(size, address)
    return lines[:lines.index(after) + 1] + [message]


@dataclass
class Case:
    args: list
    lines: list  # the transcript
    status: int
    files: dict = field(default_factory=dict)
    script: Script = field(default_factory=Script)
    keys: str = None  # KEYTSR's mode, where a key is pressed
    key_left: str = 'key 256B'  # what KEYCHK finds in the BIOS keyboard buffer afterwards
    linux: bool = True  # whether the Linux build can run the same case
    divisor: int = 2  # latched in COM1's UART afterwards (115200 over the rate); None: not looked at
    checks: tuple = ()
    env: dict = None  # SET in the DOS session, in the environment on Linux


# -- checks on the DOS run, beyond the transcript and the status --

def image_arrives(case, dos):
    sent = case.files[next(a for a in case.args if a in case.files)]
    assert dos.board.image == sent, f'image of {len(dos.board.image)} bytes, file of {len(sent)}'


def resends_identical(case, dos):
    first = {}
    for block, msg in dos.board.blocks:
        assert first.setdefault(block, msg) == msg, f'block {block} resent with other bytes'
    assert len(dos.board.blocks) > len(first), 'nothing was resent'


def whole_blocks_of_what_is_left(case, dos):
    left = case.files[case.args[0]][:case.script.shrink[2]]
    whole = len(left) // BLOCK_LEN * BLOCK_LEN
    assert dos.board.image == left[:whole], f'{len(dos.board.image)} bytes arrived, not {whole}'


def port_untouched(case, dos):
    assert dos.board.received() == b'', 'bytes on the line'
    assert not any(e.value & RTS for e in dos.board.log if e.kind == 'lines'), 'RTS raised'


def rts_stays_up(case, dos):
    lines = [e.value for e in dos.board.log if e.kind == 'lines']
    assert lines and lines[-1] & RTS, 'the abort in RSgetch dropped RTS'


def stops_before_data(case, dos):
    headers = 3 + 4 + 4
    block0 = dos.board.received()[headers:]
    assert len(block0) == 2, f'{len(block0)} bytes of block 0 went out: {block0.hex()}'


def dtr_never(board):
    assert not any(e.value & DTR for e in board.log if e.kind == 'lines'), 'DTR raised'


def rts_only_while_waiting(board):
    """RTS rises once for every answer the host waits for, with at most the last few bytes of
    the message still to come (DOSBox passes the rise on while the UART sends them), and falls
    after the answer, before the next message."""
    rts = answered = False
    early = rises = 0
    for e in board.log:
        if e.kind == 'lines':
            up = bool(e.value & RTS)
            if up and not rts:
                rises, early, answered = rises + 1, 0, False
            assert up or not rts or answered, f'{e.t:.4f}: RTS fell before the answer'
            rts = up
        elif e.kind == 'rx' and rts:
            assert not answered, f'{e.t:.4f}: a byte came after the answer, with RTS still up'
            early += 1
            assert early <= EARLY_MAX, f'{e.t:.4f}: RTS rose {early} bytes before the message ended'
        elif e.kind == 'tx':
            answered = True
    # A wait that a key or a time-out ended had no answer.
    waits = sum(e.kind == 'tx' for e in board.log) + (board.script.key_wait is not None) + \
        (board.script.silent is not None)
    assert rises == waits, f'RTS rose {rises} times for {waits} answers'


def cts_obeyed(board):
    """No byte while CTS is off: none when it went off before the host sent anything, and
    none but those in THR and the shift register when it went off with an answer. When it
    went off as a byte came in, DOSBox may have run ahead of the board by any number of bytes
    on a busy machine, but the message must stop short of its end."""
    off, late, seen, allowed = False, False, 0, 0
    for e in board.log:
        if e.kind == 'cts':
            off, late, seen = not e.value, False, 0
            allowed = {'start': 0, 'answer': IN_FLIGHT, 'byte': BLOCK_LEN}.get(e.why)
        elif e.kind == 'read':
            late = off
        elif e.kind == 'rx' and late:
            seen += 1
            assert seen <= allowed, f'{e.t:.4f}: byte {seen} arrived with CTS off'


def stops_mid_block(case, dos):
    log = dos.board.log
    off = next(i for i, e in enumerate(log) if e.kind == 'cts' and e.why == 'byte')
    on = next(i for i, e in enumerate(log) if e.kind == 'cts' and e.value and i > off)
    begun = max(i for i, e in enumerate(log[:off]) if e.kind == 'tx')
    sent = sum(e.kind == 'rx' for e in log[begun:on])
    assert sent < BLOCK_LEN + 2, f'all {sent} bytes of the block went out while CTS was off'


# -- the cases --

IMG = sample(1300)  # ten full blocks and a short one, over three of the runtime's buffers
SMALL = sample(200)  # messages: 0 start ID, 1 load address, 2 file size, 3 and 4 blocks, 5 end
HOLD = 0.3  # seconds with CTS off; the host would send 1700 bytes meanwhile


def small(lines, status, script, **more):
    return Case(['IMG.BIN', '100'], lines, status, {'IMG.BIN': SMALL}, script, **more)


def small_aborted(after, message, script, keys, **more):
    return small(aborted(200, 0x100, after, message), 3, script, keys=keys, **more)


def failure(args, line, files=None, status=2, **more):
    return Case(args, [line], status, files or {}, checks=(port_untouched,), divisor=None, **more)


def at_rate(divisor, args=('IMG.BIN', '100'), env=None):
    """The download at another rate than 57600, by -b or KESTROW_BAUD."""
    return Case(list(args), transcript(1300, 0x100), 0, {'IMG.BIN': IMG}, divisor=divisor,
                checks=(image_arrives,), env=env)


def bad_rate(rate, args=('IMG.BIN', '100'), env=None):
    """A rate that no divisor of 115200 gives: refused before the port is touched."""
    return failure(list(args), f'Can not open port COM1: no 8250 divisor gives {rate} bit/s',
                   {'IMG.BIN': SMALL}, status=4, linux=False, env=env)


def timed_out(after, message, script, **more):
    """KESTROW_TIMEOUT=1: the run ends on a stall after the line `after`."""
    return small(aborted(200, 0x100, after, f'Timed out: {message} 1 s'), 5, script,
                 env={'KESTROW_TIMEOUT': '1'}, **more)


CASES = {
    'download': Case(['IMG.BIN', 'FF00FF'], transcript(1300, 0xFF00FF), 0, {'IMG.BIN': IMG},
                     checks=(image_arrives,)),
    'empty': Case(['EMPTY.BIN', '0x1000'], transcript(0, 0x1000), 0, {'EMPTY.BIN': b''}),
    'refusals': Case(['IMG.BIN', '10000h'],
                     transcript(1300, 0x10000, ('start', 'address', 'size')), 0, {'IMG.BIN': IMG},
                     Script(headers=(0, 0, 0), refusals={0: [0x00], 3: [0x02, 0xFF], 4: [0x80]}),
                     checks=(image_arrives, resends_identical)),
    'failed': small(transcript(200, 0x100, end='Download failed'), 1, Script(done=0xFF),
                    checks=(image_arrives,)),
    'shrinks': Case(['IMG.BIN', '100'],
                    aborted(8000, 0x100, 'Send packet data...', 'Can not read IMG.BIN'), 4,
                    {'IMG.BIN': sample(8000)}, Script(shrink=(2, 'IMG.BIN', 1000)),
                    checks=(whole_blocks_of_what_is_left,)),
    'cts-start': small(transcript(200, 0x100), 0, Script(hold_start=HOLD), linux=False,
                       checks=(image_arrives,)),
    'cts-between': small(transcript(200, 0x100), 0, Script(hold_after=(3, HOLD)), linux=False,
                         checks=(image_arrives,)),
    'cts-mid': Case(['IMG.BIN', '100'], transcript(384, 0x100), 0, {'IMG.BIN': sample(384)},
                    Script(hold_mid=(1, 2, HOLD)), linux=False,
                    checks=(image_arrives, stops_mid_block)),
    'key-address': small_aborted('Send load address...', 'exit:RSgetch()', Script(key_wait=1), 'T',
                                 checks=(rts_stays_up,)),
    'key-done': small_aborted('Data transfer finished.', 'exit:RSgetch()', Script(key_wait=5), 'T',
                              checks=(rts_stays_up,)),
    'key-cts': small_aborted('Send packet data...', 'exit:RSputch()', Script(key_cts=3), 'T',
                             linux=False),
    'key-packet': small_aborted('Send packet data...', 'exit:PacketWrite()', Script(key_before=2),
                                'W', linux=False, checks=(stops_before_data,)),
    'ctrl-c': small_aborted('Send start ID...', 'exit:RSgetch()', Script(key_wait=0), 'C',
                            key_left='no key', linux=False),
    'timeout-start': timed_out('Send start ID...', 'no answer from the board in', Script(silent=0)),
    'timeout-done': timed_out('Data transfer finished.', 'no answer from the board in', Script(silent=5)),
    'timeout-cts': timed_out('Send packet data...', 'clear-to-send off for', Script(hold_after=(2, 60)),
                             linux=False),
    # Far longer than the limit, in waits of about 23 ms each.
    'timeout-long': Case(['IMG.BIN', '100'], transcript(16000, 0x100), 0, {'IMG.BIN': sample(16000)},
                         env={'KESTROW_TIMEOUT': '1'}, checks=(image_arrives,)),
    'timeout-bad': failure(['IMG.BIN', '100'], 'KESTROW_TIMEOUT must be seconds above 0 and up to 1000000, '
                           "such as 10 or 2.5, not '1e3'", {'IMG.BIN': SMALL}, env={'KESTROW_TIMEOUT': '1e3'}),
    # Longer than the 127 characters kept: refused, not read cut short as 1 s.
    'timeout-too-long': failure(['IMG.BIN', '100'], 'KESTROW_TIMEOUT must be seconds above 0 and up to 1000000, '
                                "such as 10 or 2.5, not '1." + '0' * 122 + "...'", {'IMG.BIN': SMALL},
                                env={'KESTROW_TIMEOUT': '1.' + '0' * 140 + 'x'}, linux=False),
    'dash-file': Case(['--', '-IMG.BIN', '100'], transcript(200, 0x100), 0, {'-IMG.BIN': SMALL},
                      checks=(lambda case, dos: image_arrives(Case(case.args[1:], [], 0, case.files), dos),)),
    # A name of DOS's odd characters and an address that make the longest tail taken, 125.
    'odd-arguments': Case(['$A~{1}!.B#N', '0' * 109 + '100'], transcript(200, 0x100), 0, {'$A~{1}!.B#N': SMALL},
                          checks=(image_arrives,)),
    # DOS cuts the tail to 126 characters: the address would be 0x0, not 0x100.
    'tail-cut': failure(['IMG.BIN', '0' * 120 + '100'],
                        'Command line too long: DOS keeps 125 characters, and may have cut it short',
                        {'IMG.BIN': SMALL}, linux=False),
    'no-arguments': Case([], ['Nothing load address', 'Usage: KESTROW [--] FILE ADDRESS'], 2,
                         checks=(port_untouched,), linux=False, divisor=None),
    # The Linux build runs the same cases at the same rates, on a pty.
    'rate-option': at_rate(1, args=['-b', '115200', 'IMG.BIN', '100']),
    'rate-variable': at_rate(12, env={'KESTROW_BAUD': '9600'}),
    'rate-option-wins': at_rate(3, args=['IMG.BIN', '100', '--baud=38400'], env={'KESTROW_BAUD': '9600'}),
    'rate-odd-divisor': at_rate(8, args=['-b14400', 'IMG.BIN', '100']),
    'rate-truncated': bad_rate(56000, env={'KESTROW_BAUD': '56000'}),
    'rate-too-fast': bad_rate(230400, args=['-b', '230400', 'IMG.BIN', '100']),
    'rate-malformed': failure(['-b', '9600baud', 'IMG.BIN', '100'],
                              'Bad line rate: 9600baud (bit/s from 50 to 100000000, such as 115200)'),
    'rate-malformed-variable': failure(['IMG.BIN', '100'], 'Bad line rate in KESTROW_BAUD: 96OO '
                                       '(bit/s from 50 to 100000000, such as 115200)', env={'KESTROW_BAUD': '96OO'}),
    'no-address': failure(['IMG.BIN'], 'Nothing load address', {'IMG.BIN': SMALL}),
    'missing': failure(['NOFILE.BIN', '100'], 'Can not open NOFILE.BIN'),
    'missing-alone': failure(['NOFILE.BIN'], 'Can not open NOFILE.BIN'),
    'directory': failure(['SUB', '100'], 'Can not open SUB', {'SUB': None}),
    'device': failure(['NUL', '100'], 'Can not open NUL'),
    'bad-address': failure(['IMG.BIN', '10000zz'], 'Bad load address: 10000zz', {'IMG.BIN': SMALL}),
    'wide-address': failure(['IMG.BIN', '1FFFFFFFFF'], 'Bad load address: 1FFFFFFFFF',
                            {'IMG.BIN': SMALL}),
    'format': failure(['-f', 'ihex', 'IMG.HEX'], 'Unknown format ihex: binary (KESTROW.COM sends binary files only)',
                      {'IMG.HEX': b':00000001FF\r\n'}, linux=False),
    'past-4gib': failure(['IMG.BIN', 'FFFFFF00'], 'IMG.BIN (binary): 1000 bytes at 0xffffff00 run past 4 GiB',
                         {'IMG.BIN': sample(1000)}),
    'help': Case(['--help'], ['Usage: KESTROW [--] FILE ADDRESS',
                              'Sends FILE into the memory of the board on COM1, from ADDRESS (hexadecimal).',
                              'ERRORLEVEL: 0 complete, 1 the board reported failure, 2 bad command line or',
                              'file, 3 a key abandoned a wait, 4 port or file failure.'], 0,
                 checks=(port_untouched,), linux=False, divisor=None),
}


def check_case(case, opts):
    dos = session.dosbox(opts.dos_dir, case.script, case.args, case.files, keys=case.keys, env=case.env)
    assert dos.transcript.splitlines() == case.lines, f'DOS transcript:\n{dos.transcript}'
    assert dos.raw.count(b'\n') == dos.raw.count(b'\r\n'), 'a line that does not end in CR LF'
    assert dos.status == case.status, f'ERRORLEVEL {dos.status}, not {case.status}'
    assert not dos.board.errors, dos.board.errors
    if case.keys:
        assert dos.key == case.key_left, f'keyboard buffer: {dos.key}'
    if case.divisor is not None:
        assert dos.divisor == case.divisor, f'divisor {dos.divisor} latched, not {case.divisor}'
    dtr_never(dos.board)
    rts_only_while_waiting(dos.board)
    cts_obeyed(dos.board)
    for check in case.checks:
        check(case, dos)
    if case.linux:
        same_as_linux(case, dos, opts.kestrow)


def without_reasons(transcript):
    """The Linux build says why a file did not open on a line of its own; DOS gives no reason."""
    lines = transcript.splitlines(keepends=True)
    kept = [line for k, line in enumerate(lines)
            if not (k > 0 and lines[k - 1].startswith('Can not open ') and
                    line.startswith(lines[k - 1][len('Can not open '):].rstrip('\n') + ': '))]
    return ''.join(kept)


def same_as_linux(case, dos, kestrow):
    ref = session.linux(kestrow, case.script, case.args, case.files, env=case.env)
    linux = without_reasons(ref.transcript)
    assert dos.transcript == linux, f'DOS:\n{dos.transcript}\nLinux:\n{ref.transcript}'
    assert dos.status == ref.status, f'ERRORLEVEL {dos.status}, Linux status {ref.status}'
    assert dos.board.received() == ref.board.received(), 'the bytes on the line differ from Linux'
    assert not ref.board.errors, ref.board.errors


def check_runtime(opts):
    """The runtime against the host's C library: the same test program prints the same."""
    pattern = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(70000))
    files = {'BIG.BIN': pattern, 'SUB': None}
    args = ['BIG.BIN', 'SUB', 'a b', 'x']
    dos = session.dosbox(opts.dos_dir, Script(), args, files, program='RTTEST.COM')
    ref = session.linux(opts.rttest, Script(), args, files)
    assert dos.transcript == ref.transcript, f'DOS:\n{dos.transcript}\nhost:\n{ref.transcript}'
    assert dos.raw.count(b'\n') == dos.raw.count(b'\r\n'), 'a line that does not end in CR LF'
    assert dos.status == ref.status == 3, f'ERRORLEVEL {dos.status}, host status {ref.status}'


if __name__ == '__main__':
    sys.exit(session.main(CASES, check_case, ('dos_dir', 'kestrow', 'rttest'), {'runtime': check_runtime}))
