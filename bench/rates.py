#!/usr/bin/env python3
"""The paced relay at several line rates: kestrow (-b RATE) and sx to rx side by side, each as
a share of its own protocol's limit at that rate, the median of several runs; and each
program's own share of a turnaround (bench/turnaround.py), paced and unpaced.

    rates.py BUILD_DIR COMMAND [--runs N] [RATE ...]

Rates default to 9600 57600 115200 230400 460800 921600 3000000, N to 5. Each run takes
about 6 s on the wire (16 KiB at least). Each tool runs twice a round, on two kinds of board
line (tools() says which); the tools take turns within a round, so that the machine's load
falls on each alike. A rate kestrow's line refuses is recorded as refused. Not a test: no
figure fails it. The tables are also kept in bench/results/rates-DATE.md.
"""
import datetime
import os
import statistics
import subprocess
import sys
import tempfile

import bench as b
import turnaround as turn

RATES = (9600, 57600, 115200, 230400, 460800, 921600, 3000000)


class Tool:
    """One tool on one kind of board line: its runs' shares of its limit, and its turnarounds
    pooled over them (the host's and the board's on the wire, and each program's own)."""

    def __init__(self, name, frame, run):
        self.name, self.frame, self.run = name, frame, run  # frame: bytes a block, out and back
        self.shares, self.host, self.board, self.own, self.board_own, self.parts = [], [], [], [], [], []

    def once(self, build, tmp, image, blocks):
        host, board = os.path.join(tmp, "host-stamps.txt"), os.path.join(tmp, "board-stamps.txt")
        share, on_host, on_board, _, spans = self.run(build, tmp, image, blocks, turn.preload(build, host),
                                                      turn.preload(build, board))
        self.shares.append(share)
        self.host += on_host
        self.board += on_board
        self.own += turn.own_share(host)
        self.parts += turn.split(host, spans)
        self.board_own += turn.own_share(board)

    def share(self):
        return statistics.median(self.shares)

    def payload(self, rate):
        return rate / 10 * 128 / self.frame * self.share() / 100

    def cell(self, rate):
        spread = f", {min(self.shares):.2f}–{max(self.shares):.2f}" if len(self.shares) > 1 else ""
        return f"{self.share():.2f} %{spread} ({self.payload(rate):.0f})"


def tools():
    """kestrow with kestrow-target on a loopback TCP connection and sx with rx on one are the
    pair compared alike; kestrow-target on a pty and rx on a socketpair are the lines each
    board had in this table before."""
    return [Tool("kestrow, board on TCP", 131, lambda build, tmp, image, blocks, host, board: b.paced_kestrow(
                 build, tmp, image, blocks, board_on_socket=True, wrap=host, board_wrap=board)),
            Tool("sx to rx, rx on TCP", 133, lambda build, tmp, image, blocks, host, board: b.paced_lrzsz(
                 build, tmp, image, blocks, wrap=host, board_wrap=board, board_on_tcp=True)),
            Tool("kestrow, board on a pty", 131, lambda build, tmp, image, blocks, host, board: b.paced_kestrow(
                 build, tmp, image, blocks, wrap=host, board_wrap=board)),
            Tool("sx to rx, rx on a socketpair", 133, lambda build, tmp, image, blocks, host, board: b.paced_lrzsz(
                 build, tmp, image, blocks, wrap=host, board_wrap=board))]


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


