"""What the unattended-use tests share: kestrow-target started for a test, with whatever
faults it is given (a board that stops answering at a chosen message, holds CTS off, hangs up
or holds an answer until it is told), and kestrow run against it."""
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "net", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
import netpeers as peers  # noqa: E402
import target  # noqa: E402

DEADLINE = peers.DEADLINE
FOR_GOOD = target.FOR_GOOD  # ms of --cts-hold: longer than any test


class Target(target.Board):
    """kestrow-target LINE [0] OPTIONS..., unpaced unless the options give a --baud; port:
    the port string kestrow needs for it; summaries: its summary lines as they come."""

    def __init__(self, line, *options, scheme=None, log=target.Board.LIVE):
        self.dir = tempfile.TemporaryDirectory(prefix="kestrow-board-")
        if line != "--pty" and options[:1] == ("0",):
            options = options[1:]  # the free port, which Board asks for itself
        super().__init__(line, *options, scheme=scheme or "", workdir=self.dir.name, once=False, log=log)

    def close(self):
        try:
            return super().close()
        finally:
            self.dir.cleanup()


def timed_run(port, data, env, command=None):
    """run_kestrow, and how long it took."""
    start = time.monotonic()
    result = peers.run_kestrow(port, data, env=env, command=command)
    return result, time.monotonic() - start
