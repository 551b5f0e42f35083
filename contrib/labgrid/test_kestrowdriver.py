"""The labgrid driver run through labgrid itself, in local mode: an environment file, no
coordinator. The board is kestrow-target on a pty (tests/faults/target.py); for network ports,
ser2net exports it as labgrid's exporter does (netpeers' Ser2net). Every wait is on an event
with a deadline only a hang reaches.

    KESTROW_BIN=... KESTROW_TARGET_BIN=... python3 -m unittest test_kestrowdriver
"""
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "net", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "faults"))
import netpeers as peers  # noqa: E402
import target  # noqa: E402

KESTROW = os.environ.get("KESTROW_BIN", "kestrow")
DEADLINE = peers.DEADLINE


# One labgrid run: the environment file, its target, the driver's load(). What load()
# returned or raised goes to standard output as JSON.
RUNNER = """
import json, sys
from labgrid import Environment
target = None
try:
    target = Environment(sys.argv[1]).get_target("main")
    kestrow = target.get_driver("KestrowDriver")
    print(json.dumps({"lines": kestrow.load(*sys.argv[2:])}))
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e), "status": getattr(e, "status", None),
                      "line": getattr(e, "line", None), "output": getattr(e, "output", None)}))
finally:
    if target is not None:
        target.cleanup()
"""


class Failed(Exception):
    """What the driver raised, as the runner told it."""

    def __init__(self, result):
        super().__init__(result["message"])
        self.kind, self.status, self.line, self.output = (result["error"], result["status"], result["line"],
                                                          result["output"])


def transcript(size):
    return peers.transcript(size, 0x10000)


def environment_file(tmp, resource, image, **driver):
    """The environment a farm would write, with this tree's kestrow and driver."""
    attrs = "".join(f"        {k}: {v}\n" for k, v in {"image": "firmware", "address": '"10000"', **driver}.items())
    body = (f"targets:\n"
            f"  main:\n"
            f"    resources:\n{resource}"
            f"    drivers:\n"
            f"      KestrowDriver:\n{attrs}"
            f"images:\n"
            f"  firmware: {image}\n"
            f"tools:\n"
            f"  kestrow: {os.path.abspath(KESTROW)}\n"
            f"imports:\n"
            f"  - {os.path.join(HERE, 'kestrowdriver.py')}\n")
    path = os.path.join(tmp, "env.yaml")
    with open(path, "w") as f:
        f.write(body)
    return path


def network_port(port, protocol):
    return (f"      NetworkSerialPort:\n"
            f"        host: 127.0.0.1\n"
            f"        port: {port}\n"
            f"        speed: 57600\n"
            f"        protocol: {protocol}\n")


class KestrowDriverTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestrow-labgrid-")
        self.addCleanup(self.tmp.cleanup)
        self.data = random.Random(7).randbytes(1500) + b"\xff" * 200
        self.image = os.path.join(self.tmp.name, "image.bin")
        with open(self.image, "wb") as f:
            f.write(self.data)

    def board(self, *options):
        """kestrow-target --pty --once, unpaced: port is its line; image(), what it received."""
        board = target.Board("--pty", *options, workdir=self.tmp.name, log=None)
        self.addCleanup(board.close)
        return board

    def ser2net(self, device, protocol):
        """ser2net in front of the board's pty. rfc2217: the accepter and connector labgrid's
        exporter writes, bound to loopback; raw: a plain tcp accepter, as a farm configures one
        by hand."""
        server = peers.Ser2net(device, mode="labgrid" if protocol == "rfc2217" else "raw", rate=57600)
        self.addCleanup(server.close)
        return server

    def load(self, resource, *filename, **driver):
        """Runs driver.load(*filename) through labgrid in a process of its own, as a farm's job
        runs it, in the test's folder; returns its lines, or raises Failed with what the driver
        raised."""
        env = environment_file(self.tmp.name, resource, self.image, **driver)
        # A session of its own, so that a hang ends with kestrow too, not only the runner.
        proc = subprocess.Popen(["/usr/bin/python3", "-c", RUNNER, env, *filename], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True, cwd=self.tmp.name)
        try:
            out, err = proc.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
        if proc.returncode != 0:
            self.fail(f"the runner failed: {err}")
        result = json.loads(out)
        if "error" in result:
            raise Failed(result)
        return result["lines"]

    def assert_received(self, lines, board):
        self.assertEqual(lines, transcript(len(self.data)))
        self.assertEqual(board.proc.wait(DEADLINE), 0)
        self.assertEqual(board.image(), self.data)

    def test_network_ports_behind_ser2net(self):
        for protocol in ("rfc2217", "raw"):
            with self.subTest(protocol):
                board = self.board()
                server = self.ser2net(board.port, protocol)
                # ser2net reports CTS off for a pty, which has no modem lines.
                lines = self.load(network_port(server.port, protocol), ignore_cts="true")
                self.assert_received(lines, board)

    def test_raw_serial_port(self):
        board = self.board()
        lines = self.load(f"      RawSerialPort:\n        port: {board.port}\n        speed: 57600\n")
        self.assert_received(lines, board)

    def test_failure_raises_the_last_line_and_exit_status(self):
        board = self.board("--fail")
        server = self.ser2net(board.port, "rfc2217")
        with self.assertRaises(Failed) as caught:
            self.load(network_port(server.port, "rfc2217"), ignore_cts="true")
        e = caught.exception
        self.assertEqual((e.kind, e.status, e.line), ("KestrowError", 1, "Download failed"))
        self.assertEqual(e.output, transcript(len(self.data))[:-1] + ["Download failed"])
        self.assertEqual(str(e), "kestrow exit status 1 (the board reported failure): Download failed")

    def test_silent_board_times_out(self):
        board = self.board("--silent")
        started = time.monotonic()
        with self.assertRaises(Failed) as caught:
            self.load(f"      RawSerialPort:\n        port: {board.port}\n", timeout=2.0)
        elapsed = time.monotonic() - started
        self.assertEqual(caught.exception.status, 5)
        self.assertTrue(caught.exception.line.startswith("Timed out"), caught.exception.line)
        self.assertGreaterEqual(elapsed, 2.0)

    def test_a_decimal_address_is_refused_before_kestrow_runs(self):
        board = self.board()
        with self.assertRaises(Failed) as caught:
            self.load(f"      RawSerialPort:\n        port: {board.port}\n", address="10000")
        self.assertEqual(caught.exception.kind, "ValueError")
        self.assertIn("give address as a string in hexadecimal", str(caught.exception))

    def test_a_file_named_like_an_option_is_sent(self):
        # Without "--" kestrow took "-h" for its help, printed it and ended 0: a download
        # reported complete that never happened.
        for name in ("-h", "--version", "-fbinary"):
            with self.subTest(name):
                os.replace(self.image, os.path.join(self.tmp.name, name))
                self.image = os.path.join(self.tmp.name, name)
                board = self.board()
                lines = self.load(f"      RawSerialPort:\n        port: {board.port}\n", name)
                self.assert_received(lines, board)

    def test_values_that_kestrow_would_misread_are_refused_before_it_runs(self):
        # Each is a ValueError naming what is wrong, with the board never touched.
        cases = [
            ({"address": '"-1"'}, "address must be 32-bit hexadecimal"),
            ({"address": '"--help"'}, "address must be 32-bit hexadecimal"),
            ({"address": '" 10000"'}, "address must be 32-bit hexadecimal"),
            ({"address": '"0x"'}, "address must be 32-bit hexadecimal"),
            ({"address": '"1_0000"'}, "address must be 32-bit hexadecimal"),
            ({"address": '"100000000"'}, "address must be 32-bit hexadecimal"),
            ({"address": '"0x10000h"'}, "address must be 32-bit hexadecimal"),
            ({"address": '"\uff11\uff10"'}, "address must be 32-bit hexadecimal"),
            ({"timeout": ".inf"}, "timeout must be a number of seconds above 0 and up to 1000000"),
            ({"timeout": "1000001"}, "timeout must be a number of seconds above 0 and up to 1000000"),
        ]
        for driver, says in cases:
            with self.subTest(driver):
                board = self.board()
                with self.assertRaises(Failed) as caught:
                    self.load(f"      RawSerialPort:\n        port: {board.port}\n", **driver)
                self.assertEqual(caught.exception.kind, "ValueError", str(caught.exception))
                self.assertIn(says, str(caught.exception))
                board.close()
                self.assertFalse(os.path.exists(board.image_path) and board.image(), "the board was sent bytes")

    def test_ports_that_kestrow_would_misread_are_refused(self):
        # Asked of port_string() alone: nothing is run, nothing connects. An empty path would
        # be kestrow's default, the machine's first serial port; "1.2.3" reads as 1.2.0.3.
        raw = '      RawSerialPort:\n        port: "{}"\n'
        for resource, says in [
                (raw.format(""), "the serial port's path must be plain text"),
                (raw.format("/dev/x\\e]2;owned\\a"), "the serial port's path must be plain text"),
                *[(network_port(2001, "rfc2217").replace("127.0.0.1", f'"{host}"'),
                   "the serial server's host must be a name or an IP address")
                  for host in ("1.2.3", "127.1", "017.0.0.1", "0x7f.0.0.1", "2130706433", "a_b", "-x", "host.")]]:
            with self.subTest(resource):
                env = environment_file(self.tmp.name, resource, self.image)
                proc = subprocess.run(["/usr/bin/python3", "-c", PORT_STRING, env], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, timeout=DEADLINE)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                result = json.loads(proc.stdout)
                self.assertEqual(result.get("error"), "ValueError", result)
                self.assertIn(says, result["message"])
        for host, port in [("lab-serial", "rfc2217://lab-serial:2001"), ("10.0.0.7", "rfc2217://10.0.0.7:2001"),
                           ("[::1]", "rfc2217://[::1]:2001")]:
            env = environment_file(self.tmp.name, network_port(2001, "rfc2217").replace("127.0.0.1", f'"{host}"'),
                                   self.image)
            proc = subprocess.run(["/usr/bin/python3", "-c", PORT_STRING, env], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=DEADLINE)
            self.assertEqual(json.loads(proc.stdout), {"port": port}, host)


