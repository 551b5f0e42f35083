#!/usr/bin/env python3
"""Reading Intel HEX and ELF images as kestrow does, beside `objcopy -O binary` on the same
files in the same run: time and peak RSS, at 1 MiB and 16 MiB of file, so that RSS can be
seen flat. Prints a Markdown table and writes bench/results/formats-DATE.csv.

    formats.py BUILD_DIR COMMAND

BUILD_DIR holds a build with bench/image-read. Nothing here is a test: no figure fails it.
"""
import csv
import datetime
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = 9  # of each, the median reported
MIB = 1024 * 1024


def timed(args):
    """Wall seconds and peak RSS (MiB) of one run of args. The RSS comes from /usr/bin/time, not
    wait4: a child's peak counts the Python interpreter it was forked from until it execs."""
    with tempfile.NamedTemporaryFile('r') as rss:
        start = time.monotonic()
        proc = subprocess.run(['/usr/bin/time', '-f', '%M', '-o', rss.name, *args], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL)
        wall = time.monotonic() - start
        if proc.returncode != 0:
            raise RuntimeError(f'{args} failed')
        return wall, int(rss.read().split()[-1]) / 1024


def median_run(args):
    runs = [timed(args) for _ in range(RUNS)]
    return statistics.median(w for w, _ in runs), max(r for _, r in runs)


def make_files(tmp, file_size):
    """An Intel HEX file and an ELF file of about file_size bytes, as binutils writes them."""
    rnd = random.Random(file_size)
    hex_data = os.path.join(tmp, f'hex-{file_size}.bin')
    with open(hex_data, 'wb') as f:
        f.write(rnd.randbytes(file_size * 16 // 44))  # 44 characters of HEX per 16 bytes
    hex_file = os.path.join(tmp, f'{file_size}.hex')
    subprocess.run(['objcopy', '-I', 'binary', '-O', 'ihex', '--change-addresses', '0x08000000',
                    hex_data, hex_file], check=True)
    elf_data = os.path.join(tmp, f'elf-{file_size}.bin')
    with open(elf_data, 'wb') as f:
        f.write(rnd.randbytes(file_size))
    script = os.path.join(tmp, 'board.ld')
    with open(script, 'w') as f:
        f.write('SECTIONS { . = 0x08000000; .data : { *(.data) } /DISCARD/ : { *(.note*) } }\n')
    elf_file = os.path.join(tmp, f'{file_size}.elf')
    native = subprocess.run(['ld', '--print-output-format'], check=True, capture_output=True,
                            text=True).stdout.strip()
    subprocess.run(['ld', '-T', script, '--oformat', native, '-b', 'binary', '-o', elf_file, elf_data],
                   check=True)
    return {'ihex': hex_file, 'elf': elf_file}


def main():
    build, command = sys.argv[1], sys.argv[2]
    reader = os.path.join(build, 'bench', 'image-read')
    tmp = tempfile.mkdtemp(prefix='kestrow-bench-formats-')
    rows = []
    try:
        for size in (MIB, 16 * MIB):
            for fmt, path in make_files(tmp, size).items():
                ours = os.path.join(tmp, 'ours.bin')
                theirs = os.path.join(tmp, 'theirs.bin')
                k_wall, k_rss = median_run([reader, fmt, path, ours])
                given = ['-I', 'ihex'] if fmt == 'ihex' else []  # objcopy does not guess HEX
                o_wall, o_rss = median_run(['objcopy', *given, '-O', 'binary', path, theirs])
                same = open(ours, 'rb').read() == open(theirs, 'rb').read()
                # As the download reads: a seek and 128 fgetc a block, beside the same bytes as a binary file.
                b_wall, _ = median_run([reader, '--blocks', fmt, path, ours])
                r_wall, _ = median_run([reader, '--blocks', 'binary', theirs, ours])
                rows.append((fmt, os.path.getsize(path), os.path.getsize(ours), k_wall, o_wall, k_rss, o_rss, same,
                             b_wall, r_wall))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    stamp = datetime.datetime.now(datetime.timezone.utc)
    print(f'Image reading, {stamp:%Y-%m-%d %H:%M} UTC, {os.cpu_count()} cores, '
          f'load {os.getloadavg()[0]:.1f}, median of {RUNS}: `{command}`\n')
    print('| file | file size | image | kestrow | objcopy -O binary | time ratio (goal <= 1) | kestrow RSS '
          '| objcopy RSS | same bytes | by blocks | same as binary, by blocks |')
    print('|---|---|---|---|---|---|---|---|---|---|---|')
    for fmt, fsize, isize, kw, ow, kr, orss, same, bw, rw in rows:
        print(f'| {fmt} | {fsize / MIB:.1f} MiB | {isize / MIB:.1f} MiB | {kw * 1000:.0f} ms | {ow * 1000:.0f} ms '
              f'| {kw / ow:.2f} | {kr:.1f} MiB | {orss:.1f} MiB | {"yes" if same else "NO"} '
              f'| {bw * 1000:.0f} ms | {rw * 1000:.0f} ms |')
    os.makedirs(os.path.join(HERE, 'results'), exist_ok=True)
    out = os.path.join(HERE, 'results', f'formats-{stamp:%Y%m%d-%H%M%S}.csv')
    with open(out, 'w', newline='') as f:
        w = csv.writer(f)
        w.writerow(['date', 'cores', 'command', 'format', 'file_bytes', 'image_bytes', 'kestrow_s', 'objcopy_s',
                    'time_ratio', 'kestrow_rss_mib', 'objcopy_rss_mib', 'same', 'blocks_s', 'binary_blocks_s'])
        for fmt, fsize, isize, kw, ow, kr, orss, same, bw, rw in rows:
            w.writerow([f'{stamp:%Y-%m-%d %H:%M}', os.cpu_count(), command, fmt, fsize, isize, f'{kw:.4f}',
                        f'{ow:.4f}', f'{kw / ow:.3f}', f'{kr:.1f}', f'{orss:.1f}', same, f'{bw:.4f}', f'{rw:.4f}'])
    print(f'\n{out}')


if __name__ == '__main__':
    main()
