"""KESTROW_TIMEOUT end to end: the real kestrow ends each kind of wait that goes the limit
with no byte moving (the answer to the start identifier, clear-to-send, the answer to a block,
the completion byte) with one line and exit status 5, on a pty and over RFC 2217; downloads
far longer than the limit go through; a bad value is refused before the port is touched; and
unset or empty, a silent board is waited for as before."""
import os
import random
import signal
import subprocess
import tempfile
import time
import unittest

from unattended import DEADLINE, FOR_GOOD, Target, peers, timed_run
from netpeers import transcript

LIMIT = "0.5"
ANSWER = f"Timed out: no answer from the board in {LIMIT} s"
CTS = f"Timed out: clear-to-send off for {LIMIT} s"
RULE = "KESTROW_TIMEOUT must be seconds above 0 and up to 1000000, such as 10 or 2.5"
PHASES = transcript(0, 0x10000)  # the phase lines, in order


def image(size, seed=1):
    return random.Random(seed).randbytes(size)


PTY = ("--pty",)
RFC2217 = ("--rfc2217", "0")

# (name, the board's line and faults, size, the line before the time-out, the time-out's line)
STALLS = [
    ("start_on_a_pty", PTY + ("--stall", "id"), 300, "Send start ID...", ANSWER),
    ("block_on_a_pty", PTY + ("--stall", "1"), 300, "Send packet data...", ANSWER),
    ("completion_on_a_pty", PTY + ("--stall", "completion"), 300, "Data transfer finished.", ANSWER),
    ("start_over_rfc2217", RFC2217 + ("--stall", "id"), 300, "Send start ID...", ANSWER),
    # CTS off once the start identifier is in, before its answer, and for good.
    ("cts_over_rfc2217", RFC2217 + ("--cts-hold", f"{FOR_GOOD}@3"), 300, "Send load address...", CTS),
    # ... once block 0 is in (3 + 4 + 4 + 130 bytes).
    ("cts_mid_download_over_rfc2217", RFC2217 + ("--cts-hold", f"{FOR_GOOD}@141"), 600, "Send packet data...", CTS),
    ("block_over_rfc2217", RFC2217 + ("--stall", "2"), 600, "Send packet data...", ANSWER),
    ("completion_over_rfc2217", RFC2217 + ("--stall", "completion"), 300, "Data transfer finished.", ANSWER),
]


def board(options):
    return Target(*options, scheme="rfc2217" if options[0] == "--rfc2217" else None)


class Stalls(unittest.TestCase):
    command = None  # the Linux build; a subclass runs kestrow.exe

    def test_each_wait(self):
        for name, options, size, before, last in STALLS:
            with self.subTest(name):
                if self.command and options[0] == "--pty":
                    continue  # kestrow.exe reaches its boards over the network here
                with board(options) as b:
                    (rc, lines, err), took = timed_run(b.port, image(size), {"KESTROW_TIMEOUT": LIMIT}, self.command)
                self.assertEqual(lines[-2:], [before, last])
                self.assertEqual((rc, err), (5, ""))
                # Everything before it is the transcript up to that phase: nothing else is said.
                self.assertEqual(lines[1:-1], PHASES[1:PHASES.index(before) + 1])
                self.assertGreaterEqual(took, float(LIMIT))  # never before the limit

    def test_a_key_still_ends_the_wait_first(self):
        with board(RFC2217 + ("--silent",)) as b:
            rc, lines, _ = peers.run_kestrow(b.port, image(10), env={"KESTROW_TIMEOUT": "60"},
                                             keys=("Send start ID...", b"q"), command=self.command)
        self.assertEqual((rc, lines[-1]), (3, "exit:RSgetch()"))


