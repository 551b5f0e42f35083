"""Per-block cost of a download through RFC 2217 against one through a raw socket.

Both go through the same ser2net (chardelay off) to the same board, kestrow-target unpaced
on a pty, on loopback: only the protocol differs. Run from the source tree after a build:

    /usr/bin/python3 bench/net_roundtrip.py [build/kestrow] [blocks] [runs]
"""
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "platform", "net", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "faults"))
os.environ.setdefault("KESTROW_BIN", sys.argv[1] if len(sys.argv) > 1 else "build/kestrow")
os.environ.setdefault("KESTROW_TARGET_BIN",
                      os.path.join(os.path.dirname(os.environ["KESTROW_BIN"]), "board", "kestrow-target"))
import netpeers  # noqa: E402
import target  # noqa: E402

BLOCKS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
IMAGE = bytes((i * 7) & 0xFF for i in range(BLOCKS * 128))


def per_block_us(mode):
    times = []
    for _ in range(RUNS):
        with tempfile.TemporaryDirectory(prefix="kestrow-bench-") as d:
            board = target.Board("--pty", workdir=d)
            with board, netpeers.Ser2net(board.port, mode=mode) as s2n:
                scheme = "rfc2217" if mode == "rfc2217" else "socket"
                start = time.monotonic()
                rc, lines, _ = netpeers.run_kestrow(f"{scheme}://127.0.0.1:{s2n.port}", IMAGE,
                                                    env={"KESTROW_CTS": "ignore"})
                times.append(time.monotonic() - start)
                board.finish()
                assert rc == 0 and board.image() == IMAGE, lines
    return statistics.median(times) / BLOCKS * 1e6


raw = per_block_us("raw")
rfc = per_block_us("rfc2217")
print(f"{BLOCKS} blocks, median of {RUNS} runs, through ser2net to a pty on loopback")
print(f"raw socket: {raw:8.1f} us per block (one round trip each)")
print(f"RFC 2217:   {rfc:8.1f} us per block")
print(f"extra:      {rfc - raw:8.1f} us per block = {(rfc - raw) / raw:.2f} round trips")
