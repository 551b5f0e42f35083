"""KESTROW_REPORT end to end: one JSON object, parsed back with Python's json, for every run
that touched the port whatever its end (complete, failed, abandoned, port and file errors,
timed out, a signal), with the counts the board's answers give; names of any bytes; written
in one rename, nothing left beside it; refused before the port is touched when it cannot be
written; nothing written when the port was never touched."""
import json
import os
import random
import signal
import subprocess
import tempfile
import unittest

from unattended import DEADLINE, FOR_GOOD, Target, peers

ODD_NAME = b'img \x1b[2J "q" \\ \n\t caf\xc3\xa9 \xe9\xff.bin'  # controls, quotes, UTF-8 and not


def image(size, seed=1):
    return random.Random(seed).randbytes(size)


class Run:
    """kestrow on a data file of its own in a folder of its own, with KESTROW_REPORT there."""

    def __init__(self, port, data=b"", name=b"image.bin", env=None, report=b"report.json", stdin=None,
                 command=None, start_only=False):
        self.dir = tempfile.mkdtemp(prefix="kestrow-report-").encode()
        self.path = os.path.join(self.dir, name)
        with open(self.path, "wb") as f:
            f.write(data)
        self.report = os.path.join(self.dir, report) if report else None
        e = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
        e = {k.encode(): v.encode() for k, v in e.items()}
        e[b"KESTROW_PORT"] = port.encode() if isinstance(port, str) else port
        if self.report:
            e[b"KESTROW_REPORT"] = self.report
        e.update({k.encode(): v.encode() for k, v in (env or {}).items()})
        self.proc = subprocess.Popen((command or [peers.KESTROW.encode()]) + [self.path, b"10000"], env=e,
                                     stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if not start_only:
            self.finish()

    def finish(self):
        try:
            out, err = self.proc.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        self.rc, self.lines, self.err = self.proc.returncode, out.decode().splitlines(), err.decode()
        return self

    def json(self):
        with open(self.report, "rb") as f:
            text = f.read()
        self.text = text
        return json.loads(text.decode())

    def others(self):
        """What else is in the folder: a temporary left behind would show here."""
        return sorted(set(os.listdir(self.dir)) - {os.path.basename(self.path), os.path.basename(self.report or b"")})

    def clean(self):
        for n in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, n))
        os.rmdir(self.dir)


def expect(size, **fields):
    blocks = (size + 127) // 128
    base = dict(size=size, load_address=0x10000, blocks=blocks, blocks_accepted=blocks, resends=0,
                refused_headers=[], result="complete", exit_status=0)
    base.update(fields)
    return base


KEYS = ("port", "file", "size", "load_address", "blocks", "blocks_accepted", "resends", "refused_headers",
        "result", "exit_status", "seconds", "bytes_per_second")


