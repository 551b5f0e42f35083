#!/usr/bin/env python3
"""kestrow at the edges of what it reads, end to end: the image it sends to a simulated board,
or the one line it refuses a file with before the port is touched.

    edges.py --list
    edges.py CASE      (KESTROW_BIN and KESTROW_TARGET_BIN in the environment)

A refusal runs with KESTROW_PORT naming no port at all: had kestrow gone as far as the port,
it would say so instead of the refusal.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import real_tools

NO_PORT = '/nonexistent/kestrow-edges-port'
G4 = 1 << 32


def elf64(segments, phoff=64, size=0x200):
    """An ELF64 little-endian executable of size bytes with program headers alone: (offset,
    paddr, filesz) for each PT_LOAD, the file's bytes a pattern from 0x200 on."""
    f = bytearray(size)
    for i in range(0x200, len(f)):
        f[i] = (i * 7) & 0xFF
    f[0:16] = b'\x7fELF\x02\x01\x01' + bytes(9)
    f[16:64] = struct.pack('<HHIQQQIHHHHHH', 2, 62, 1, 0, phoff, 0, 0, 64, 56, len(segments), 64, 0, 0)
    for i, (offset, paddr, filesz) in enumerate(segments):
        f[phoff + 56 * i:phoff + 56 * (i + 1)] = struct.pack('<IIQQQQQQ', 1, 5, offset, paddr, paddr, filesz,
                                                             filesz, 16)
    return bytes(f)


def ihex(address, data, kind=0):
    rec = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, kind]) + data
    return ':' + rec.hex().upper() + f'{-sum(rec) & 0xFF:02X}\n'


def pattern(n, seed=1):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


def sparse(path, head, size):
    with open(path, 'wb') as f:
        f.write(head)
        f.truncate(size)


# name: (file maker, kestrow's arguments after FILE's options, what must come of it)
def refused(line):
    return ('refused', line)


def sent(address, image):
    return ('sent', address, image)


HEX_BODY = pattern(300)
LATE = elf64([(0x200, 0x8000, 0x100)], phoff=16360, size=16640)
MANY = elf64([(0x5000 + 16 * i, 0x1000 + 16 * i, 16) for i in range(300)], size=0x5000 + 300 * 16)

CASES = {
    # A binary file whose last byte would have no address; the one that ends at 0xFFFFFFFF goes.
    'binary-past-4gib': (lambda p: open(p, 'wb').write(pattern(1000)), ['{file}', 'FFFFFF00'],
                         refused('{file} (binary): 1000 bytes at 0xffffff00 run past 4 GiB')),
    'binary-to-the-last-byte': (lambda p: open(p, 'wb').write(pattern(256)), ['{file}', 'FFFFFF00'],
                                sent(0xFFFFFF00, pattern(256))),
    # A 4 GiB segment, alone and with another inside it: neither may go as a few bytes.
    'elf-4gib-segment': (lambda p: sparse(p, elf64([(0x200, 0, G4)]), 0x200 + G4), ['-f', 'elf', '{file}'],
                         refused('{file} (ELF): the image from 0x0 to 0xffffffff is over 4 GiB - 1 bytes')),
    'elf-4gib-segment-and-one-in-it': (lambda p: sparse(p, elf64([(0x200, 0, G4), (0x200, 0x10, 16)]), 0x200 + G4),
                                       ['-f', 'auto', '{file}'],
                                       refused('{file} (ELF): the image from 0x0 to 0xffffffff is over 4 GiB - 1 '
                                               'bytes')),
    # What the readers take, auto takes the same way.
    'auto-hex-after-600-blank-lines': (lambda p: open(p, 'w', newline='\r\n').write(
                                           '\n' * 600 + ihex(0x4000, HEX_BODY[:200]) + ihex(0x40C8, HEX_BODY[200:])
                                           + ':00000001FF\n'),
                                       ['-f', 'auto', '{file}'], sent(0x4000, HEX_BODY)),
    # Program headers across the file reader's first window.
    'elf-header-at-16360': (lambda p: open(p, 'wb').write(LATE), ['-f', 'elf', '{file}'],
                            sent(0x8000, LATE[0x200:0x300])),
    'elf-300-headers': (lambda p: open(p, 'wb').write(MANY), ['-f', 'elf', '{file}'],
                        sent(0x1000, MANY[0x5000:0x5000 + 4800])),
}


def check(name):
    make, args, want = CASES[name]
    work = tempfile.mkdtemp(prefix='kestrow-edges-')
    try:
        path = os.path.join(work, 'data')
        make(path)
        args = [a.format(file=path) for a in args]
        if want[0] == 'refused':
            env = dict(os.environ, KESTROW_PORT=NO_PORT)
            host = subprocess.run([os.environ['KESTROW_BIN']] + args, env=env, capture_output=True, text=True,
                                  timeout=real_tools.DEADLINE, stdin=subprocess.DEVNULL)
            line = want[1].format(file=path)
            assert host.returncode == 2 and host.stdout == line + '\n', \
                f'status {host.returncode}, said {host.stdout!r}, not {line!r}'
        else:
            host, summary, got = real_tools.download(work, args)
            address, image = want[1], want[2]
            assert host.returncode == 0, f'status {host.returncode}, said {host.stdout!r}'
            first = f'file size = {len(image)} load address = {address:#x}'
            assert host.stdout.splitlines()[:1] == [first], f'said {host.stdout!r}'
            assert got == image, f'the board got {len(got or b"")} bytes unlike the {len(image)} expected'
            assert f'address={address:#x}' in summary, f'the board says {summary!r}'
        print(f'ok: {name}')
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if sys.argv[1:] == ['--list']:
        print('\n'.join(CASES))
        return
    check(sys.argv[1])


if __name__ == '__main__':
    main()
