"""What kestrow lets in and out: a server's or a board's bytes never reach the terminal as
they are, and the programs touch no file but those the user named."""
import fcntl
import os
import pty
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "net", "tests"))
import target  # noqa: E402
from netpeers import ScriptedServer, Server, hang_up, receive, run_kestrow  # noqa: E402

KESTROW = os.environ.get("KESTROW_BIN", "kestrow")
IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253
ESCAPES = b"\x1b[2J\x1b]0;owned\x07\x1b[31m\r\x08\x9b"  # clear, title, colour, CR, BS, CSI


def sb(*value):
    return bytes([IAC, SB, 44]) + bytes(value).replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


class HostileRfc2217Server(Server):
    """Sends opening at once, and then, when the client asks for a rate, answer; then
    hangs up."""

    def __init__(self, opening, answer):
        self.opening, self.answer = opening, answer
        super().__init__()

    def serve(self, conn):
        conn.sendall(self.opening)
        seen = b""
        while bytes([IAC, SB, 44, 1]) not in seen:
            data = receive(conn)
            if not data:
                return
            seen += data
        conn.sendall(self.answer)
        hang_up(conn)


def plain(lines):
    return all(re.fullmatch(r"[\x20-\x7e]*", line) for line in lines)


class WhatReachesTheTerminal(unittest.TestCase):
    """Whatever a server sends, in Telnet commands, in settings it claims, in answers, the
    messages are kestrow's own plain lines."""

    def check(self, port, want_code):
        code, lines, err = run_kestrow(port, b"\x00" * 300)
        self.assertEqual((code, err), (want_code, ""), lines)
        self.assertTrue(plain(lines), lines)
        return lines

    def test_rfc2217_server_sending_escape_sequences_everywhere(self):
        opening = (bytes([IAC, DO, 44, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3]) + sb(107, 0x10)
                   + sb(*b"\x1b]0;x\x07") + bytes([IAC, SB, 0x1b]) + ESCAPES + bytes([IAC, SE]))
        # Its answer to the rate, once asked, is escape sequence bytes too.
        with HostileRfc2217Server(opening, sb(101, 0x1b, 0x5b, 0x32, 0x4a) + ESCAPES) as server:
            lines = self.check(f"rfc2217://127.0.0.1:{server.port}", 4)
        self.assertEqual(lines, [f"Can not open port rfc2217://127.0.0.1:{server.port}: the server set the rate to "
                                 "458961482 bit/s, not 57600 bit/s"])

    def test_raw_server_answering_with_escape_sequences(self):
        with ScriptedServer(ESCAPES) as server:
            lines = self.check(f"socket://127.0.0.1:{server.port}", 4)
        self.assertEqual(lines[-1], "Port error: the server closed the connection")


# A title change and a C1 CSI, raw and as UTF-8: what a hostile name would carry.
HOSTILE = b"\x1b]2;owned\x07\xc2\x9b31m\x9b1J"
SHOWN = "?]2;owned??31m?1J"


def controls(out):
    """The terminal controls in out (C0 but the newline, DEL, C1), or the whole of it when it
    is not UTF-8."""
    try:
        text = out.decode("utf-8")
    except UnicodeDecodeError:
        return out
    return [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F]


