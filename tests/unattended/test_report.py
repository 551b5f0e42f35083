"""KESTROW_REPORT end to end: one JSON object, parsed back with Python's json, for every run
that touched the port whatever its end (complete, failed, abandoned, port and file errors,
timed out, a signal), with the counts the board's answers give; names of any bytes; written
in one rename, nothing left beside it; refused before the port is touched when it cannot be
written; nothing written when the port was never touched."""
import atexit
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import unittest

from unattended import DEADLINE, FOR_GOOD, Target, peers

ODD_NAME = b'img \x1b[2J "q" \\ \n\t caf\xc3\xa9 \xe9\xff.bin'  # controls, quotes, UTF-8 and not


def image(size, seed=1):
    return random.Random(seed).randbytes(size)


class Run:
    """kestrow on a data file of its own in a folder of its own, with KESTROW_REPORT there."""

    def __init__(self, port, data=b"", name=b"image.bin", env=None, report=b"report.json", stdin=None,
                 command=None, start_only=False, before_start=None, user=None, address=b"10000"):
        self.dir = tempfile.mkdtemp(prefix="kestrow-report-").encode()
        self.path = os.path.join(self.dir, name)
        with open(self.path, "wb") as f:
            f.write(data)
        self.report = os.path.join(self.dir, report) if report else None
        if before_start:
            before_start(self)
        e = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
        e = {k.encode(): v.encode() for k, v in e.items()}
        e[b"KESTROW_PORT"] = port.encode() if isinstance(port, str) else port
        if self.report:
            e[b"KESTROW_REPORT"] = self.report
        e.update({k.encode(): v.encode() for k, v in (env or {}).items()})
        if command is None:
            command = [program_for_others() if user else peers.KESTROW.encode()]
        self.proc = subprocess.Popen(command + [self.path, address], env=e,
                                     stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=(lambda: become(user)) if user else None)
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


# Two users of this machine's other than the one running the tests (which must be root to be them).
VICTIM, OTHER = 4242, 4343


def become(uid):
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)


_for_others = []


def program_for_others():
    """kestrow where another user can run it: the build tree may sit in a folder only its
    owner can enter (a 0700 clone)."""
    if not _for_others:
        folder = tempfile.mkdtemp(prefix="kestrow-bin-")
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, "kestrow")
        shutil.copy2(peers.KESTROW, copy)
        os.chmod(copy, 0o755)
        atexit.register(shutil.rmtree, folder, True)
        _for_others.append(copy.encode())
    return _for_others[0]


def expect(size, **fields):
    blocks = (size + 127) // 128
    base = dict(baud=57600, size=size, load_address=0x10000, blocks=blocks, blocks_accepted=blocks, resends=0,
                refused_headers=[], result="complete", exit_status=0)
    base.update(fields)
    return base


