"""kestrow-target as a board of the fault matrix: started with the plan's faults on one of
the lines it offers, and read back from its summary, --image and --log."""
import functools
import os
import random
import subprocess

from peers import Result, cts_violations

TARGET = os.environ.get("KESTROW_TARGET_BIN", "kestrow-target")
DEADLINE = 60.0


@functools.lru_cache(maxsize=None)
def offers(option):
    """True when this kestrow-target has the line option (--pty, --tcp, --rfc2217, ...)."""
    try:
        usage = subprocess.run([TARGET, "--help"], capture_output=True, timeout=DEADLINE).stdout.decode()
    except OSError:
        return False
    return option in usage.split()


class TargetBoard:
    def __init__(self, option, scheme, plan, workdir, size):
        self.image_path = os.path.join(workdir, "image")
        self.log_path = os.path.join(workdir, "log")
        self.plan = plan
        argv = [TARGET, option] + ([] if option == "--pty" else ["0"])
        # Unpaced: a row checks what was said, not how fast.
        argv += ["--baud", "0", "--once", "--image", self.image_path, "--log", self.log_path, "--seed", str(plan.seed)]
        argv += self._faults(plan, size)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        first = self.proc.stdout.readline().decode().strip()
        if not first.startswith("listening on "):
            self.proc.kill()
            raise RuntimeError(f"kestrow-target: {first!r} {self.proc.stderr.read().decode()!r}")
        where = first[len("listening on "):]
        self.port = where if where.startswith("/") or "://" in where else f"{scheme}://{where}"

    @staticmethod
    def _faults(plan, size):
        args = []
        if plan.noise:
            args += ["--noise", repr(plan.noise)]
        if plan.nak_rate:
            args += ["--nak-rate", repr(plan.nak_rate)]
        if plan.refuse:
            args += ["--refuse", ",".join(plan.refuse)]
        if plan.fail:
            args.append("--fail")
        if plan.turnaround_ms:
            args += ["--turnaround", str(int(plan.turnaround_ms))]
        if plan.cts_rate:
            # One hold a download here, from a byte chosen by the seed: inside a frame, mostly.
            at = 11 + random.Random(plan.seed).randrange(max(1, size + 2 * ((size + 127) // 128)))
            args += ["--cts-hold", f"{int(plan.cts_ms)}@{at}"]
        return args

    def close(self):
        try:
            out, err = self.proc.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        summary = out.decode().strip()
        with open(self.image_path, "rb") as f:
            image = f.read()
        r = read_log(self.log_path)
        r.summary = summary
        r.complete = "result=complete" in summary and self.proc.returncode == 0
        r.image = image
        naks = 0
        if "nak=" in summary:
            naks = int(summary.split("nak=")[1].split(")")[0].split()[0])
        r.faults += naks + len(self.plan.refuse) + self.plan.fail
        if err:
            r.protocol_error = err.decode().strip()
        return r


def read_log(path):
    """The traffic from a --log: the host's bytes with each damaged one put back as sent,
    the board's answers, the faults seen on the line and CTS against the traffic."""
    r = Result()
    sent, answers, order = bytearray(), bytearray(), []
    undo = None
    with open(path) as f:
        for record in f:
            fields = record.split()
            kind, rest = fields[1], fields[2:]
            if kind == "noise":
                undo = int(rest[0], 16)
                r.faults += 1
            elif kind == "rx":
                for h in rest:
                    sent.append(undo if undo is not None else int(h, 16))
                    undo = None
                    order.append("rx")
            elif kind == "tx":
                answers += bytes(int(h, 16) for h in rest)
                order += ["tx"] * len(rest)
            elif kind == "line" and rest[:2] in (["cts", "off"], ["cts", "on"]):
                order.append("cts-" + rest[1])
                r.faults += rest[1] == "off"
            elif kind == "board" and rest[0] == "block" and "refused:" in rest:
                r.resends += 1
    r.host_stream, r.answers, r.cts_violations = bytes(sent), bytes(answers), cts_violations(order)
    return r