class Stops(unittest.TestCase):
    def test_a_stop_is_not_a_stall(self):
        """Stopped in a wait for longer than the limit (Ctrl-Z, kill -STOP), then continued: the
        wait has its whole limit again from the continue, and then ends as any stall does."""
        with Target("--pty", "--silent") as board, tempfile.NamedTemporaryFile() as f:
            f.write(image(300))
            f.flush()
            env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
            env.update(KESTROW_PORT=board.port, KESTROW_TIMEOUT="1")
            p = subprocess.Popen([peers.KESTROW, f.name, "10000"], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                first = [p.stdout.readline().rstrip("\n") for _ in range(2)]
                self.assertEqual(first[1], "Send start ID...")
                p.send_signal(signal.SIGSTOP)
                time.sleep(1.5)
                continued = time.monotonic()
                p.send_signal(signal.SIGCONT)
                out, err = p.communicate(timeout=DEADLINE)
                took = time.monotonic() - continued
            finally:
                if p.poll() is None:
                    p.kill()
                p.wait()
        self.assertEqual((p.returncode, out.splitlines(), err), (5, ["Timed out: no answer from the board in 1 s"], ""))
        self.assertGreaterEqual(took, 0.99)


class OnATerminal(unittest.TestCase):
    def test_status_line_erased_and_terminal_restored(self):
        import select
        import termios
        from host import screen
        with tempfile.NamedTemporaryFile() as f, Target("--pty", "--stall", "40") as board:
            f.write(image(128 * 60))
            f.flush()
            master, slave = os.openpty()
            before = termios.tcgetattr(slave)
            env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
            env.update(KESTROW_PORT=board.port, KESTROW_TIMEOUT="1.5", TERM="xterm")
            p = subprocess.Popen(["setsid", "--ctty", peers.KESTROW, f.name, "10000"], env=env, stdin=slave,
                                 stdout=slave, stderr=subprocess.PIPE)
            out = bytearray()
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end:
                ended = p.poll() is not None
                r, _, _ = select.select([master], [], [], 0 if ended else 0.05)
                if r:
                    out += os.read(master, 65536)
                elif ended:
                    break
            rc = p.wait(DEADLINE)
            after = termios.tcgetattr(slave)
            p.stderr.close()
            os.close(master)
            os.close(slave)
        lines = screen(out)
        # The status line was drawn (a wait of over a second is named on it), then erased.
        self.assertIn(b"waiting for the board's answer", bytes(out))
        self.assertEqual(lines[-3:], ["Send packet data...", "Timed out: no answer from the board in 1.5 s", ""])
        self.assertEqual(rc, 5)
        self.assertEqual(after, before)


class Values(unittest.TestCase):
    command = None

    def test_bad_values_are_refused_before_the_port_is_touched(self):
        # The port does not exist: a kestrow that touched it would say "Can not open port".
        for value in ("abc", "0", "-1", "1e999", "inf", "nan", " 5", "5 ", "+5", "0x10", "1,5", "1000001",
                      "\x1b[2J"):
            with self.subTest(value=value):
                rc, lines, err = peers.run_kestrow("socket://127.0.0.1:1", image(10),
                                                   env={"KESTROW_TIMEOUT": value}, command=self.command)
                shown = value.replace("\x1b", "?")
                self.assertEqual(lines, [f"{RULE}, not '{shown}'"])
                self.assertEqual((rc, err), (2, ""))


class Downloads(unittest.TestCase):
    """It bounds stalls, not downloads."""

    def test_paced_download_many_times_longer_than_the_limit(self):
        data = image(32 * 1024)  # about 6 s at 57600 bit/s, each wait about 25 ms
        with Target("--pty", "--once", "--baud", "57600") as board:
            (rc, lines, err), took = timed_run(board.port, data, {"KESTROW_TIMEOUT": "2"})
        self.assertEqual((rc, lines, err), (0, transcript(len(data), 0x10000), ""))
        self.assertGreater(took, 4)

    def test_four_mebibytes_with_a_short_limit(self):
        data = image(4 * 1024 * 1024, seed=2)  # 16 MiB does the same, four times as long
        with Target("--pty", "--once", log=None) as board:
            (rc, lines, err), took = timed_run(board.port, data, {"KESTROW_TIMEOUT": "1"})
            board.proc.wait(DEADLINE)
        self.assertEqual((rc, lines, err), (0, transcript(len(data), 0x10000), ""))
        self.assertIn("result=complete", board.summaries[-1])

    def test_kestrow_target_holding_cts_and_answering_late(self):
        # kestrow-target's own faults: an answer later than the limit, CTS held off mid-download.
        rows = [(("--pty", "--turnaround", "5000"), None, "Send start ID...", ANSWER),
                (("--rfc2217", "0", "--cts-hold", "60000@300"), "rfc2217", "Send packet data...", CTS)]
        for options, scheme, before, last in rows:
            with self.subTest(options=options), Target(*options, scheme=scheme) as board:
                (rc, lines, err), _ = timed_run(board.port, image(1000), {"KESTROW_TIMEOUT": LIMIT})
                self.assertEqual((rc, lines[-2:], err), (5, [before, last], ""))


class Unset(unittest.TestCase):
    def test_unset_or_empty_waits_for_a_silent_board_as_before(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(image(10))
            f.flush()
            for timeout in (None, ""):
                with self.subTest(timeout=timeout), Target("--pty", "--silent") as board:
                    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
                    env["KESTROW_PORT"] = board.port
                    if timeout is not None:
                        env["KESTROW_TIMEOUT"] = timeout
                    p = subprocess.Popen([peers.KESTROW, f.name, "10000"], env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL)
                    try:
                        board.wait_for("board", "start id: no answer")
                        time.sleep(1.5)  # three limits of the other tests: none of them ends this one
                        self.assertIsNone(p.poll())
                    finally:
                        p.kill()
                        p.wait(DEADLINE)


def windows():
    """How to start kestrow.exe under Wine, when the test run has it."""
    return [os.environ["WINE_SH"], "run", os.environ["WINE_DIR"], os.environ["KESTROW_EXE"]]


@unittest.skipUnless("KESTROW_EXE" in os.environ, "kestrow.exe and Wine: the wine.* tests")
class WineStalls(Stalls):
    """kestrow.exe: the same waits over RFC 2217, the same lines and exit statuses."""

    @property
    def command(self):
        return windows()


@unittest.skipUnless("KESTROW_EXE" in os.environ, "kestrow.exe and Wine: the wine.* tests")
class WineValues(Values):
    @property
    def command(self):
        return windows()


if __name__ == "__main__":
    unittest.main()
