#!/usr/bin/env python3
"""Fails when a test of the tree has no tier label or more than one (cmake/tiers.cmake), and
when an emulator's test does not name its emulator, so that `ctest -L unit` stays the unit tier.

    tiers_check.py CTEST BUILD_DIR
"""
import json
import subprocess
import sys

TIERS = {'unit', 'e2e', 'emulator', 'lint', 'fuzz'}
EMULATORS = {'dosbox', 'wine', 'qemu', 'netns'}


def labels(test):
    for prop in test.get('properties', []):
        if prop['name'] == 'LABELS':
            return set(prop['value'])
    return set()


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, '--test-dir', build, '--show-only=json-v1'],
                             check=True, capture_output=True, text=True).stdout
    wrong = []
    for test in json.loads(listing)['tests']:
        have = labels(test)
        tiers = have & TIERS
        if len(tiers) != 1:
            wrong.append(f"{test['name']}: tiers {sorted(tiers) or 'none'}")
        elif tiers == {'emulator'} and len(have & EMULATORS) != 1:
            wrong.append(f"{test['name']}: emulator {sorted(have & EMULATORS) or 'not named'}")
    for line in wrong:
        print(line)
    print(f"{len(wrong)} tests without exactly one tier (cmake/tiers.cmake)" if wrong else
          "every test has one tier")
    return 1 if wrong else 0


if __name__ == '__main__':
    sys.exit(main())
