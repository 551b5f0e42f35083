"""What the unattended-use tests share: boards that stop answering at a chosen message, on a
pty or behind pyserial's RFC 2217 PortManager, and kestrow-target started for a test."""
import os
import subprocess
import sys
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "net", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
import netpeers as peers  # noqa: E402
from netpeers import DEADLINE, Board  # noqa: E402

TARGET = os.environ.get("KESTROW_TARGET_BIN", "kestrow-target")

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


class Target:
    """kestrow-target with the given options; the port string kestrow needs for it."""

    def __init__(self, *options, scheme=None):
        # Unpaced unless the options give a --baud of their own (the last one wins).
        self.proc = subprocess.Popen([TARGET, "--baud", "0", *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        first = self.proc.stdout.readline().split()
        if first[:2] != ["listening", "on"]:
            raise RuntimeError("kestrow-target did not start: " + self.proc.stderr.read())
        self.port = f"{scheme}://{first[2]}" if scheme else first[2]
        self.summaries = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.summaries.append(line.rstrip("\n"))

    def close(self):
        self.proc.terminate()
        self.proc.wait(DEADLINE)
        self.reader.join(DEADLINE)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def timed_run(port, data, env, command=None):
    """run_kestrow, and how long it took."""
    start = time.monotonic()
    result = peers.run_kestrow(port, data, env=env, command=command)
    return result, time.monotonic() - start
