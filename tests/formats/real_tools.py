#!/usr/bin/env python3
"""kestrow --format against files that binutils wrote: a program linked for a board (code in
flash, initialised data stored after it and run from RAM) by the host's gcc or a cross
compiler, or linked the host's way by the compiler's own script, converted by objcopy to
Intel HEX and S-records. For each file and format, the board's image must be what
`objcopy -O binary --gap-fill 0xff` gives, at the lowest load address objdump reports.

    real_tools.py --list
    real_tools.py TOOLCHAIN      (KESTROW_BIN and KESTROW_TARGET_BIN in the environment)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEADLINE = 120  # seconds for one download of a few hundred bytes: only a hang reaches it

COMMON = ['-ffreestanding', '-nostdlib', '-static', '-Os', '-fno-builtin',
          '-fno-tree-loop-distribute-patterns', '-fno-asynchronous-unwind-tables',
          '-fno-unwind-tables', '-fno-stack-protector', '-fno-pic', '-Wl,--build-id=none']

# name: (compiler, its flags, the binutils prefix, the program and how it is linked)
BOARD = ('start.c', COMMON + ['-Wl,-T,' + os.path.join(HERE, 'board', 'board.ld')])
# The compiler's own linker script, the first segment holding the ELF headers, as the host links.
DEFAULT = ('plain.c', ['-static', '-nostdlib', '-ffreestanding', '-Wl,-Ttext=0x20000,--build-id=none'])
TOOLCHAINS = {
    'host': ('gcc', ['-no-pie'], '', BOARD),
    'arm': ('arm-none-eabi-gcc', ['-mcpu=cortex-m3', '-mthumb'], 'arm-none-eabi-', BOARD),
    'armbe': ('arm-none-eabi-gcc', ['-mcpu=cortex-m3', '-mthumb', '-mbig-endian'], 'arm-none-eabi-', BOARD),
    'host-default': ('gcc', ['-no-pie'], '', DEFAULT),
    'arm-default': ('arm-none-eabi-gcc', ['-mcpu=cortex-m3', '-mthumb'], 'arm-none-eabi-', DEFAULT),
}

# file: (objcopy's arguments, the formats to read it as)
CONVERSIONS = {
    'prog.elf': (None, ['elf', 'auto']),
    'prog.hex': (['-O', 'ihex'], ['ihex', 'auto']),
    'prog.srec': (['-O', 'srec'], ['srec', 'auto']),
    'prog16.srec': (['-O', 'srec', '--srec-len', '16'], ['srec']),
    'progS3.srec': (['-O', 'srec', '--srec-forceS3'], ['srec', 'auto']),
}


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def lowest_lma(elf, prefix):
    """The lowest load address of a section with contents that is loaded, as objdump says:
    where objcopy -O binary starts."""
    lma = []
    lines = run(prefix + 'objdump', '-h', elf).splitlines()
    for i, line in enumerate(lines):
        f = line.split()
        if len(f) >= 7 and f[0].isdigit() and i + 1 < len(lines) and 'LOAD' in lines[i + 1] \
                and 'CONTENTS' in lines[i + 1]:
            lma.append(int(f[4], 16))
    assert lma, f'objdump shows no loaded section in {elf}'
    return min(lma)


def download(work, args):
    """kestrow with args against a fresh simulated board; its output, status and image."""
    image = os.path.join(work, 'got.bin')
    if os.path.exists(image):
        os.unlink(image)
    board = subprocess.Popen([os.environ['KESTROW_TARGET_BIN'], '--pty', '--once', '--baud', '0', '--image', image],
                             stdout=subprocess.PIPE, text=True)
    try:
        first = board.stdout.readline()
        m = re.match(r'listening on (\S+)', first)
        assert m, f'the board said {first!r}'
        env = dict(os.environ, KESTROW_PORT=m.group(1))
        host = subprocess.run([os.environ['KESTROW_BIN']] + args, env=env, capture_output=True,
                              text=True, timeout=DEADLINE, stdin=subprocess.DEVNULL)
        if host.returncode != 0:
            board.kill()
        summary = board.stdout.read()
        board.wait(timeout=DEADLINE)
    finally:
        if board.poll() is None:
            board.kill()
            board.wait()
    got = open(image, 'rb').read() if os.path.exists(image) else None
    return host, summary, got


def check_toolchain(name):
    cc, flags, prefix, (program, link) = TOOLCHAINS[name]
    work = tempfile.mkdtemp(prefix='kestrow-formats-')
    try:
        elf = os.path.join(work, 'prog.elf')
        run(cc, *flags, *link, '-o', elf, os.path.join(HERE, 'board', program))
        lma = lowest_lma(elf, prefix)
        run(prefix + 'objcopy', '-O', 'binary', '--gap-fill', '0xff', elf, os.path.join(work, 'prog.bin'))
        want = open(os.path.join(work, 'prog.bin'), 'rb').read()
        assert len(want) > 128, f'a program of {len(want)} bytes: not even two blocks'
        failures = []
        for file, (conversion, formats) in CONVERSIONS.items():
            path = os.path.join(work, file)
            if conversion:
                run(prefix + 'objcopy', *conversion, elf, path)
            for fmt in formats:
                host, summary, got = download(work, ['--format', fmt, path])
                what = f'{name} {file} --format {fmt}'
                line = f'file size = {len(want)} load address = {lma:#x}'
                if host.returncode != 0 or host.stdout.splitlines()[:1] != [line]:
                    failures.append(f'{what}: status {host.returncode}, said {host.stdout!r}')
                elif got != want:
                    failures.append(f'{what}: the board got {len(got or b"")} bytes unlike objcopy\'s {len(want)}')
                elif f'address={lma:#x}' not in summary:
                    failures.append(f'{what}: the board says {summary!r}')
        # The address, when given, must be the one the file says.
        host, _, got = download(work, ['-f', 'ihex', os.path.join(work, 'prog.hex'), f'{lma:x}'])
        if host.returncode != 0 or got != want:
            failures.append(f'{name}: its own load address was refused: {host.stdout!r}')
        host, _, got = download(work, ['-f', 'elf', elf, f'{lma + 0x100:x}'])
        said = f'Load address {lma + 0x100:#x} given, but {elf} starts at {lma:#x}\n'
        if host.returncode != 2 or host.stdout != said or got:
            failures.append(f'{name}: another load address: status {host.returncode}, {host.stdout!r}')
        assert not failures, '\n'.join(failures)
        print(f'ok: {name}, {len(want)} bytes at {lma:#x}, '
              f'{sum(len(f) for _, f in CONVERSIONS.values())} downloads and 2 addresses')
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if sys.argv[1:] == ['--list']:
        for name, (cc, _, _, _) in TOOLCHAINS.items():
            if shutil.which(cc):
                print(name)
        return
    check_toolchain(sys.argv[1])


if __name__ == '__main__':
    main()
