#!/usr/bin/env python3
"""How fast KESTROW.COM downloads in DOSBox at 57600 bit/s with txdelay 0, against the limit
that the protocol leaves: 128 payload bytes for every 131 byte times (length, checksum and
reply around each block), 5628 bytes a second.

    throughput.py DOS_DIR [KIB]

The time runs from the first byte of the start ID to the host's request for the completion
byte, as the tests' board sees them.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import session  # noqa: E402
from board import RTS, Script  # noqa: E402

LIMIT = 57600 / 10 * 128 / 131


def main():
    dos_dir = sys.argv[1]
    size = int(sys.argv[2]) * 1024 if len(sys.argv) > 2 else 65536
    data = os.urandom(size)
    dos = session.dosbox(dos_dir, Script(), ['IMG.BIN', '10000'], {'IMG.BIN': data})
    board = dos.board
    if dos.status != 0 or board.image != data:
        sys.exit(f'the download failed: ERRORLEVEL {dos.status}\n{dos.transcript}')
    first = next(e.t for e in board.log if e.kind == 'rx')
    rises = [e.t for e in board.log if e.kind == 'lines' and e.value & RTS]
    seconds = rises[-1] - first
    rate = size / seconds
    print(f'{size} bytes in {seconds:.3f} s: {rate:.0f} bytes/s, {100 * rate / LIMIT:.1f} % of {LIMIT:.0f}')
    blocks = [b - a for a, b in zip(rises[3:], rises[4:])]
    if blocks:
        blocks.sort()
        print(f'block to block: median {1000 * blocks[len(blocks) // 2]:.2f} ms, '
              f'slowest {1000 * blocks[-1]:.2f} ms, limit {1000 * 131 * 10 / 57600:.2f} ms')


if __name__ == '__main__':
    main()