class Ends(unittest.TestCase):
    command = None

    def check(self, run, expected, port):
        try:
            self.assertEqual(run.others(), [])
            report = run.json()
            self.assertEqual(tuple(report), KEYS)
            self.assertTrue(run.text.endswith(b"}\n") and run.text.count(b"\n") == 1)
            self.assertEqual(report["port"], port)
            self.assertEqual(os.fsencode(report["file"]), run.path)
            self.assertEqual({k: report[k] for k in expected}, expected)
            self.assertEqual(report["exit_status"], run.rc if run.rc >= 0 else 128 - run.rc)
            self.assertGreaterEqual(report["seconds"], 0)
            if report["seconds"] > 0:
                done = min(report["blocks_accepted"] * 128, report["size"])
                self.assertAlmostEqual(report["bytes_per_second"], done / report["seconds"], delta=done / 100 + 1)
        finally:
            run.clean()

    def test_with_kestrow_target(self):
        rows = [
            ("complete", (), 1000, expect(1000)),
            ("refusals_and_resends", ("--refuse", "id,size", "--nak", "0,3,3"), 1000,
             expect(1000, refused_headers=["start id", "size"], resends=2, result="failed", exit_status=1)),
            ("failed", ("--fail",), 300, expect(300, result="failed", exit_status=1)),
            ("empty", (), 0, expect(0)),
        ]
        for name, options, size, expected in rows:
            with self.subTest(name), Target("--pty", "--once", *options) as board:
                run = Run(board.port, image(size))
                self.check(run, expected, board.port)

    def test_file_named_after_the_options(self):
        data = bytes(range(16))
        record = bytes([16, 0, 0, 0]) + data
        hexfile = (":020000040001F9\n:" + record.hex().upper() + f"{-sum(record) & 0xFF:02X}\n:00000001FF\n").encode()
        with Target("--pty", "--once") as board:
            run = Run(board.port, hexfile, name=b"fw.hex", command=[peers.KESTROW.encode(), b"-f", b"ihex", b"--"])
            self.check(run, expect(16), board.port)

    def test_stalls_keys_and_line_failures(self):
        quick = {"KESTROW_TIMEOUT": "0.3"}
        rows = [
            ("timed_out_at_a_block", ("--pty", "--stall", "2"), quick,
             expect(600, blocks_accepted=2, result="timed out", exit_status=5)),
            ("timed_out_at_completion", ("--pty", "--stall", "completion"), quick,
             expect(600, result="timed out", exit_status=5)),
            ("timed_out_on_cts", ("--rfc2217", "0", "--cts-hold", f"{FOR_GOOD}@3"), quick,
             expect(600, blocks_accepted=0, result="timed out", exit_status=5)),
            ("port_error", ("--rfc2217", "0", "--hang-up", "1"), None,
             expect(600, blocks_accepted=1, result="port error", exit_status=4)),
        ]
        for name, options, env, expected in rows:
            with self.subTest(name), Target(*options, scheme="rfc2217" if options[0] != "--pty" else None) as board:
                run = Run(board.port, image(600), env=env)
                self.check(run, expected, board.port)

    def test_port_that_cannot_be_opened(self):
        port = "/no-such-dir/ttyNONE"
        run = Run(port, image(300))
        self.assertEqual((run.rc, run.lines[-1][:len("Can not open port")]), (4, "Can not open port"))
        self.check(run, expect(300, blocks_accepted=0, result="port error", exit_status=4), port)

    def test_key_abandons(self):
        r, w = os.pipe()
        os.write(w, b"q")
        try:
            with Target("--pty", "--silent") as board:
                run = Run(board.port, image(300), stdin=r)
            self.assertEqual(run.lines[-1], "exit:RSgetch()")
            self.check(run, expect(300, blocks_accepted=0, result="abandoned", exit_status=3), board.port)
        finally:
            os.close(r)
            os.close(w)

    def test_data_file_that_shrinks(self):
        # Cut short once the first block is in, before the board answers it.
        with Target("--pty", "--pause", "0") as board:
            run = Run(board.port, image(20000), start_only=True)
            board.wait_for("board", "block 0: the answer waits for SIGUSR1")
            os.truncate(run.path, 10)
            board.signal(signal.SIGUSR1)
            run.finish()
        self.assertEqual((run.rc, run.lines[-1]), (4, "Can not read " + run.path.decode()))
        accepted = run.json()["blocks_accepted"]
        self.assertTrue(1 <= accepted < 157, accepted)  # what was read before the end was found
        self.check(run, expect(20000, blocks_accepted=accepted, result="file error", exit_status=4), board.port)

    def test_names_of_any_bytes_round_trip(self):
        with Target("--pty", "--once") as board:
            run = Run(board.port, image(10), name=ODD_NAME)
        with open(run.report, "rb") as f:
            self.assertNotIn(b"\x1b", f.read())  # never a raw control byte
        self.check(run, expect(10), board.port)


class Signals(unittest.TestCase):
    def test_each_signal_writes_the_report_then_ends_by_it(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig.name), Target("--pty", "--stall", "1") as board:
                run = Run(board.port, image(600), start_only=True)
                board.wait_for("board", "block 1: no answer")
                run.proc.send_signal(sig)
                run.finish()
                self.assertEqual(run.rc, -sig)
                Ends.check(self, run, expect(600, blocks_accepted=1, result="signal", exit_status=128 + sig),
                           board.port)

    def test_with_a_terminal_the_terminal_is_restored_too(self):
        import termios
        master, slave = os.openpty()
        before = termios.tcgetattr(slave)
        try:
            with Target("--pty", "--silent") as board:
                d = tempfile.mkdtemp(prefix="kestrow-report-")
                path, report = os.path.join(d, "i.bin"), os.path.join(d, "r.json")
                with open(path, "wb") as f:
                    f.write(image(10))
                env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
                env.update(KESTROW_PORT=board.port, KESTROW_REPORT=report, TERM="xterm")
                p = subprocess.Popen(["setsid", "--ctty", peers.KESTROW, path, "10000"], env=env, stdin=slave,
                                     stdout=slave, stderr=subprocess.DEVNULL)
                board.wait_for("board", "start id: no answer")
                # The console changes the terminal at its first look for a key, in the first wait.
                peers.wait_for(lambda: termios.tcgetattr(slave) != before, "single-key mode")
                p.terminate()
                self.assertEqual(p.wait(DEADLINE), -signal.SIGTERM)
                with open(report) as f:
                    self.assertEqual(json.load(f)["result"], "signal")
                self.assertEqual(termios.tcgetattr(slave), before)
                self.assertEqual(sorted(os.listdir(d)), ["i.bin", "r.json"])
                os.unlink(path)
                os.unlink(report)
                os.rmdir(d)
        finally:
            os.close(master)
            os.close(slave)


