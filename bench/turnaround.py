"""A program's own share of each turnaround, from libturn-stamps.so's stamps: a host's from
the return of the read that brought the board's answer to the entry of the write (or flush)
of the next frame; a board's from the read that brought the frame's last bytes to the write
of its answer. What the program itself spends; the line's wake-up before the read and the
write's own passage through the kernel after it are not in it.

    wrap = preload(build, path)    # goes before the program's command
    us = own_share(path)           # one figure per turnaround, in microseconds
    parts = split(path, spans)     # each host turnaround on the wire in three
"""
import bisect
import collections
import os


def preload(build, path):
    return ("env", "LD_PRELOAD=" + os.path.join(build, "bench", "libturn-stamps.so"), "TURN_STAMPS=" + path)


def load(path):
    """The stamps, and the descriptors the answers come in on and the frames go out on. The
    line is the descriptor written most (kestrow's line; sx's standard output). The answers
    come on it, or, when it is never read (sx and rx read their standard input), on the
    descriptor with the most one-byte reads (an answer is one byte, a file's reads are not),
    else the one read most."""
    with open(path) as f:
        stamps = [(kind, int(fd), int(n), int(ns)) for kind, fd, n, ns in (line.split() for line in f)]
    writes = collections.Counter(fd for kind, fd, _, _ in stamps if kind == "w")
    reads = collections.Counter(fd for kind, fd, _, _ in stamps if kind == "r")
    ones = collections.Counter(fd for kind, fd, n, _ in stamps if kind == "r" and n == 1)
    out = writes.most_common(1)[0][0] if writes else None
    pick = ones or reads or writes
    into = out if reads[out] > 0 else (pick.most_common(1)[0][0] if pick else None)
    return stamps, into, out


def own_share(path):
    stamps, into, out = load(path)
    us, answered = [], None
    for kind, fd, _, ns in stamps:
        if kind == "r" and fd == into:
            answered = ns
        elif kind == "w" and fd == out and answered is not None:
            us.append((ns - answered) / 1e3)
            answered = None  # the frame's later writes are not a turnaround
    return us


def split(path, spans):
    """Each host turnaround on the wire in three: from the relay handing the answer on to the
    read that brought it returning (the line's wake-up), to the write of the next frame (the
    program's own share), to the frame's first byte reaching the relay. spans are
    bench.block_phase's; a span whose read or write is not found is left out."""
    stamps, into, out = load(path)
    times = [ns for _, _, _, ns in stamps]
    parts = []
    for handed, arrived in spans:
        read = written = None
        for kind, fd, _, ns in stamps[bisect.bisect_left(times, handed):bisect.bisect_left(times, arrived)]:
            if kind == "r" and fd == into and read is None:
                read = ns
            elif kind == "w" and fd == out and read is not None:
                written = ns
                break
        if written is not None:
            parts.append(((read - handed) / 1e3, (written - read) / 1e3, (arrived - written) / 1e3))
    return parts


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100))]


def summary(us):
    """"median / p90 / p99" in microseconds, one decimal."""
    if not us:
        return "—"
    return " / ".join(f"{percentile(us, p):.1f}" for p in (50, 90, 99))
