#!/usr/bin/env python3
"""How fast KESTROW.COM downloads in DOSBox at 57600 bit/s with txdelay 0, against the limit
that the protocol leaves: 128 payload bytes for every 131 byte times (length, checksum and
reply around each block), 5628 bytes a second.

    throughput.py DOS_DIR [KIB] [--cold]

The time runs from the first byte of the start ID to the host's request for the completion
byte, as the tests' board sees them. With cycles=max DOSBox emulates only 3000 cycles a
millisecond until its first adjustment, a quarter of a second after it starts, and int 21h 0Bh
before every byte is too much for that; so the board holds CTS off for half a second first, as
a user's download would start later. --cold starts at once.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import session  # noqa: E402
from board import RTS, Script  # noqa: E402

LIMIT = 57600 / 10 * 128 / 131
WARM_UP = 0.5


def main():
    args = [a for a in sys.argv[1:] if a != '--cold']
    cold = '--cold' in sys.argv
    size = int(args[1]) * 1024 if len(args) > 1 else 65536
    data = os.urandom(size)
    script = Script(hold_start=0.0 if cold else WARM_UP)
    dos = session.dosbox(args[0], script, ['IMG.BIN', '10000'], {'IMG.BIN': data})
    board = dos.board
    if dos.status != 0 or board.image != data:
        sys.exit(f'the download failed: ERRORLEVEL {dos.status}\n{dos.transcript}')
    first = next(e.t for e in board.log if e.kind == 'rx')
    rises = [e.t for e in board.log if e.kind == 'lines' and e.value & RTS]
    seconds = rises[-1] - first
    rate = size / seconds
    print(f'{size} bytes in {seconds:.3f} s{" from a cold start" if cold else ""}: '
          f'{rate:.0f} bytes/s, {100 * rate / LIMIT:.1f} % of {LIMIT:.0f}')
    blocks = [b - a for a, b in zip(rises[3:], rises[4:])]
    print(f'block to block: mean {1000 * statistics.mean(blocks):.2f} ms, '
          f'slowest {1000 * max(blocks):.2f} ms; the limit is {1000 * 131 * 10 / 57600:.2f} ms')


if __name__ == '__main__':
    main()