class NamesFromOutside(unittest.TestCase):
    """Every name or value kestrow and kestrow-target quote (the port, the data file, what a
    file holds, each setting, the arguments) reaches the screen with its controls as '?'."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kestrow-names-")
        self.cwd = self.dir.name.encode()
        self.write(b"data.bin", b"\x00" * 100)
        self.write(b"bad" + HOSTILE + b".hex", b":10" + HOSTILE + b"\n")
        self.write(b"at100" + HOSTILE + b".hex", b":0101000000FE\n:00000001FF\n")
        self.write(b"raw" + HOSTILE, b"\x00" * 100)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, data):
        with open(os.path.join(self.cwd, name), "wb") as f:
            f.write(data)

    def run_program(self, argv, env=None):
        base = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
        base = {k.encode(): v.encode() for k, v in base.items()}
        base[b"KESTROW_PORT"] = os.path.join(self.cwd, b"no-such-port")
        base.update(env or {})
        r = subprocess.run(argv, env=base, cwd=self.cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return r.returncode, r.stdout + r.stderr

    def test_each_kind_of_name_reaches_the_screen_without_its_controls(self):
        k = KESTROW.encode()
        h = HOSTILE
        rows = [
            ("port path", [k, b"data.bin", b"0"], {b"KESTROW_PORT": b"/dev/x" + h}, 4),
            ("port host", [k, b"data.bin", b"0"], {b"KESTROW_PORT": b"socket://a" + h + b":1"}, 4),
            ("port scheme", [k, b"data.bin", b"0"], {b"KESTROW_PORT": b"x" + h + b"://a:1"}, 4),
            ("port option", [k, b"data.bin", b"0"], {b"KESTROW_PORT": b"rfc2217://a:1?logging=" + h}, 4),
            ("KESTROW_TIMEOUT", [k, b"data.bin", b"0"], {b"KESTROW_TIMEOUT": h}, 2),
            ("KESTROW_PROGRESS", [k, b"data.bin", b"0"], {b"KESTROW_PROGRESS": h}, 2),
            ("KESTROW_CTS", [k, b"data.bin", b"0"], {b"KESTROW_CTS": h}, 2),
            ("KESTROW_REPORT", [k, b"data.bin", b"0"], {b"KESTROW_REPORT": b"no-dir/" + h}, 2),
            ("missing file", [k, b"no" + h, b"0"], {}, 2),
            ("image error", [k, b"-f", b"ihex", b"bad" + h + b".hex"], {}, 2),
            ("image address", [k, b"-f", b"ihex", b"at100" + h + b".hex", b"200"], {}, 2),
            ("raw under auto", [k, b"-f", b"auto", b"raw" + h], {}, 2),
            ("format", [k, b"-f", h, b"data.bin", b"0"], {}, 2),
            ("option", [k, b"--x" + h, b"data.bin", b"0"], {}, 2),
            ("address", [k, b"data.bin", b"1" + h], {}, 2),
            ("target option", [target.TARGET.encode(), b"--bad" + h], {}, 2),
            ("target log", [target.TARGET.encode(), b"--pty", b"--log", b"no-dir/" + h], {}, None),
        ]
        for name, argv, env, code in rows:
            with self.subTest(name):
                status, out = self.run_program(argv, env)
                if code is not None:
                    self.assertEqual(status, code, out)
                self.assertEqual(controls(out), [], out)
                self.assertIn(SHOWN.encode(), out)

    def test_the_wait_notice_names_the_port_without_its_controls(self):
        # A real pty with no board on it, reached by a name that carries the controls; the
        # notice is drawn on a terminal, here another pty.
        board, line = os.openpty()
        port = os.path.join(self.cwd, b"line" + HOSTILE)
        os.symlink(os.ttyname(line).encode(), port)
        screen, screen_end = os.openpty()
        fcntl.ioctl(screen, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 300, 0, 0))  # room for the whole notice
        proc = subprocess.Popen([KESTROW.encode(), b"data.bin", b"0"], cwd=self.cwd,
                                env=dict(os.environ, KESTROW_PORT=port), stdin=subprocess.DEVNULL,
                                stdout=screen_end, stderr=screen_end, start_new_session=True)
        self.addCleanup(kill_if_running, proc.pid)
        os.close(screen_end)
        seen = b""
        while b"waiting for the board's answer on" not in seen or not seen.endswith(b"\r"):
            ready, _, _ = select.select([screen], [], [], 30)
            self.assertTrue(ready, seen)
            seen += os.read(screen, 1000)
        proc.kill()
        proc.wait()
        for fd in (board, line, screen):
            os.close(fd)
        self.assertIn(b"line" + SHOWN.encode(), seen)
        for control in (b"\x1b]", b"\x07", b"\x9b"):
            self.assertNotIn(control, seen)

    def test_text_that_is_no_control_is_shown_as_typed(self):
        name = "café日本 ½".encode()
        status, out = self.run_program([KESTROW.encode(), name, b"0"])
        # The line as typed, then the system's reason on a line of its own.
        self.assertEqual((status, out), (2, b"Can not open " + name + b"\n" + name + b": No such file or directory\n"))
        status, out = self.run_program([KESTROW.encode(), b"data.bin", b"0"], {b"KESTROW_PORT": b"/dev/" + name})
        self.assertEqual(status, 4)
        self.assertTrue(out.startswith(b"Can not open port /dev/" + name + b": "), out)


def read_until_closed(fd, deadline=60):
    """All that comes on a pty master until its last slave is closed."""
    out = b""
    while True:
        ready, _, _ = select.select([fd], [], [], deadline)
        if not ready:
            raise AssertionError(f"still open after {deadline} s: {out!r}")
        try:
            data = os.read(fd, 4096)
        except OSError:  # EIO: every slave closed
            return out
        if not data:
            return out
        out += data


def kill_if_running(pid):
    """Ends a kestrow that a failing check left waiting; one already ended stays to be reaped."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class OwnTerminal(unittest.TestCase):
    """The terminal kestrow runs in is never taken for the port, by any name: nothing is sent
    to it and its settings stay as they were."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kestrow-own-")
        self.data = os.path.join(self.dir.name, "data.bin")
        with open(self.data, "wb") as f:
            f.write(b"\x00" * 100)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}

    def tearDown(self):
        self.dir.cleanup()

    def test_the_controlling_terminal_by_any_name(self):
        for name in ("/dev/tty", "its /dev/pts name"):
            with self.subTest(name):
                pid, master = pty.fork()
                if pid == 0:  # a session of its own, the new pty its controlling terminal
                    port = "/dev/tty" if name == "/dev/tty" else os.ttyname(0)
                    os.execve(KESTROW, [KESTROW, self.data, "0"], dict(self.env, KESTROW_PORT=port))
                found = termios.tcgetattr(master)
                try:
                    out = read_until_closed(master, 30)
                finally:
                    kill_if_running(pid)
                _, status = os.waitpid(pid, 0)
                now = termios.tcgetattr(master)
                os.close(master)
                self.assertEqual(os.waitstatus_to_exitcode(status), 4, out)
                self.assertRegex(out, rb"^Can not open port /dev/\S+: it is this program's own terminal\r\n$")
                self.assertEqual(now, found)

    def test_a_tty_that_is_standard_input_output_or_error(self):
        for k, stream in enumerate(("stdin", "stdout", "stderr")):
            with self.subTest(stream):
                master, slave = os.openpty()
                streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
                streams[stream] = slave
                found = termios.tcgetattr(master)
                # No controlling terminal: only the stream makes the pty kestrow's own.
                proc = subprocess.Popen([KESTROW, self.data, "0"], env=dict(self.env, KESTROW_PORT=os.ttyname(slave)),
                                        start_new_session=True, **streams)
                os.close(slave)
                try:
                    seen = read_until_closed(master, 30)
                finally:
                    kill_if_running(proc.pid)
                out = proc.stdout.read() if k != 1 else seen
                proc.communicate(timeout=60)
                now = termios.tcgetattr(master)
                os.close(master)
                self.assertEqual(proc.returncode, 4, out)
                self.assertIn(b"it is this program's own terminal", out)
                self.assertNotIn(b"DAT", seen)
                self.assertEqual(now, found)

    def test_another_pty_is_a_port_like_any(self):
        own_master, own_slave = os.openpty()
        master, slave = os.openpty()
        port = os.ttyname(slave)  # held open until kestrow has it: a pty with no slave open has no line
        proc = subprocess.Popen([KESTROW, self.data, "0"], env=dict(self.env, KESTROW_PORT=port),
                                stdin=subprocess.DEVNULL, stdout=own_slave, stderr=own_slave, start_new_session=True)
        os.close(own_slave)
        self.addCleanup(kill_if_running, proc.pid)
        seen = b""
        while b"DAT" not in seen:
            ready, _, _ = select.select([master], [], [], 30)
            self.assertTrue(ready, seen)
            seen += os.read(master, 100)
        os.close(slave)
        os.close(master)  # the board goes: a port error ends it
        out = read_until_closed(own_master)
        proc.wait(timeout=60)
        os.close(own_master)
        self.assertEqual(proc.returncode, 4, out)
        self.assertIn(b"Port error", out)


class Traced:
    """A program run under strace, so that every call that names a file can be looked at."""

    def __init__(self, argv, env, cwd, **popen):
        self.dir = tempfile.TemporaryDirectory(prefix="kestrow-strace-")
        self.log = os.path.join(self.dir.name, "trace")
        # LeakSanitizer cannot run under a tracer; the sanitizer tree's leak checks are
        # the other tests' job.
        env = dict(env, ASAN_OPTIONS="detect_leaks=0")
        self.proc = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=%file", "-o", self.log] + argv,
                                     env=env, cwd=cwd, stdin=subprocess.DEVNULL, **popen)

    def calls(self):
        """[(syscall, path, flags)], once the program has ended, after its own execve."""
        calls = []
        with open(self.log) as f:
            for line in f:
                m = re.match(r'\d+\s+(\w+)\((?:AT_FDCWD, |\d+, )?"([^"]*)"(?:, ([A-Z_|]+))?', line)
                if m and m.group(2):  # an empty path is a call on a descriptor already open
                    calls.append((m.group(1), m.group(2), m.group(3) or ""))
        self.dir.cleanup()
        return calls[1:] if calls and calls[0][0] == "execve" else calls


CHANGES = {"unlink", "unlinkat", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "link", "linkat",
           "symlink", "symlinkat", "truncate", "chmod", "fchmodat", "chown", "fchownat", "lchown", "utimensat",
           "mknod", "mknodat", "creat"}
SYSTEM = ("/etc/", "/lib", "/usr/", "/proc/", "/sys/", "/dev/")


class OnlyTheNamedFiles(unittest.TestCase):
    """kestrow opens the data file to read and the port to use, and nothing else of the
    user's; it changes no file at all. kestrow-target writes only its --image and --log."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kestrow-files-")
        self.data = os.path.join(self.dir.name, "image.bin")
        with open(self.data, "wb") as f:
            f.write(os.urandom(5000))
        with open(os.path.join(self.dir.name, "other.bin"), "wb") as f:
            f.write(b"not named")

    def tearDown(self):
        self.dir.cleanup()

    def kestrow(self, port):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
        env["KESTROW_PORT"] = port
        t = Traced([KESTROW, os.path.basename(self.data), "10000"], env, self.dir.name,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, _ = t.proc.communicate(timeout=120)
        return t.proc.returncode, out.decode(), t.calls()

    def check(self, calls, writable, readable):
        self.assertTrue(calls)
        for call, path, flags in calls:
            with self.subTest(call=call, path=path):
                self.assertNotIn(call, CHANGES)
                self.assertNotIn(call, ("execve", "execveat"))  # runs no other program
                writes = any(f in flags for f in ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"))
                if writes:
                    self.assertTrue(path in writable or path == "/dev/null", path)
                else:
                    self.assertTrue(path in readable or path in writable or path == "/dev/null"
                                    or path.startswith(SYSTEM), path)

    def test_a_download_to_kestrow_target_on_a_pty(self):
        board = target.TargetBoard("--pty", "", target.Plan(), self.dir.name, 5000)
        code, out, calls = self.kestrow(board.port)
        self.assertEqual(code, 0, out)
        self.assertTrue(board.close().complete)
        self.check(calls, {board.port}, {"image.bin", self.data})

    def test_a_download_over_rfc2217(self):
        board = target.TargetBoard("--rfc2217", "rfc2217", target.Plan(), self.dir.name, 5000)
        code, out, calls = self.kestrow(board.port)
        self.assertTrue(board.close().complete)
        self.assertEqual(code, 0, out)
        self.check(calls, set(), {"image.bin", self.data})

    def test_a_port_that_is_not_there(self):
        # The hint lists the serial ports that exist: it looks in /dev and /sys only.
        missing = os.path.join(self.dir.name, "ttyUSB9")
        code, out, calls = self.kestrow(missing)
        self.assertEqual(code, 4, out)
        self.check(calls, {missing}, {"image.bin", self.data})

    def test_kestrow_target_writes_only_its_image_and_log(self):
        image, log = (os.path.join(self.dir.name, n) for n in ("out.img", "out.log"))
        t = Traced([target.TARGET, "--pty", "--once", "--baud", "0", "--image", image, "--log", log], dict(os.environ),
                   self.dir.name, stdout=subprocess.PIPE)
        port = t.proc.stdout.readline().decode().split()[-1]
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
        host = subprocess.run([KESTROW, self.data, "10000"], env=dict(env, KESTROW_PORT=port),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(host.returncode, 0, host.stdout)
        t.proc.communicate(timeout=120)
        self.assertEqual(t.proc.returncode, 0)
        self.check(t.calls(), {image, log, port, "/dev/ptmx"}, set())


class BoardOnLoopback(unittest.TestCase):
    """kestrow-target's TCP lines listen on 127.0.0.1 unless told otherwise."""

    def test_listens_on_loopback_only(self):
        for option, scheme in (("--tcp", "socket"), ("--rfc2217", "rfc2217")):
            with self.subTest(option), tempfile.TemporaryDirectory() as d:
                board = target.Board(option, scheme=scheme, workdir=d)
                port = int(board.port.rsplit(":", 1)[1])
                self.assertIn(f"://127.0.0.1:{port}", board.port)
                self.assertEqual(listening_addresses(port), {"127.0.0.1"})
                board.close()


def listening_addresses(port):
    """The addresses the kernel has a listening TCP socket on for port."""
    found = set()
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            address, p = local.split(":")
            if state == "0A" and int(p, 16) == port:
                raw = bytes.fromhex(address)
                # The kernel prints each 32-bit word in host order (little-endian here).
                words = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                found.add(socket.inet_ntop(socket.AF_INET if width == 8 else socket.AF_INET6, words))
    return found


if __name__ == "__main__":
    unittest.main()