class Refused(unittest.TestCase):
    command = None

    def test_a_file_that_cannot_be_written_is_refused_before_the_port_is_touched(self):
        # The port does not exist: a kestrow that touched it would say "Can not open port".
        port = "socket://127.0.0.1:1"
        rows = [(b"no-such-folder/r.json", "No such file or directory"), (b"", "is a folder"),
                (b"sub/", "is a folder"), (b"/dev/null", "not a regular file")]
        for report, why in rows:
            with self.subTest(report=report):
                run = Run(port, image(10), report=b"x")  # a folder of its own to point into
                run.clean()
                d = run.dir
                os.mkdir(d)
                os.mkdir(os.path.join(d, b"sub"))
                target = report if report.startswith(b"/") else os.path.join(d, report)
                run = Run(port, image(10), report=None, env={"KESTROW_REPORT": target.decode()}, command=self.command)
                self.assertEqual(run.lines, [f"Can not write report {target.decode()}: {why}"])
                self.assertEqual((run.rc, run.err), (2, ""))
                os.rmdir(os.path.join(d, b"sub"))
                os.rmdir(d)
                run.clean()

    def test_runs_that_never_touch_the_port_write_none_and_leave_nothing(self):
        rows = [({"KESTROW_TIMEOUT": "abc"}, 2), ({"KESTROW_CTS": "on"}, 4)]
        for env, rc in rows:
            with self.subTest(env=env):
                run = Run("socket://127.0.0.1:1", image(10), env=env, command=self.command)
                self.assertEqual(run.rc, rc)
                self.assertEqual(sorted(os.listdir(run.dir)), [b"image.bin"])
                run.clean()

    def test_an_old_report_is_replaced_whole(self):
        with Target("--pty", "--once") as board:
            run = Run(board.port, image(10), start_only=True)
            run.finish()
        with open(run.report, "rb") as f:
            first = json.load(f)
        with open(run.report, "w") as f:
            f.write("old " * 1000)
        with Target("--pty", "--once", "--fail") as board:
            again = Run(board.port, image(10), report=None, env={"KESTROW_REPORT": run.report.decode()})
        self.assertEqual(first["result"], "complete")
        with open(run.report, "rb") as f:
            self.assertEqual(json.load(f)["result"], "failed")
        self.assertEqual(sorted(os.listdir(run.dir)), [b"image.bin", b"report.json"])
        run.clean()
        again.clean()


def windows():
    return [os.environ[k].encode() for k in ("WINE_SH",)] + [b"run"] + [
        os.environ[k].encode() for k in ("WINE_DIR", "KESTROW_EXE")]


@unittest.skipUnless("KESTROW_EXE" in os.environ, "kestrow.exe and Wine: the wine.* tests")
class WineReports(unittest.TestCase):
    """kestrow.exe writes the same report, over RFC 2217 (no signals on Windows: Ctrl-C ends
    the program at once)."""

    def test_ends(self):
        with Target("--rfc2217", "0", "--once", "--nak", "1", "--refuse", "address", scheme="rfc2217") as board:
            run = Run(board.port, image(1000), command=windows())
        Ends.check(self, run, expect(1000, resends=1, refused_headers=["load address"], result="failed",
                                     exit_status=1), board.port)
        with Target("--rfc2217", "0", "--stall", "1", scheme="rfc2217") as board:
            run = Run(board.port, image(600), env={"KESTROW_TIMEOUT": "0.3"}, command=windows())
        Ends.check(self, run, expect(600, blocks_accepted=1, result="timed out", exit_status=5), board.port)

    def test_refused_and_untouched(self):
        run = Run("rfc2217://127.0.0.1:1", image(10), report=b"no-such-folder/r.json", command=windows())
        self.assertEqual((run.rc, run.err), (2, ""))
        self.assertTrue(run.lines[0].startswith("Can not write report "), run.lines)
        run.clean()
        Refused.test_runs_that_never_touch_the_port_write_none_and_leave_nothing(self)

    command = property(lambda self: windows())


if __name__ == "__main__":
    unittest.main()