KEYS = ("port", "baud", "file", "size", "load_address", "blocks", "blocks_accepted", "resends", "refused_headers",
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

    def test_the_rate_in_use(self):
        rows = [("variable", {"KESTROW_BAUD": "115200"}, None, 115200),
                ("option over the variable", {"KESTROW_BAUD": "9600"}, [b"-b", b"38400"], 38400)]
        for name, env, options, rate in rows:
            with self.subTest(name), Target("--pty", "--once", "--baud", str(rate)) as board:
                run = Run(board.port, image(300), env=env, command=[peers.KESTROW.encode()] + (options or []))
                self.check(run, expect(300, baud=rate), board.port)
        # Refused before any byte: the report still says what was asked.
        with peers.PyserialServer(peers.Board(), rates=lambda bps: 9600) as server:
            port = f"rfc2217://127.0.0.1:{server.port}"
            run = Run(port, image(300), env={"KESTROW_BAUD": "19200"})
        self.assertEqual(run.lines, [f"Can not open port {port}: the server set the rate to 9600 bit/s, not 19200 bit/s"])
        self.check(run, expect(300, baud=19200, blocks_accepted=0, result="port error", exit_status=4), port)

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


# Every signal whose default action ends the program, as this system numbers them; each ends a
# run the same way. The ones that dump a core by default are marked.
CORE = {"SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGSEGV", "SIGSYS", "SIGXCPU", "SIGXFSZ"}
ENDING = [getattr(signal, n) for n in (
    "SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU",
    "SIGXFSZ", "SIGIO", "SIGPWR", "SIGSYS", "SIGPIPE", "SIGABRT", "SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGTRAP",
    "SIGSTKFLT") if hasattr(signal, n)] + [signal.SIGRTMIN, signal.SIGRTMAX]
SANITIZED = os.environ.get("KESTROW_SANITIZED", "") not in ("", "0", "OFF")
if SANITIZED:  # the sanitizers' own handlers take these, and end the program their way
    ENDING = [s for s in ENDING if s not in (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE)]


def signal_name(sig):
    return signal.Signals(sig).name if sig in signal.Signals._value2member_map_ else f"SIG{sig}"


class Signals(unittest.TestCase):
    def test_each_signal_writes_the_report_then_ends_by_it(self):
        for sig in ENDING:
            with self.subTest(sig=signal_name(sig)), Target("--pty", "--stall", "1") as board:
                run = Run(board.port, image(600), start_only=True)
                board.wait_for("board", "block 1: no answer")
                run.proc.send_signal(sig)
                run.finish()
                self.assertEqual(run.rc, -sig)
                Ends.check(self, run, expect(600, blocks_accepted=1, result="signal", exit_status=128 + sig),
                           board.port)

    def test_with_a_terminal_everything_is_put_back(self):
        """On a terminal, for every signal: the terminal's mode as it was (stty -g), the status
        line erased, the report written, no temporary left, the signal's own end (a core where
        the signal makes one and the limit allows)."""
        import resource
        import stat
        import termios
        try:
            with open("/proc/sys/kernel/core_pattern") as f:
                pattern = f.read().strip()
        except OSError:
            pattern = "|"
        cores_here = not pattern.startswith("|") and "/" not in pattern and not SANITIZED

        def limits():
            resource.setrlimit(resource.RLIMIT_CORE, (256 << 20, 256 << 20) if cores_here else (0, 0))

        for sig in ENDING:
            master, slave = os.openpty()
            out = bytearray()
            done = threading.Event()

            def read():
                import select
                while not done.is_set() or select.select([master], [], [], 0)[0]:
                    if select.select([master], [], [], 0.02)[0]:
                        try:
                            out.extend(os.read(master, 65536))
                        except OSError:
                            return

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            before = termios.tcgetattr(slave)
            stty = subprocess.run(["stty", "-g"], stdin=slave, capture_output=True, text=True).stdout
            d = tempfile.mkdtemp(prefix="kestrow-report-")
            try:
                with self.subTest(sig=signal_name(sig)), Target("--pty", "--stall", "1") as board:
                    path, report = os.path.join(d, "i.bin"), os.path.join(d, "r.json")
                    with open(path, "wb") as f:
                        f.write(image(600))
                    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
                    env.update(KESTROW_PORT=board.port, KESTROW_REPORT=report, TERM="xterm")
                    p = subprocess.Popen(["setsid", "--ctty", peers.KESTROW, path, "10000"], env=env, stdin=slave,
                                         stdout=slave, stderr=subprocess.DEVNULL, cwd=d, preexec_fn=limits)
                    board.wait_for("board", "block 1: no answer")
                    peers.wait_for(lambda: termios.tcgetattr(slave) != before, "single-key mode")
                    peers.wait_for(lambda: b"blocks" in out, "a status line")
                    # setsid forks when it leads a process group already; the child is kestrow.
                    os.kill(p.pid, sig)
                    _, status = os.waitpid(p.pid, 0)
                    p.returncode = 0
                    self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig, status)
                    if sig in [getattr(signal, n) for n in CORE if hasattr(signal, n)] and cores_here:
                        self.assertTrue(os.WCOREDUMP(status), "no core dumped")
                    with open(report) as f:
                        r = json.load(f)
                    self.assertEqual((r["result"], r["exit_status"]), ("signal", 128 + sig))
                    self.assertEqual(termios.tcgetattr(slave), before)
                    self.assertEqual(subprocess.run(["stty", "-g"], stdin=slave, capture_output=True,
                                                    text=True).stdout, stty)
                    left = sorted(n for n in os.listdir(d) if not n.startswith("core"))
                    self.assertEqual(left, ["i.bin", "r.json"])
                    os.write(slave, b"\x1b]end\x07")  # all kestrow wrote is read before this mark
                    peers.wait_for(lambda: out.endswith(b"\x1b]end\x07"), "the terminal's output")
                    shown = bytes(out[:-len(b"\x1b]end\x07")])
                    self.assertTrue(shown.endswith(b"\r\x1b[J"), shown[-80:])  # the status line erased
                    self.assertFalse(stat.S_ISLNK(os.lstat(report).st_mode))
            finally:
                done.set()
                reader.join(DEADLINE)
                os.close(master)
                os.close(slave)
                for n in os.listdir(d):
                    os.unlink(os.path.join(d, n))
                os.rmdir(d)


