#!/usr/bin/env python3
"""The paced relay at several line rates: kestrow (-b RATE) and sx to rx side by side, each as
a share of its own protocol's limit at that rate, with each side's host turnaround per block
(from the end of a reply on the wire to the start of the next block's first byte).

    rates.py BUILD_DIR COMMAND [RATE ...]

Rates default to 9600 57600 115200 230400 460800 921600 3000000; one kestrow's line refuses is
recorded as refused. Each image takes about 6 s on the wire. Not a test: no figure fails it.
"""
import os
import statistics
import subprocess
import sys
import tempfile

import bench as b

RATES = (9600, 57600, 115200, 230400, 460800, 921600, 3000000)


def refusal(build, tmp, rate):
    """What kestrow says when its pty line refuses the rate, or None: a pty nobody answers on,
    and a stall limit that ends the run that was not refused."""
    master, slave = os.openpty()
    try:
        env = dict(os.environ, KESTROW_PORT=os.ttyname(slave), KESTROW_BAUD=str(rate), KESTROW_TIMEOUT="0.2")
        empty = os.path.join(tmp, "empty.bin")
        open(empty, "wb").close()
        r = subprocess.run([os.path.join(build, "kestrow"), empty, "0"], env=env, capture_output=True,
                           text=True, timeout=b.DEADLINE, stdin=subprocess.DEVNULL)
    finally:
        os.close(master)
        os.close(slave)
    return r.stdout.strip() if r.returncode == 4 else None


def at_rate(build, tmp, rate):
    b.BAUD, b.BYTE_NS = rate, 10 * 1e9 / rate
    size = max(16 * 1024, rate // 10 * 6 // 128 * 128)
    blocks = size // 128
    image = b.make_image(os.path.join(tmp, f"rate-{rate}.bin"), size)
    os.environ["KESTROW_BAUD"] = str(rate)
    ours = refusal(build, tmp, rate) or b.paced_kestrow(build, tmp, image, blocks)
    theirs = b.paced_lrzsz(build, tmp, image, blocks)
    return size, ours, theirs


def main():
    build, command = sys.argv[1], sys.argv[2]
    rates = [int(r) for r in sys.argv[3:]] or RATES
    print(f"Command: {command}\n")
    print("| rate | image | kestrow: % of its limit (payload B/s) | sx to rx: % of XMODEM's (payload B/s) "
          "| host turnaround per block, median: kestrow / sx | board turnaround, median: kestrow-target / rx |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="kestrow-rates-") as tmp:
        for rate in rates:
            size, ours, theirs = at_rate(build, tmp, rate)
            ours_limit, theirs_limit = rate / 10 * 128 / 131, rate / 10 * 128 / 133
            them = f"{theirs[0]:.2f} % ({theirs_limit * theirs[0] / 100:.0f})"
            if isinstance(ours, str):
                print(f"| {rate} | {size // 1024} KiB | refused: {ours} | {them} | — / "
                      f"{statistics.median(theirs[1]):.0f} us | — / {statistics.median(theirs[2]):.0f} us |", flush=True)
                continue
            print(f"| {rate} | {size // 1024} KiB | {ours[0]:.2f} % ({ours_limit * ours[0] / 100:.0f}) | {them} "
                  f"| {statistics.median(ours[1]):.0f} / {statistics.median(theirs[1]):.0f} us "
                  f"| {statistics.median(ours[2]):.0f} / {statistics.median(theirs[2]):.0f} us |", flush=True)


if __name__ == "__main__":
    main()