def at_rate(build, tmp, rate, runs):
    b.BAUD, b.BYTE_NS = rate, 10 * 1e9 / rate
    size = max(16 * 1024, rate // 10 * 6 // 128 * 128)
    blocks = size // 128
    image = b.make_image(os.path.join(tmp, f"rate-{rate}.bin"), size)
    os.environ["KESTROW_BAUD"] = str(rate)
    refused = refusal(build, tmp, rate)
    each = tools()
    for _ in range(runs):  # the tools take turns, so that the machine's load falls on each alike
        for tool in each:
            if refused is None or not tool.name.startswith("kestrow"):
                tool.once(build, tmp, image, blocks)
    return size, refused, each


def unpaced(build, tmp, runs):
    """The own shares with nothing paced: kestrow-target answers at once on its pty, rx on
    its socketpair through the relay's bridge."""
    image = b.make_image(os.path.join(tmp, "unpaced.bin"), 1 << 20)
    os.environ.pop("KESTROW_BAUD", None)
    stamps = os.path.join(tmp, "stamps.txt")
    wrap = turn.preload(build, stamps)
    ours, theirs = [], []
    for _ in range(runs):
        b.kestrow_download(build, image, wrap=wrap)
        ours += turn.own_share(stamps)
        b.sx_on_pty(build, image, wrap=wrap)
        theirs += turn.own_share(stamps)
    return ours, theirs


def median_us(values, digits=0):
    return f"{statistics.median(values):.{digits}f}" if values else "—"


def rows(rate, size, refused, each):
    """The rate's row of each table; a refused rate's kestrow cells are empty."""
    tcp, sx_tcp, pty, sx_pair = each
    ours, theirs = (tcp, pty), (sx_tcp, sx_pair)

    def both(values, digits=0):
        return " / ".join(median_us([v for t in side for v in values(t)], digits) for side in (ours, theirs))

    def part(i):
        return both(lambda t: [p[i] for p in t.parts])

    if refused is None:
        ratio = " / ".join(f"{k.payload(rate) / x.payload(rate):.3f}" for k, x in ((tcp, sx_tcp), (pty, sx_pair)))
        cells = [t.cell(rate) for t in each]
    else:
        ratio, cells = "—", [f"refused: {refused}", sx_tcp.cell(rate), "refused", sx_pair.cell(rate)]
    boards = " / ".join(median_us(t.board) for t in each)
    return (f"| {rate} | {size // 1024} KiB | " + " | ".join(cells) + f" | {ratio} |",
            f"| {rate} | {turn.summary(tcp.own + pty.own)} | {turn.summary(sx_tcp.own + sx_pair.own)} | "
            f"{both(lambda t: t.host)} | {part(0)} | {part(2)} | "
            f"{median_us(tcp.board_own, 1)} / {median_us(sx_tcp.board_own, 1)} | {boards} |")


def main():
    build, command = os.path.abspath(sys.argv[1]), sys.argv[2]
    args = sys.argv[3:]
    runs = 5
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    rates = [int(r) for r in args] or RATES
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    head = f"Command: {command}\nLoad average at the start: {os.getloadavg()[0]:.1f}\n"
    print(head)
    names = [t.name for t in tools()]
    throughput = ["| rate | image | " + " | ".join(f"{n}: % of its limit" for n in names) +
                  " | kestrow's payload over sx's: on TCP / as before |", "|---|---|---|---|---|---|---|"]
    turns = ["| rate | kestrow's own share, median / p90 / p99 | sx's own share, median / p90 / p99 "
             "| host on the wire: kestrow / sx | of it, the answer's wake-up: kestrow / sx "
             "| of it, the frame's way to the relay: kestrow / sx | board's own share, on TCP: kestrow-target / rx "
             "| board on the wire: kestrow-target on TCP / rx on TCP / kestrow-target on a pty / rx on a socketpair |",
             "|---|---|---|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory(prefix="kestrow-rates-") as tmp:
        for rate in rates:
            row, turn_row = rows(rate, *at_rate(build, tmp, rate, runs))
            throughput.append(row)
            turns.append(turn_row)
            print(row, file=sys.stderr, flush=True)
        ours, theirs = unpaced(build, tmp, runs)
        turns.append(f"| unpaced, 1 MiB | {turn.summary(ours)} | {turn.summary(theirs)} | | | | | |")
    text = ("\n".join(throughput) + "\n\nTurnaround per block, us (medians unless named):\n\n" + "\n".join(turns) +
            f"\n\nLoad average at the end: {os.getloadavg()[0]:.1f}\n")
    print(text)
    path = os.path.join(b.HERE, "results", f"rates-{stamp}.md")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(head + "\n" + text)
    print(f"Kept in {os.path.relpath(path, b.SOURCE)}")


if __name__ == "__main__":
    main()