class BrokenPipe(unittest.TestCase):
    """kestrow FILE ADDRESS | head -2: a standard output that becomes a broken pipe loses the
    messages and nothing else; SIGPIPE sent by another process ends the run as any signal."""

    def test_the_download_goes_on_to_its_end(self):
        rows = [("complete", (), 0, "complete"), ("failed", ("--fail",), 1, "failed")]
        for name, options, rc, result in rows:
            with self.subTest(name), Target("--pty", "--once", *options) as board:
                run = Run(board.port, image(3000), start_only=True)
                self.assertEqual(run.proc.stdout.readline()[:len(b"file size")], b"file size")
                run.proc.stdout.close()  # head -1 has gone
                self.assertEqual(run.proc.wait(DEADLINE), rc)
                self.assertEqual(run.proc.stderr.read(), b"")
                with open(run.report) as f:
                    r = json.load(f)
                self.assertEqual((r["result"], r["exit_status"], r["blocks_accepted"]), (result, rc, 24))
                self.assertEqual(run.others(), [])
                run.proc.stderr.close()
                run.clean()

    def test_sigpipe_from_kill_ends_the_run(self):
        with Target("--pty", "--stall", "1") as board:
            run = Run(board.port, image(600), start_only=True)
            board.wait_for("board", "block 1: no answer")
            subprocess.run(["kill", "-PIPE", str(run.proc.pid)], check=True)
            run.finish()
            self.assertEqual(run.rc, -signal.SIGPIPE)
            Ends.check(self, run, expect(600, blocks_accepted=1, result="signal", exit_status=128 + signal.SIGPIPE),
                       board.port)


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
        rows = [({"KESTROW_TIMEOUT": "abc"}, 2), ({"KESTROW_CTS": "on"}, 2), ({"KESTROW_PROGRESS": "loud"}, 2)]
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


class Settings(unittest.TestCase):
    """Every setting is checked before the report starts: one that is refused ends the run with
    its own line and status and leaves the last report as it was."""

    def test_a_refused_setting_leaves_the_old_report(self):
        rows = [({"KESTROW_PROGRESS": "loud"}, 2, "KESTROW_PROGRESS must be"),
                ({"KESTROW_TIMEOUT": "abc"}, 2, "KESTROW_TIMEOUT"),
                ({"KESTROW_CTS": "on"}, 2, "KESTROW_CTS must be"),
                ({"KESTROW_PORT": "rfc2217://127.0.0.1"}, 4, "Can not open port"),
                ({"KESTROW_PORT": "socket://127.0.0.1:99999"}, 4, "Can not open port")]
        for env, rc, line in rows:
            with self.subTest(env=env):
                old = b'{"result":"complete"}\n'
                run = Run("socket://127.0.0.1:1", image(10), env=env, before_start=lambda r: write(r.report, old))
                self.assertEqual(run.rc, rc)
                self.assertEqual(len(run.lines), 1, run.lines)
                self.assertTrue(run.lines[0].startswith(line), run.lines)
                with open(run.report, "rb") as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(run.others(), [])
                run.clean()