# The bound driver's port_string(), or what it raised: nothing is run.
PORT_STRING = """
import json, sys
from labgrid import Environment
target = Environment(sys.argv[1]).get_target("main")
try:
    print(json.dumps({"port": target.get_driver("KestrowDriver").port_string()}))
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)}))
target.cleanup()
"""


class DocumentedEnvironment(unittest.TestCase):
    def test_the_environment_file_in_labgrid_md(self):
        # The file as docs/labgrid.md shows it, its import pointed here: labgrid takes it, and
        # the driver reaches the port and sets the variables the page says.
        with open(os.path.join(HERE, "..", "..", "docs", "labgrid.md")) as f:
            page = f.read()
        start = page.index("```yaml\ntargets:\n") + len("```yaml\n")
        body = page[start:page.index("```", start)]
        self.assertIn("  - kestrowdriver.py\n", body)
        with tempfile.TemporaryDirectory(prefix="kestrow-labgrid-") as tmp:
            path = os.path.join(tmp, "board.yaml")
            with open(path, "w") as f:
                f.write(body.replace("  - kestrowdriver.py\n", f"  - {os.path.join(HERE, 'kestrowdriver.py')}\n"))
            proc = subprocess.run(["/usr/bin/python3", "-c", DESCRIBE, path], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=DEADLINE)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(json.loads(proc.stdout), {
            "port": "rfc2217://lab-serial:2001", "tool": "/usr/bin/kestrow",
            "image": os.path.join(tmp, "build", "image.bin"), "address": "10000",
            "KESTROW_PORT": "rfc2217://lab-serial:2001", "KESTROW_PROGRESS": "off", "KESTROW_TIMEOUT": "10.0",
            "KESTROW_CTS": None})


# The driver of an environment file, bound but not loading: what it would run kestrow with.
DESCRIBE = """
import json, sys
from labgrid import Environment
target = Environment(sys.argv[1]).get_target("main")
d = target.get_driver("KestrowDriver")
env = d.environment()
print(json.dumps({"port": d.port_string(), "tool": d.tool,
                  "image": target.env.config.get_image_path(d.image), "address": d.address,
                  **{k: env.get(k) for k in ("KESTROW_PORT", "KESTROW_PROGRESS", "KESTROW_TIMEOUT", "KESTROW_CTS")}}))
target.cleanup()
"""


if __name__ == "__main__":
    unittest.main()
