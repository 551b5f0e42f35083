#!/usr/bin/python3
"""Many boards on many hosts: four lab hosts, each a network namespace running ser2net in front
of four simulated boards, and a dispatcher namespace that flashes all sixteen at once with
xargs -P, over links delayed by vde_switch and wirefilter (round trips of 0, 10 and 50 ms, with
jitter), and once with one host's link cut mid-download by nftables.

    KESTROW_BIN=... KESTROW_TARGET_BIN=... many_hosts.py [FIGURES.json [LAVA_CACHE]]

Shows: every image exact; a block costs the wire's time plus one round trip and no more; the
cut host's boards end within KESTROW_TIMEOUT with exit status 5 and a report, the others
complete as before; no board ever takes a wrong image for a whole one. The figures go to
standard output (and FIGURES.json). With LAVA_CACHE (where lava-server's templates are kept),
also one LAVA job a host at once, lava-run in the dispatcher's namespace (contrib/lava).

Traffic stays inside the namespaces, which have no route out; every wait has a deadline;
everything is torn down at the end, on a failure or a signal, and what a killed run left
behind is removed by the next one.

Exit 77 with one line where the machine cannot do this (not root, no ip netns, no
vde_switch, wirefilter, nft, ser2net or ping).
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

KESTROW = os.path.realpath(os.environ.get("KESTROW_BIN", "kestrow"))
TARGET = os.path.realpath(os.environ.get("KESTROW_TARGET_BIN", "kestrow-target"))
SKIP = 77
HOSTS, BOARDS = 4, 4
RATE = 115200               # the boards' pace: a fast UART, and a short test
WIRE_MS = 131 * 10 * 1000 / RATE   # a block's frame and its answer at 10 bits a byte
SIZE = 64 * 128             # 64 blocks
TIMEOUT = 3                 # KESTROW_TIMEOUT
ROUND_TRIPS = [(0, 0), (10, 2), (50, 10)]   # ms, and the jitter on it
CUT_HOST, CUT_ROUND_TRIP, CUT_AFTER_BLOCK = 3, 10, 8
# What a round trip adds to a block, over the round trip, at most: 2 would be one round trip
# more. With no delay, a block over the wire's time is the hosts' own time: 1.03 to 1.11 on 15
# cores, up to 1.8 on 2 cores shared with another test, so that bound only catches a stall.
LIMIT_ADDED = 1.5
LIMIT_NO_DELAY = 2.5
DEADLINE = 60.0             # for any one event; only a hang reaches it
RUN_LIMIT = 480             # seconds for the whole run, torn down at the end of it
NET = "10.76.0."            # inside the namespaces only: they have no route out
PREFIX = "kfarm"
LAVA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contrib", "lava")


def transcript(size):
    return [f"file size = {size} load address = 0x10000", "Send start ID...", "Send load address...",
            "Send file size...", "Send packet data...", "Data transfer finished.", "complete!"]


class OverBound(AssertionError):
    """A time over its bound, where everything else was right."""


def fail(message):
    raise AssertionError(message)


def wait_for(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > end:
            fail(f"no {what} within {deadline:.0f} s")
        time.sleep(0.01)


def run(*args, check=True):
    got = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if check and got.returncode != 0:
        fail(f"{' '.join(args)}: exit {got.returncode}: {got.stderr.strip()}")
    return got


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def remove_namespace(name):
    """Ends what still runs in namespace NAME (all of it started by a run of this test) and
    removes it with its links."""
    for pid in run("ip", "netns", "pids", name, check=False).stdout.split():
        kill(int(pid))
    run("ip", "netns", "del", name, check=False)


def sweep_leftovers():
    """The namespaces and files of earlier runs killed before they could tear down (their
    process is gone)."""
    for line in run("ip", "netns", "list", check=False).stdout.splitlines():
        m = re.match(rf"({PREFIX}(\d+)-\w+)", line)
        if m and not os.path.exists(f"/proc/{m.group(2)}"):
            remove_namespace(m.group(1))
    for name in os.listdir(tempfile.gettempdir()):
        m = re.match(rf"{PREFIX}(\d+)-", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            shutil.rmtree(os.path.join(tempfile.gettempdir(), name), ignore_errors=True)


class Board:
    def __init__(self, lab, host, index):
        self.host, self.index = host, index
        self.name = f"h{host}b{index}"
        self.port = 2001 + index
        self.url = f"rfc2217://{NET}{11 + host}:{self.port}"
        self.image = os.path.join(lab.tmp, f"{self.name}.image")
        self.log = os.path.join(lab.tmp, f"{self.name}.board-log")
        self.out = os.path.join(lab.tmp, f"{self.name}.out")
        self.proc = lab.spawn(lab.host_ns(host), TARGET, "--pty", "--baud", str(RATE), "--image", self.image,
                              "--log", self.log, stdout=self.out)
        first = wait_for(lambda: self.lines()[:1], f"first line from board {self.name}")[0]
        if not first.startswith("listening on "):
            fail(f"board {self.name} said: {first}")
        self.device = first[len("listening on "):]
        self.summaries_seen = 0
        self.log_from = 0

    def lines(self):
        with open(self.out) as f:
            return [line.rstrip("\n") for line in f if line.endswith("\n")]

    def next_summary(self):
        """The board's line about the download it received next."""
        def new():
            got = [line for line in self.lines() if line.startswith("download ")]
            return got[self.summaries_seen:]
        line = wait_for(new, f"summary from board {self.name}")[0]
        self.summaries_seen += 1
        return line

    def blocks_accepted(self):
        """(block, seconds) for each block the board took since the round began."""
        with open(self.log) as f:
            f.seek(self.log_from)
            text = f.read()
        return [(int(m.group(2)), float(m.group(1)))
                for m in re.finditer(r"^(\d+\.\d+) board block (\d+) accepted$", text, re.M)]

    def start_round(self):
        self.log_from = os.path.getsize(self.log)

    def ms_per_block(self):
        got = self.blocks_accepted()
        (b0, t0), (b1, t1) = got[0], got[-1]
        return (t1 - t0) * 1000 / (b1 - b0)


