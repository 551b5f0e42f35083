"""The labgrid driver run through labgrid itself, in local mode: an environment file, no
coordinator. The board is kestrow-target on a pty; for network ports, ser2net exports it the
way labgrid's exporter does. Every wait is on an event with a deadline only a hang reaches.

    KESTROW_BIN=... KESTROW_TARGET_BIN=... python3 -m unittest test_kestrowdriver
"""
import json
import os
import random
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

KESTROW = os.environ.get("KESTROW_BIN", "kestrow")
TARGET = os.environ.get("KESTROW_TARGET_BIN", "kestrow-target")
HERE = os.path.dirname(os.path.abspath(__file__))
DEADLINE = 60.0


# One labgrid run: the environment file, its target, the driver's load(). What load()
# returned or raised goes to standard output as JSON.
RUNNER = """
import json, sys
from labgrid import Environment
target = None
try:
    target = Environment(sys.argv[1]).get_target("main")
    kestrow = target.get_driver("KestrowDriver")
    print(json.dumps({"lines": kestrow.load()}))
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
    return [f"file size = {size} load address = 0x10000", "Send start ID...", "Send load address...",
            "Send file size...", "Send packet data...", "Data transfer finished.", "complete!"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what):
    end = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > end:
            raise TimeoutError(what)
        time.sleep(0.01)


class Board:
    """kestrow-target --pty --once: the port it made, and what it received."""

    def __init__(self, tmp, *args):
        self.image = os.path.join(tmp, "received.bin")
        self.proc = subprocess.Popen([TARGET, "--pty", "--once", "--baud", "0", "--image", self.image, *args],
                                     stdout=subprocess.PIPE, text=True)
        line = self._first_line()
        if not line.startswith("listening on "):
            raise RuntimeError(f"kestrow-target said: {line!r}")
        self.port = line.removeprefix("listening on ").strip()
        self.rest = []
        self.reader = threading.Thread(target=lambda: self.rest.extend(self.proc.stdout), daemon=True)
        self.reader.start()

    def _first_line(self):
        timer = threading.Timer(DEADLINE, self.proc.kill)
        timer.start()
        try:
            return self.proc.stdout.readline()
        finally:
            timer.cancel()

    def received(self):
        with open(self.image, "rb") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(DEADLINE)
        self.reader.join(DEADLINE)
        self.proc.stdout.close()


class Ser2net:
    """ser2net in front of the board's pty. rfc2217: exactly the exporter's command line,
    bound to loopback; raw: a plain tcp accepter, as a farm configures one by hand."""

    def __init__(self, device, protocol):
        self.port = free_port()
        accepter = (f"telnet(rfc2217,mode=server),127.0.0.1,{self.port}" if protocol == "rfc2217"
                    else f"tcp,127.0.0.1,{self.port}")
        self.proc = subprocess.Popen(
            ["ser2net", "-d", "-n",
             "-Y", f"connection: &con01#  accepter: {accepter}",
             "-Y", f"  connector: serialdev(nouucplock=true),{device},57600n81,local"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._listening, "ser2net listening")

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"ser2net ended with status {self.proc.returncode}")
        want = f"0100007F:{self.port:04X}"
        with open("/proc/net/tcp") as f:
            return any(line.split()[1] == want and line.split()[3] == "0A" for line in f.readlines()[1:])

    def close(self):
        self.proc.terminate()
        self.proc.wait(DEADLINE)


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

    def board(self, *args):
        board = Board(self.tmp.name, *args)
        self.addCleanup(board.close)
        return board

    def ser2net(self, device, protocol):
        server = Ser2net(device, protocol)
        self.addCleanup(server.close)
        return server

    def load(self, resource, **driver):
        """Runs driver.load() through labgrid in a process of its own, as a farm's job runs
        it; returns its lines, or raises Failed with what the driver raised."""
        env = environment_file(self.tmp.name, resource, self.image, **driver)
        # A session of its own, so that a hang ends with kestrow too, not only the runner.
        proc = subprocess.Popen(["/usr/bin/python3", "-c", RUNNER, env], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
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
        self.assertEqual(board.received(), self.data)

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


class DocumentedEnvironment(unittest.TestCase):
    def test_the_environment_file_in_farms_md(self):
        # The file as docs/farms.md shows it, its import pointed here: labgrid takes it, and
        # the driver reaches the port and sets the variables the page says.
        with open(os.path.join(HERE, "..", "..", "docs", "farms.md")) as f:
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
