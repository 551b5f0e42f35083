"""What kestrow lets in and out: a server's or a board's bytes never reach the terminal as
they are, and the programs touch no file but those the user named."""
import os
import re
import socket
import subprocess
import sys
import tempfile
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
        self.assertEqual(lines[-1], "Port error: the server set the rate to 458961482 bit/s, not 57600 bit/s")

    def test_raw_server_answering_with_escape_sequences(self):
        with ScriptedServer(ESCAPES) as server:
            lines = self.check(f"socket://127.0.0.1:{server.port}", 4)
        self.assertEqual(lines[-1], "Port error: the server closed the connection")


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