class Lab:
    """The namespaces, links and processes of one run."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix=f"{PREFIX}{os.getpid()}-")
        os.chmod(self.tmp, 0o755)
        self.tag = f"{PREFIX}{os.getpid()}"
        self.namespaces = []
        self.procs = []
        self.wirefilters = {}
        self.boards = []
        self.ser2net = {}
        self.rounds = 0
        self.lava_jobs = []

    # Namespaces -----------------------------------------------------------------------------
    def host_ns(self, host):
        return f"{self.tag}-h{host}"

    @property
    def switch(self):
        return f"{self.tag}-sw"

    @property
    def dispatcher(self):
        return f"{self.tag}-d"

    def ns(self, name, *args, check=True):
        return run("ip", "netns", "exec", name, *args, check=check)

    def add_namespace(self, name):
        run("ip", "netns", "add", name)
        self.namespaces.append(name)
        run("ip", "-n", name, "link", "set", "lo", "up")
        # No IPv6: nothing on the links but what the test sends.
        self.ns(name, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
        self.ns(name, "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1")

    def spawn(self, namespace, *args, stdout=None, stdin=subprocess.DEVNULL):
        out = open(stdout or os.devnull, "w")
        proc = subprocess.Popen(["ip", "netns", "exec", namespace, *args], stdin=stdin, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        self.procs.append(proc)
        return proc

    def build(self):
        sw = self.switch
        self.add_namespace(sw)
        run("ip", "-n", sw, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", sw, "link", "set", "br0", "up")
        self.add_namespace(self.dispatcher)
        self.attach(self.dispatcher, "vd", "br0", NET + "1")
        for h in range(HOSTS):
            name = self.host_ns(h)
            self.add_namespace(name)
            # The host's own bridge, to vde_switch's tap A; tap B on the lab's bridge. The
            # wirefilter between them delays both directions (started per round trip).
            run("ip", "-n", sw, "link", "add", f"hb{h}", "type", "bridge")
            for tap, bridge in ((f"ta{h}", f"hb{h}"), (f"tb{h}", "br0")):
                run("ip", "-n", sw, "tuntap", "add", "dev", tap, "mode", "tap")
                run("ip", "-n", sw, "link", "set", tap, "master", bridge, "up")
            run("ip", "-n", sw, "link", "set", f"hb{h}", "up")
            self.attach(name, f"vh{h}", f"hb{h}", f"{NET}{11 + h}")
            sock = os.path.join(self.tmp, f"vde{h}")
            self.ns(sw, "vde_switch", "--daemon", "--hub", "--tap", f"ta{h}", "--sock", sock,
                    "--pidfile", sock + ".pid")
        self.static_arp()

    def attach(self, name, port, bridge, address):
        sw = self.switch
        run("ip", "-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name)
        run("ip", "-n", sw, "link", "set", port, "master", bridge, "up")
        run("ip", "-n", name, "addr", "add", address + "/24", "dev", "eth0")
        run("ip", "-n", name, "link", "set", "eth0", "up")

    def mac(self, name):
        return json.loads(run("ip", "-n", name, "-j", "link", "show", "eth0").stdout)[0]["address"]

    def static_arp(self):
        hosts = [(self.dispatcher, NET + "1")] + [(self.host_ns(h), f"{NET}{11 + h}") for h in range(HOSTS)]
        macs = {name: self.mac(name) for name, _ in hosts}
        for name, _ in hosts:
            for other, address in hosts:
                if other != name:
                    run("ip", "-n", name, "neigh", "replace", address, "lladdr", macs[other], "dev", "eth0",
                        "nud", "permanent")

    # Links -----------------------------------------------------------------------------------
    def set_round_trip(self, ms, jitter):
        """Every host's link delayed by half of MS (+- half of JITTER) each way."""
        for h in range(HOSTS):
            old = self.wirefilters.pop(h, None)
            if old:
                old.kill()
                old.wait()
            args = ["wirefilter", "-v", f"{os.path.join(self.tmp, f'vde{h}')}:tap://tb{h}"]
            if ms:
                args += ["-d", f"{ms / 2:g}+{jitter / 2:g}"]
            # Its console is standard input: held open, never written.
            self.wirefilters[h] = self.spawn(self.switch, *args, stdin=subprocess.PIPE,
                                             stdout=os.path.join(self.tmp, f"wirefilter{h}.log"))
        for h in range(HOSTS):
            wait_for(lambda: self.ns(self.dispatcher, "ping", "-n", "-q", "-c", "1", "-W", "1", f"{NET}{11 + h}",
                                     check=False).returncode == 0, f"answer from host {h} through its wirefilter")

    def cut(self, host, on):
        """Host's link cut (or mended) at the switch, as a pulled cable: neither end is told."""
        if on:
            rules = (f"table bridge kestrow_cut {{\n  chain forward {{\n"
                     f"    type filter hook forward priority 0\n"
                     f'    iifname "vh{host}" drop\n    oifname "vh{host}" drop\n  }}\n}}\n')
            got = subprocess.run(["ip", "netns", "exec", self.switch, "nft", "-f", "-"], input=rules, text=True,
                                 capture_output=True)
            if got.returncode != 0:
                fail(f"nft: {got.stderr.strip()}")
        else:
            self.ns(self.switch, "nft", "delete", "table", "bridge", "kestrow_cut")

    def round_trip_under_load(self):
        """Pings to every host, running while a round runs: started here, read by the caller."""
        return [subprocess.Popen(["ip", "netns", "exec", self.dispatcher, "ping", "-n", "-q", "-c", "20", "-i",
                                  "0.05", "-w", "30", f"{NET}{11 + h}"], stdout=subprocess.PIPE, text=True,
                                 stdin=subprocess.DEVNULL) for h in range(HOSTS)]

    # Serial servers and boards -----------------------------------------------------------------
    def start_hosts(self):
        for h in range(HOSTS):
            boards = [Board(self, h, b) for b in range(BOARDS)]
            self.boards += boards
            config = os.path.join(self.tmp, f"ser2net-h{h}.yaml")
            with open(config, "w") as f:
                for b in boards:
                    f.write(f"connection: &{b.name}\n  accepter: telnet(rfc2217),tcp,{NET}{11 + h},{b.port}\n"
                            f"  connector: serialdev,{b.device},57600n81,local\n  options:\n"
                            "    chardelay: false\n")
            proc = self.spawn(self.host_ns(h), "ser2net", "-n", "-c", config, "-P", config + ".pid",
                              stdout=config + ".log")
            self.ser2net[h] = proc
            wait_for(lambda: self.listening(proc.pid, [b.port for b in boards]), f"ser2net on host {h}")

    @staticmethod
    def listening(pid, ports):
        with open(f"/proc/{pid}/net/tcp") as f:
            rows = [r.split() for r in f.readlines()[1:]]
        found = {int(r[1].split(":")[1], 16) for r in rows if r[3] == "0A"}
        return all(p in found for p in ports)

    def devices_free(self):
        """ser2net lets a device go a moment after its client left; until then it turns the next
        one away."""
        for h, proc in self.ser2net.items():
            devices = {b.device for b in self.boards if b.host == h}
            for fd in os.listdir(f"/proc/{proc.pid}/fd"):
                try:
                    if os.readlink(f"/proc/{proc.pid}/fd/{fd}") in devices:
                        return False
                except OSError:
                    pass
        return True

    def flash(self, boards, image, name):
        """Every board in BOARDS flashed at once from the dispatcher, one kestrow each, by
        xargs -P: xargs's exit status and each board's (status, start, end) in ns."""
        wait_for(self.devices_free, "serial devices let go by ser2net")
        self.rounds += 1
        folder = os.path.join(self.tmp, f"{self.rounds:02d}-{name}")
        os.mkdir(folder)
        shutil.copy(image, os.path.join(folder, "image.bin"))
        for b in boards:
            b.start_round()
        env = dict(os.environ, PATH=os.path.dirname(KESTROW) + ":" + os.environ["PATH"],
                   KESTROW_TIMEOUT=str(TIMEOUT), KESTROW_PROGRESS="off", KESTROW_CTS="ignore",
                   KESTROW_BAUD=str(RATE))
        wrapper = ('start=$(date +%s%N); KESTROW_PORT="$1" KESTROW_REPORT="$2.json" kestrow image.bin 10000 '
                   '>"$2.log" 2>&1 </dev/null; s=$?; echo "$s $start $(date +%s%N)" >"$2.status"; exit $s')
        proc = subprocess.Popen(["ip", "netns", "exec", self.dispatcher, "xargs", "-P", str(len(boards)), "-n", "2",
                                 "sh", "-c", wrapper, "sh"], cwd=folder, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, text=True)
        self.procs.append(proc)
        proc.stdin.write("".join(f"{b.url} {b.name}\n" for b in boards))
        proc.stdin.close()
        return proc, folder

    @staticmethod
    def finished(proc, folder, boards):
        try:
            status = proc.wait(timeout=DEADLINE * 2)
        except subprocess.TimeoutExpired:
            fail("the dispatcher's xargs did not end")
        ends = {}
        for b in boards:
            with open(os.path.join(folder, b.name + ".status")) as f:
                s, start, end = map(int, f.read().split())
            with open(os.path.join(folder, b.name + ".log")) as f:
                lines = f.read().splitlines()
            report = None
            if os.path.exists(os.path.join(folder, b.name + ".json")):
                with open(os.path.join(folder, b.name + ".json")) as f:
                    report = json.load(f)
            ends[b.name] = {"status": s, "start": start, "end": end, "lines": lines, "report": report}
        return status, ends

    def teardown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for h in range(HOSTS):
            pidfile = os.path.join(self.tmp, f"vde{h}.pid")
            try:
                with open(pidfile) as f:
                    kill(int(f.read()))
            except (OSError, ValueError):
                pass
        for name in reversed(self.namespaces):
            remove_namespace(name)
        for job in self.lava_jobs:
            shutil.rmtree(f"/var/lib/lava/dispatcher/tmp/{job}", ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


def check_complete(board, image, end, where):
    """A download that went as it should: kestrow's lines, its report, the board's view."""
    if end["status"] != 0 or end["lines"] != transcript(SIZE):
        fail(f"{where}: {board.name}: exit {end['status']}: {end['lines'][-1:]}")
    r = end["report"]
    if (r["result"], r["exit_status"], r["blocks"], r["blocks_accepted"]) != ("complete", 0, SIZE // 128, SIZE // 128):
        fail(f"{where}: {board.name}: report {r}")
    summary = board.next_summary()
    if f" received={SIZE} " not in summary or not summary.endswith("result=complete"):
        fail(f"{where}: {board.name}: the board said: {summary}")
    with open(board.image, "rb") as got, open(image, "rb") as sent:
        if got.read() != sent.read():
            fail(f"{where}: {board.name} received other bytes")


def lava_round(lab, image, templates, figures):
    """One LAVA job per host at once, each run by lava-run in the dispatcher's namespace on the
    device type and the example dictionary of contrib/lava, pointed at one of the host's boards."""
    import hashlib
    import yaml
    sys.path.insert(0, LAVA_DIR)
    import render
    with open(os.path.join(LAVA_DIR, "kestrow-01.jinja2")) as f:
        dictionary = f.read()
    with open(os.path.join(LAVA_DIR, "flash-job.yaml")) as f:
        job = yaml.safe_load(f)
    with open(image, "rb") as f:
        job["actions"][0]["deploy"]["images"]["image"] = {"url": "file://" + image,
                                                          "sha256sum": hashlib.sha256(f.read()).hexdigest()}
    folder = os.path.join(lab.tmp, "lava")
    os.mkdir(folder)
    with open(os.path.join(folder, "job.yaml"), "w") as f:
        yaml.safe_dump(job, f)
    wait_for(lab.devices_free, "serial devices let go by ser2net")
    boards = [b for b in lab.boards if b.index == 0]
    runs = []
    for b in boards:
        address = b.url[len("rfc2217://"):]
        text = (dictionary.replace("lab-serial:2001", address).replace("lab-serial 2001", address.replace(":", " "))
                + "{% set kestrow_cts = 'ignore' %}\n{% set kestrow_command = '" + KESTROW + "' %}\n"
                + "{% set kestrow_timeout = " + str(TIMEOUT) + " %}\n"
                + "{% set kestrow_baud = " + str(RATE) + " %}\n")
        path = os.path.join(folder, f"{b.name}.jinja2")
        with open(path, "w") as f:
            f.write(text)
        with open(os.path.join(folder, f"{b.name}.yaml"), "w") as f:
            f.write(render.render(path, [LAVA_DIR, templates]))
        b.start_round()
        log = os.path.join(folder, f"{b.name}.log")
        job_id = 10**9 + os.getpid() * 10 + b.host
        lab.lava_jobs.append(job_id)
        runs.append((b, log, lab.spawn(lab.dispatcher, "/usr/bin/python3", "/usr/bin/lava-run", "--job-id",
                                       str(job_id), "--output-dir", os.path.join(folder, b.name),
                                       "--device", os.path.join(folder, f"{b.name}.yaml"),
                                       os.path.join(folder, "job.yaml"), stdout=log)))
    for b, log, proc in runs:
        try:
            status = proc.wait(timeout=DEADLINE * 2)
        except subprocess.TimeoutExpired:
            fail(f"lava: the job on {b.name} did not end")
        with open(log) as f:
            records = [yaml.safe_load(line) for line in f if line.startswith("{")]
        lines = [r["msg"][3:].rstrip("\r") for r in records if str(r.get("msg")).startswith(">> ")]
        result = [r["msg"]["result"] for r in records if r.get("lvl") == "results" and r["msg"]["case"] == "job"]
        if (status, result, lines) != (0, ["pass"], transcript(SIZE)):
            fail(f"lava: the job on {b.name}: exit {status}, {result}, kestrow said {lines[-1:]}")
        summary = b.next_summary()
        with open(b.image, "rb") as got, open(image, "rb") as sent:
            if not summary.endswith("result=complete") or got.read() != sent.read():
                fail(f"lava: {b.name} did not receive the image: {summary}")
    costs = [b.ms_per_block() for b in boards]
    figures["lava"] = {"jobs": len(boards), "round_trip_ms": CUT_ROUND_TRIP,
                       "ms_per_block_max": round(max(costs), 2)}
    print(f"ok: {len(boards)} LAVA jobs at once, one a host, round trip {CUT_ROUND_TRIP} ms: each passed with "
          f"the image exact, {max(costs):.2f} ms a block at most", flush=True)


def delay_rounds(lab, image, figures):
    """Every board flashed at once at each round trip: each image exact, and a block's time
    within its bounds. The blocks' times by round trip."""
    boards = lab.boards
    costs = {}
    figures["round_trips"] = []
    for rtt, jitter in ROUND_TRIPS:
        lab.set_round_trip(rtt, jitter)
        pings = lab.round_trip_under_load()
        proc, folder = lab.flash(boards, image, f"rtt{rtt}")
        status, ends = lab.finished(proc, folder, boards)
        for b in boards:
            check_complete(b, image, ends[b.name], f"{rtt} ms")
        if status != 0:
            fail(f"{rtt} ms: xargs: exit {status}")
        measured = [ping_avg(p) for p in pings]
        costs[rtt] = [b.ms_per_block() for b in boards]
        median, worst = statistics.median(costs[rtt]), max(costs[rtt])
        bound = WIRE_MS + rtt
        row = {"round_trip_ms": rtt, "jitter_ms": jitter, "wire_ms": round(WIRE_MS, 2),
               "ms_per_block_median": round(median, 2), "ms_per_block_max": round(worst, 2),
               "ratio_median": round(median / bound, 3), "ratio_max": round(worst / bound, 3),
               "ping_under_load_ms": round(statistics.mean(measured), 2)}
        if rtt:
            # What the round trip added to a block, over the same boards without it: the hosts'
            # own time cancels out. One round trip more a block would make it 2.
            row["added_per_round_trip"] = round((median - statistics.median(costs[0])) / rtt, 3)
        figures["round_trips"].append(row)
        print(f"ok: {len(boards)} boards on {HOSTS} hosts, round trip {rtt}+-{jitter} ms: {row['ms_per_block_median']} "
              f"ms a block (max {row['ms_per_block_max']}), wire + round trip {bound:.2f} ms: ratio "
              f"{row['ratio_median']} (max {row['ratio_max']})"
              + (f", {row['added_per_round_trip']} round trips added" if rtt else "")
              + f"; ping under load {row['ping_under_load_ms']} ms", flush=True)
        if not rtt and row["ratio_max"] > LIMIT_NO_DELAY:
            raise OverBound(f"0 ms: a block cost {worst:.2f} ms, over {LIMIT_NO_DELAY} x the wire's {WIRE_MS:.2f} ms")
        if rtt and row["added_per_round_trip"] > LIMIT_ADDED:
            raise OverBound(f"{rtt} ms: the round trip added {row['added_per_round_trip']} of itself to a block")
    return costs


def main_run(lab, figures, lava_templates):
    image = os.path.join(lab.tmp, "image.bin")
    with open(image, "wb") as f:
        f.write(os.urandom(SIZE))
    lab.build()
    lab.start_hosts()
    boards = lab.boards

    try:
        costs = delay_rounds(lab, image, figures)
    except OverBound as e:
        # A block's time is the hosts' as well as the network's: a burst of other work on
        # shared cores can take a round over its bound. Once more; a second time fails.
        print(f"over a bound ({e}): the round trips once more", flush=True)
        costs = delay_rounds(lab, image, figures)
    boards = lab.boards

    # One host's link cut once its boards are some blocks in; the others go on.
    lab.set_round_trip(CUT_ROUND_TRIP, dict(ROUND_TRIPS)[CUT_ROUND_TRIP])
    cut = [b for b in boards if b.host == CUT_HOST]
    proc, folder = lab.flash(boards, image, "cut")
    wait_for(lambda: all(len(b.blocks_accepted()) > CUT_AFTER_BLOCK for b in cut), "blocks before the cut")
    cut_at = time.time_ns()
    lab.cut(CUT_HOST, True)
    status, ends = lab.finished(proc, folder, boards)
    if status != 123:
        fail(f"cut: xargs: exit {status}, not 123 (one board or more failed)")
    for b in boards:
        if b in cut:
            continue
        check_complete(b, image, ends[b.name], "cut")
        if b.ms_per_block() > max(costs[CUT_ROUND_TRIP]) + CUT_ROUND_TRIP / 2:
            fail(f"cut: {b.name} on another host slowed to {b.ms_per_block():.2f} ms a block")
    waited = []
    for b in cut:
        end = ends[b.name]
        after = (end["end"] - cut_at) / 1e9
        waited.append(after)
        r = end["report"]
        if (end["status"], end["lines"][-1]) != (5, f"Timed out: no answer from the board in {TIMEOUT} s at {RATE} bit/s"):
            fail(f"cut: {b.name}: exit {end['status']}: {end['lines'][-1:]}")
        if (r["result"], r["exit_status"]) != ("timed out", 5) or not CUT_AFTER_BLOCK < r["blocks_accepted"] < r["blocks"]:
            fail(f"cut: {b.name}: report {r}")
        # Its last answer came before the cut, at most a block's time: the time-out runs from it.
        if not TIMEOUT - max(costs[CUT_ROUND_TRIP]) / 1000 - 0.05 <= after <= TIMEOUT + 1.5:
            fail(f"cut: {b.name} ended {after:.3f} s after the cut, KESTROW_TIMEOUT is {TIMEOUT} s")
    lab.cut(CUT_HOST, False)
    # The cut boards never took the part they got for a whole image; then they take a whole one.
    cut_summaries = []
    for b in cut:
        summary = b.next_summary()
        cut_summaries.append(summary)
        if summary.endswith("result=complete"):
            fail(f"cut: {b.name} took a cut download as complete: {summary}")
        with open(b.image, "rb") as got, open(image, "rb") as sent:
            part = got.read()
            if part != sent.read()[:len(part)]:
                fail(f"cut: {b.name} received other bytes than the image's")
    proc, folder = lab.flash(cut, image, "mended")
    status, ends = lab.finished(proc, folder, cut)
    for b in cut:
        check_complete(b, image, ends[b.name], "mended")
    figures["cut"] = {"round_trip_ms": CUT_ROUND_TRIP, "timeout_s": TIMEOUT,
                      "ended_after_cut_s": [round(w, 3) for w in waited], "boards_said": cut_summaries}
    print(f"ok: host {CUT_HOST} cut after block {CUT_AFTER_BLOCK}: its {len(cut)} boards timed out "
          f"{min(waited):.3f} to {max(waited):.3f} s after the cut (KESTROW_TIMEOUT={TIMEOUT}), exit 5 with a "
          f"report; the other {len(boards) - len(cut)} complete; mended, all {len(cut)} complete", flush=True)
    if lava_templates:
        lava_round(lab, image, lava_templates, figures)


def ping_avg(proc):
    out = proc.communicate(timeout=DEADLINE)[0]
    m = re.search(r"= [\d.]+/([\d.]+)/", out)
    if not m:
        fail(f"ping said: {out.strip()}")
    return float(m.group(1))


def lava_available(cache):
    """lava-server's device-types folder, or None where lava-run cannot run here."""
    if not (os.path.exists("/usr/bin/lava-run") and shutil.which("telnet")):
        return None
    sys.path.insert(0, LAVA_DIR)
    from test_lava import lava_server_templates
    os.makedirs(cache, exist_ok=True)
    return lava_server_templates(cache)


def missing():
    if os.geteuid() != 0:
        return "root"
    for tool in ("ip", "vde_switch", "wirefilter", "nft", "ser2net", "ping"):
        if not shutil.which(tool):
            return tool
    if run("ip", "netns", "list", check=False).returncode != 0:
        return "ip netns"
    return None


def interrupted(signum, _frame):
    raise SystemExit(f"ended by signal {signum}")


def out_of_time(_signum, _frame):
    raise TimeoutError(f"the run took over {RUN_LIMIT} s")


def main():
    lacking = missing()
    if lacking:
        print(f"SKIP: many hosts need {lacking} (as root: apt-get install iproute2 vde-switch vde-wirefilter "
              "nftables ser2net iputils-ping)")
        return SKIP
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, interrupted)
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(RUN_LIMIT)
    lava_templates = None
    if len(sys.argv) > 2:
        lava_templates = lava_available(sys.argv[2])
        if not lava_templates:
            print("lava: no LAVA jobs (no lava-run, telnet or lava-server templates here)")
    sweep_leftovers()
    lab = Lab()
    figures = {"hosts": HOSTS, "boards_per_host": BOARDS, "rate": RATE, "blocks": SIZE // 128, "round_trips": []}
    try:
        probe = lab.tag + "-probe"
        if run("ip", "netns", "add", probe, check=False).returncode != 0:
            print("SKIP: many hosts need network namespaces, and ip netns add fails here")
            return SKIP
        remove_namespace(probe)
        main_run(lab, figures, lava_templates)
    except AssertionError as e:
        print(f"FAIL: {e}", flush=True)
        return 1
    finally:
        signal.alarm(0)
        lab.teardown()
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