def write(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Placement(unittest.TestCase):
    """Where the report goes: never over the data file, whatever its name; through a link only
    where the system would follow it; over another user's file only where it could be put; with
    the mode the old report had; and a name as long as the system allows."""

    def refused(self, report, why, data=b"firmware", port="socket://127.0.0.1:1", user=None, setup=None):
        run = Run(port, data, report=report, before_start=setup, user=user)
        target = os.path.join(run.dir, report)
        self.assertEqual(run.lines, [f"Can not write report {target.decode()}: {why}"])
        self.assertEqual((run.rc, run.err), (2, ""))
        self.assertEqual(read(run.path), data)
        return run

    def test_never_the_data_file(self):
        def hard_link(r):
            os.link(r.path, r.report)

        def symlink(r):
            os.symlink(b"image.bin", r.report)

        rows = [("same name", b"image.bin", None), ("hard link", b"report.json", hard_link),
                ("symbolic link", b"report.json", symlink)]
        for name, report, setup in rows:
            with self.subTest(name):
                run = self.refused(report, "is the data file", setup=setup)
                run.clean()

    def test_a_name_ending_in_a_slash_after_a_file(self):
        run = self.refused(b"image.bin/", "Not a directory")
        run.clean()

    def test_a_name_as_long_as_the_system_allows(self):
        name = b"r" * (os.pathconf("/tmp", "PC_NAME_MAX") - 5) + b".json"
        with Target("--pty", "--once") as board:
            run = Run(board.port, image(10), report=name)
        self.assertEqual(run.rc, 0, run.lines)
        self.assertEqual(run.json()["result"], "complete")
        self.assertEqual(run.others(), [])
        run.clean()

    def test_an_old_reports_mode_is_kept(self):
        for mode in (0o600, 0o640, 0o444):
            with self.subTest(mode=oct(mode)), Target("--pty", "--once") as board:
                run = Run(board.port, image(10), before_start=lambda r: write(r.report, b"old", mode))
                self.assertEqual(run.rc, 0)
                self.assertEqual(os.stat(run.report).st_mode & 0o7777, mode)
                self.assertEqual(run.json()["result"], "complete")
                run.clean()

    @unittest.skipUnless(os.geteuid() == 0, "runs kestrow as two other users")
    def test_in_a_sticky_folder_only_what_the_system_lets_be_put(self):
        """A folder like /tmp: anyone may make a name, only its owner replace or follow it."""
        def sticky(r, what):
            os.chmod(r.dir, 0o1777)
            os.chown(r.path, VICTIM, VICTIM)
            mine = os.path.join(r.dir, b"mine.json")
            write(mine, b"precious")
            os.chown(mine, VICTIM, VICTIM)
            if what == "file":
                write(r.report, b"forged")
                os.chown(r.report, OTHER, OTHER)
            else:
                os.symlink(b"mine.json", r.report)
                os.lchown(r.report, OTHER if what == "other's link" else VICTIM, VICTIM)

        rows = [("file", "belongs to another user"), ("other's link", "is another user's symbolic link")]
        for what, why in rows:
            with self.subTest(what):
                run = self.refused(b"report.json", why, user=VICTIM, setup=lambda r: sticky(r, what))
                self.assertEqual(read(os.path.join(run.dir, b"mine.json")), b"precious")
                self.assertEqual(run.others(), [b"mine.json"])
                run.clean()
        with self.subTest("own link"), Target("--tcp", "0", "--once", scheme="socket") as board:
            run = Run(board.port, image(10), user=VICTIM, before_start=lambda r: sticky(r, "own link"))
            self.assertEqual(run.rc, 0, run.lines)
            self.assertTrue(os.path.islink(run.report))
            self.assertEqual(json.loads(read(os.path.join(run.dir, b"mine.json")))["result"], "complete")
            run.clean()

    @unittest.skipUnless(os.geteuid() == 0, "runs kestrow as another user")
    def test_a_report_that_cannot_be_put_in_place_is_no_success(self):
        """The folder closed while the download ran: the farm would read the last run's report,
        so the run does not end with 0."""
        def own(r):
            os.chown(r.dir, VICTIM, VICTIM)
            os.chown(r.path, VICTIM, VICTIM)
            write(r.report, b"old")

        # Closed once the first block is in, before the board answers it.
        with Target("--pty", "--once", "--pause", "0") as board:
            os.chmod(board.port, 0o666)
            run = Run(board.port, image(600), user=VICTIM, before_start=own, start_only=True)
            board.wait_for("board", "block 0: the answer waits for SIGUSR1")
            os.chmod(run.dir, 0o500)
            board.signal(signal.SIGUSR1)
            run.finish()
        os.chmod(run.dir, 0o700)
        self.assertEqual(run.lines[-2:], ["complete!", f"Can not write report {run.report.decode()}"])
        self.assertEqual(run.rc, 4)
        self.assertEqual(read(run.report), b"old")  # the temporary stays: a closed folder keeps its names
        run.clean()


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

    def test_never_the_data_file(self):
        def hard_link(r):
            os.link(r.path, r.report)

        for name, report, setup in [("same name", b"image.bin", None), ("hard link", b"report.json", hard_link)]:
            with self.subTest(name):
                run = Run("rfc2217://127.0.0.1:1", b"firmware", report=report, before_start=setup, command=windows())
                self.assertEqual((run.rc, run.err), (2, ""))
                self.assertTrue(run.lines[0].endswith(": is the data file"), run.lines)
                self.assertEqual(read(run.path), b"firmware")
                run.clean()

    command = property(lambda self: windows())


if __name__ == "__main__":
    unittest.main()
