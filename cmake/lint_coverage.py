#!/usr/bin/env python3
"""Fails when a C or C++ source under the linted folders is missing from the compilation
database, so that clang-tidy cannot quietly stop seeing part of the tree.

    lint_coverage.py SOURCE_DIR compile_commands.json DIR...
"""
import json
import os
import sys

# Sources that cannot be in this tree's database, and why.
ELSEWHERE = {
    'platform/dos/': 'KESTROW.COM: built by custom commands for real mode, with its own runtime',
    'platform/win32/': 'kestrow.exe: the cross-built tree (build/win32) compiles it',
    'tests/formats/board/': 'the test board program, cross-compiled for ARM',
    'board/tty_rate_posix.cpp': "the board's pty rate without Linux's termios2: the generic tree builds it",
}


def main():
    source, database, dirs = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3:]
    with open(database) as f:
        seen = {os.path.realpath(os.path.join(e['directory'], e['file'])) for e in json.load(f)}
    missing = []
    for d in dirs:
        for root, _, files in os.walk(os.path.join(source, d)):
            for name in files:
                if not name.endswith(('.c', '.cpp')):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, source)
                if not any(rel.startswith(p) for p in ELSEWHERE) and os.path.realpath(path) not in seen:
                    missing.append(rel)
    if missing:
        print('not in the compilation database, so never linted:', *sorted(missing), sep='\n  ')
        return 1
    print(f'every source under {", ".join(dirs)} is in the compilation database')
    return 0


if __name__ == '__main__':
    sys.exit(main())
