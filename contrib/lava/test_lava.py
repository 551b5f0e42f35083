#!/usr/bin/python3
"""The LAVA device type run by LAVA itself: the template rendered with lava-server's own base
templates (from Debian's lava-server package, unpacked into CACHE), and jobs run by lava-run
against kestrow-target on a pty behind ser2net on loopback. Every wait is on an event with a
deadline only a hang reaches.

    KESTROW_BIN=... KESTROW_TARGET_BIN=... test_lava.py CACHE

Exit 77 with one line where LAVA cannot run here (not root, no lava-run, no lava-server).
"""
import glob
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "net", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "faults"))
import netpeers as peers  # noqa: E402
import render  # noqa: E402
import target  # noqa: E402

# Absolute: LAVA runs the command in its own download folder.
KESTROW = os.path.abspath(os.environ["KESTROW_BIN"]) if "KESTROW_BIN" in os.environ else shutil.which("kestrow")
SKIP = 77
DEADLINE = peers.DEADLINE
RATE = 115200  # the board's pace: a download of a few seconds at most
TEMPLATES = None  # lava-server's device-types folder, set by main()


def transcript(size):
    return peers.transcript(size, 0x10000)


def lava_server_templates(cache):
    """lava-server's device-types folder, unpacked once from the package apt-get downloads."""
    folder = os.path.join(cache, "device-types")
    if os.path.exists(os.path.join(folder, "base.jinja2")):
        return folder
    work = tempfile.mkdtemp(dir=cache)
    try:
        got = subprocess.run(["apt-get", "download", "lava-server"], cwd=work, capture_output=True)
        debs = glob.glob(os.path.join(work, "*.deb"))
        if got.returncode != 0 or not debs:
            return None
        subprocess.run(["dpkg-deb", "-x", debs[0], os.path.join(work, "x")], check=True)
        try:
            os.rename(os.path.join(work, "x/usr/share/lava-server/device-types"), folder)
        except OSError:
            pass  # another test unpacked it first
        return folder
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Lava(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.job_id = os.getpid() * 100

    def board(self, *options):
        """kestrow-target on a pty, paced at RATE and serving one download after another, and
        ser2net's telnet(rfc2217) port in front of it on loopback: the board and the port."""
        board = target.Board("--pty", "--baud", str(RATE), *options, workdir=self.tmp, once=False, log=None)
        self.addCleanup(board.close)
        ser2net = peers.Ser2net(board.port, mode="rfc2217", rate=57600)
        self.addCleanup(ser2net.close)
        return board, ser2net.port

    def device(self, port, timeout=10):
        """The example dictionary pointed at PORT on loopback, rendered as lava-server would."""
        with open(os.path.join(HERE, "kestrow-01.jinja2")) as f:
            text = f.read()
        text = text.replace("lab-serial:2001", f"127.0.0.1:{port}").replace("lab-serial 2001", f"127.0.0.1 {port}")
        text = text.replace("kestrow_timeout = 10", f"kestrow_timeout = {timeout}")
        text = text.replace("kestrow_baud = 57600", f"kestrow_baud = {RATE}")  # the board's rate
        # ser2net in front of a pty reports CTS off: a pty has no modem lines.
        text += "{% set kestrow_cts = 'ignore' %}\n"
        text += "{% set kestrow_command = '" + KESTROW + "' %}\n"
        dictionary = os.path.join(self.tmp, "board.jinja2")
        with open(dictionary, "w") as f:
            f.write(text)
        path = os.path.join(self.tmp, "device.yaml")
        with open(path, "w") as f:
            f.write(render.render(dictionary, [HERE, TEMPLATES]))
        return path

    def job(self, image):
        """The example job, its image the file IMAGE."""
        with open(os.path.join(HERE, "flash-job.yaml")) as f:
            job = yaml.safe_load(f)
        with open(image, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        job["actions"][0]["deploy"]["images"]["image"] = {"url": "file://" + image, "sha256sum": digest}
        path = os.path.join(self.tmp, "job.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(job, f)
        return path

    def run_lava(self, device, job, watch=None):
        """lava-run's exit status, its log (one record a line), the results it logged by case
        (the job's as result.yaml has it), and what WATCH returned, called with lava-run's pid
        while it runs."""
        self.job_id += 1
        out = os.path.join(self.tmp, "out")
        with open(os.path.join(self.tmp, "lava.log"), "w+") as log:
            proc = subprocess.Popen(["/usr/bin/python3", "/usr/bin/lava-run", "--job-id", str(self.job_id),
                                     "--output-dir", out, "--device", device, job],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
            try:
                watched = watch(proc.pid) if watch else None
                status = proc.wait(timeout=DEADLINE * 3)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            log.seek(0)
            records = [yaml.safe_load(line) for line in log if line.startswith("{")]
        results = {r["msg"]["case"]: r["msg"] for r in records if r.get("lvl") == "results"}
        with open(os.path.join(out, "result.yaml")) as f:
            self.assertEqual(yaml.safe_load(f), results["job"])
        return status, records, results, watched

    @staticmethod
    def command_lines(records):
        """The flasher command's output as LAVA logged it: each line after its '>> '."""
        return [r["msg"][3:].rstrip("\r") for r in records
                if isinstance(r.get("msg"), str) and r["msg"].startswith(">> ")]

    def image(self, name, size):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def test_a_job_flashes_the_board(self):
        # A name with a space: LAVA splits the command into words after it puts the file in.
        image = self.image("firmware 1.2.bin", 20000)
        board, port = self.board()
        status, records, results, _ = self.run_lava(self.device(port), self.job(image))
        self.assertEqual(self.command_lines(records), transcript(20000))
        self.assertFalse([r for r in records if "\x1b" in str(r.get("msg"))], "escapes in LAVA's log")
        self.assertEqual((status, results["job"]["result"]), (0, "pass"))
        self.assertEqual([case for case, r in results.items() if r["result"] != "pass"], [])
        self.assertIn("result=complete", board.summary())
        with open(image, "rb") as sent:
            self.assertEqual(sent.read(), board.image())

    def kestrow_waiting(self, lava_run):
        """Standard input, environment and arguments of the kestrow that lava-run (pid LAVA_RUN)
        started, once it is waiting."""
        def parent(pid):
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])

        def started_by_lava_run(pid):
            for _ in range(10):
                pid = parent(pid)
                if pid == lava_run:
                    return True
                if pid <= 1:
                    return False
            return False

        def find():
            for pid in os.listdir("/proc"):
                try:
                    if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(KESTROW) and started_by_lava_run(pid):
                        return pid
                except (OSError, ValueError):
                    pass
            return None
        found = []
        peers.wait_for(lambda: found.append(find()) or found[-1], "kestrow to start under lava-run")
        pid = found[-1]
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = dict(v.split("=", 1) for v in f.read().decode().split("\0") if "=" in v)
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().decode().split("\0")[1:-1]
        return os.readlink(f"/proc/{pid}/fd/0"), env, args

    def test_a_failed_flash_fails_the_job_with_kestrows_line(self):
        size = 5000
        cases = [
            ("the board reports failure", ["--fail"], 1, "Download failed"),
            ("the board never answers", ["--silent"], 5, f"Timed out: no answer from the board in 2 s at {RATE} bit/s"),
            ("the port refuses", None, 4, "Can not open port rfc2217://127.0.0.1:{port}: Connection refused"),
        ]
        for what, board_args, exit_status, line in cases:
            with self.subTest(what):
                image = self.image("image.bin", size)
                if board_args is None:
                    closed = peers.closed_port()
                    self.addCleanup(closed.close)
                    port = closed.getsockname()[1]
                else:
                    _, port = self.board(*board_args)
                watch = self.kestrow_waiting if exit_status == 5 else None
                status, records, results, watched = self.run_lava(self.device(port, timeout=2), self.job(image), watch)
                lines = self.command_lines(records)
                self.assertEqual(lines[-1], line.format(port=port), lines)
                self.assertTrue([r for r in records if str(r.get("msg")).startswith(f"Returned {exit_status} in ")])
                self.assertNotEqual(status, 0)
                self.assertEqual((results["deploy-flasher"]["result"], results["job"]["result"]), ("fail", "fail"))
                self.assertEqual(results["job"]["error_msg"], "Unable to flash the device")
                if watched:
                    stdin, env, args = watched
                    self.assertEqual(stdin, "/dev/null")
                    self.assertEqual({k: env.get(k) for k in ("KESTROW_PORT", "KESTROW_TIMEOUT", "KESTROW_BAUD",
                                                              "KESTROW_PROGRESS", "KESTROW_CTS")},
                                     {"KESTROW_PORT": f"rfc2217://127.0.0.1:{port}", "KESTROW_TIMEOUT": "2",
                                      "KESTROW_BAUD": str(RATE), "KESTROW_PROGRESS": "off", "KESTROW_CTS": "ignore"})
                    self.assertEqual(args, ["--", "image/image.bin", "10000"])

    def test_the_examples_are_what_lava_takes(self):
        from lava_common.schemas import device as device_schema
        from lava_common.schemas import validate as validate_job
        path = os.path.join(HERE, "kestrow-01.jinja2")
        device = yaml.safe_load(render.render(path, [HERE, TEMPLATES]))
        device_schema.validate(device)
        command = device["actions"]["deploy"]["methods"]["flasher"]["commands"]
        self.assertEqual([shlex.split(c) for c in command], [[
            "env", "KESTROW_PORT=rfc2217://lab-serial:2001", "KESTROW_TIMEOUT=10", "KESTROW_BAUD=57600",
            "KESTROW_CTS=", "KESTROW_PROGRESS=off", "sh", "-c", 'exec "$@" </dev/null', "sh",
            "kestrow", "--", "{IMAGE}", "10000"]])
        self.assertEqual(device["commands"]["connect"], "telnet lab-serial 2001")
        for constant in ("failure_retry", "boot_retry", "spawn_maxread", "default-shell-prompt"):
            self.assertIn(constant, device["constants"])
        with open(os.path.join(HERE, "flash-job.yaml")) as f:
            validate_job(yaml.safe_load(f))

    def test_a_dictionary_that_would_load_wrong_does_not_render(self):
        import jinja2
        cases = [
            ("no port", "{% set kestrow_load_address = '10000' %}", "kestrow_port_must_be_set"),
            ("no load address", "{% set kestrow_port = '/dev/ttyUSB0' %}", "kestrow_load_address_must_be_quoted"),
            ("a load address as a number", "{% set kestrow_port = '/dev/ttyUSB0' %}"
             "{% set kestrow_load_address = 0x10000 %}", "kestrow_load_address_must_be_quoted"),
        ]
        for what, sets, error in cases:
            with self.subTest(what):
                path = os.path.join(self.tmp, "board.jinja2")
                with open(path, "w") as f:
                    f.write("{% extends 'kestrow.jinja2' %}\n" + sets + "\n")
                with self.assertRaisesRegex(jinja2.exceptions.UndefinedError, error):
                    render.render(path, [HERE, TEMPLATES])

    def test_the_page_shows_the_examples_as_they_are(self):
        with open(os.path.join(HERE, "..", "..", "docs", "lava.md")) as f:
            page = f.read()
        for name in ("kestrow-01.jinja2", "flash-job.yaml"):
            with self.subTest(name):
                marker = f"<!-- contrib/lava/{name} -->\n"
                self.assertIn(marker, page)
                shown = page.split(marker, 1)[1].split("\n", 1)[1].split("```\n", 1)[0]
                with open(os.path.join(HERE, name)) as f:
                    self.assertEqual(shown, f.read())


def main():
    global TEMPLATES
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    missing = [what for what, ok in (("root", os.geteuid() == 0), ("lava-run", os.path.exists("/usr/bin/lava-run")),
                                     ("ser2net", shutil.which("ser2net")), ("telnet", shutil.which("telnet")))
               if not ok]
    if missing:
        print(f"SKIP: LAVA needs {', '.join(missing)} here (apt-get install lava-dispatcher ser2net telnet; as root)")
        sys.exit(SKIP)
    os.makedirs(sys.argv[1], exist_ok=True)
    TEMPLATES = lava_server_templates(sys.argv[1])
    if TEMPLATES is None:
        print("SKIP: apt-get download lava-server failed: no base templates to render with")
        sys.exit(SKIP)
    sys.exit(unittest.main(argv=[sys.argv[0], "-v"], exit=False).result.wasSuccessful() is False)


if __name__ == "__main__":
    main()
