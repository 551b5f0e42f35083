#!/usr/bin/env python3
"""User-mode instructions of one unpaced 1 MiB download, kestrow and sx side by side, counted
by valgrind's callgrind: a figure the machine's load does not move, where the kernel's split
of CPU time into user and system does.

    instructions.py BUILD_DIR

Not a test: no figure fails it."""
import glob
import os
import sys
import tempfile

import bench as b


def counted(tmp, name):
    return ("valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(tmp, name + ".%p"))


def total(path):
    with open(path, errors="replace") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:")))


def main():
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        image = b.make_image(os.path.join(tmp, "image.bin"), 1 << 20)
        b.kestrow_download(build, image, wrap=counted(tmp, "kestrow"))
        b.sx_on_pty(build, image, wrap=counted(tmp, "sx"))
        ours = total(glob.glob(os.path.join(tmp, "kestrow.*"))[0])
        theirs = total(glob.glob(os.path.join(tmp, "sx.*"))[0])
    print("| 1 MiB unpaced over a pty, user-mode instructions (callgrind) | kestrow | sx | ratio |")
    print("|---|---|---|---|")
    print(f"| | {ours / 1e6:.1f} M | {theirs / 1e6:.1f} M | {ours / theirs:.2f} |")


if __name__ == "__main__":
    main()
