"""What the unattended-use tests share: kestrow-target started for a test, with whatever
faults it is given (a board that stops answering at a chosen message, holds CTS off, hangs up
or waits to be told), and kestrow run against it."""
import os
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "net", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
import netpeers as peers  # noqa: E402
import target  # noqa: E402
from netpeers import DEADLINE, Board  # noqa: E402

FOR_GOOD = target.FOR_GOOD  # ms of --cts-hold: longer than any test

# A board of the tests' own on a bare pty, for the cases that count its messages as they come
# or drop the line at a chosen byte from inside the test (the ending's signal table, a closing
# line): kestrow-target serves the rest.
# The messages of a download, counted from 1 as the board takes them.
START, ADDRESS, SIZE, FIRST_BLOCK = 1, 2, 3, 4
COMPLETION = "completion"


class StopsAt(Board):
    """Answers until message `at` (a number, or COMPLETION: every block, but no completion
    byte), then takes every byte and answers nothing more."""

    def __init__(self, at, **kw):
        super().__init__(**kw)
        self.at = at
        self.stopped = False

    def _message(self, m):
        if self.stopped or self.messages + 1 == self.at:
            self.messages += 1
            self.stopped = True
            return []
        return super()._message(m)

    def _finish(self):
        if self.at == COMPLETION and len(self.image) >= self.size:
            self.stopped = True
            return []
        return super()._finish()


class PtyBoard:
    """A board on the master side of a pty; kestrow opens the slave. Answers as soon as a
    message is whole (a pty has no RTS to wait for)."""

    def __init__(self, board):
        self.board = board
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(slave)
        os.close(slave)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        import select
        while not self.stop.is_set():
            r, _, _ = select.select([self.master], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:  # no one has the slave open
                time.sleep(0.01)
                continue
            replies = self.board.feed(data)
            if replies:
                os.write(self.master, bytes(replies))

    def close(self):
        self.stop.set()
        self.thread.join(DEADLINE)
        os.close(self.master)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()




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
