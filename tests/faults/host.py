"""The real kestrow as the matrix runs it: standard input from nothing, from a pipe that a
key is written to, or from a terminal (then standard output goes to the terminal as well),
how it ended, what it printed, how long it took and how much CPU it used, and whether it is
asleep in a wait right now."""
import os
import select
import subprocess
import termios
import threading
import time

KESTROW = os.environ.get("KESTROW_BIN", "kestrow")
DEADLINE = 60.0  # seconds; only a hang gets there


class Host:
    def __init__(self, port, path, address="10000", terminal=False, command=(KESTROW,), key_pipe=False):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
        env["KESTROW_PORT"] = port
        argv = list(command) + [path, address]
        self.terminal = terminal
        self.keys = None
        self.out = bytearray()
        self.err = b""
        self.status = None  # os.wait4's status
        self.cpu = None
        self.end = None
        if terminal:
            # A terminal of its own, as the controlling one, so that job control and the
            # terminal's modes work as they do for a user; setsid(1) execs in place.
            self.master, self.slave = os.openpty()
            self.modes_before = termios.tcgetattr(self.slave)
            env["TERM"] = "xterm"
            argv = ["setsid", "--ctty"] + argv
            io = dict(stdin=self.slave, stdout=self.slave)
        elif key_pipe:
            keys_in, self.keys = os.pipe()
            io = dict(stdin=keys_in, stdout=subprocess.PIPE)
        else:
            io = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.start = time.monotonic()
        try:
            self.proc = subprocess.Popen(argv, env=env, stderr=subprocess.PIPE, **io)
        finally:
            if key_pipe:
                os.close(keys_in)
        self.pid = self.proc.pid
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._wait, daemon=True),
                        threading.Thread(target=self._read, daemon=True)]
        for t in self.threads:
            t.start()

    def _wait(self):
        _, status, usage = os.wait4(self.pid, 0)
        self.end = time.monotonic()
        self.status, self.cpu = status, usage.ru_utime + usage.ru_stime
        self.proc.returncode = status  # reaped here, not by Popen
        self.done.set()

    def _read(self):
        if not self.terminal:
            self.out += self.proc.stdout.read()
            return
        # The slave stays open here, so the master never ends: read until the program has
        # ended and nothing more is there.
        while True:
            ended = self.done.is_set()  # before the look: what it wrote before it ended is there
            r, _, _ = select.select([self.master], [], [], 0 if ended else 0.05)
            if r:
                try:
                    self.out += os.read(self.master, 65536)
                except OSError:
                    return
            elif ended:
                return

    def wait(self, deadline=DEADLINE):
        if not self.done.wait(deadline):
            self.proc.kill()
            self.done.wait(DEADLINE)
            raise TimeoutError("kestrow did not end")
        for t in self.threads:
            t.join(DEADLINE)
        if self.terminal:
            self.modes_after = termios.tcgetattr(self.slave)
        self.err = self.proc.stderr.read()
        self.proc.stderr.close()
        if self.proc.stdout:
            self.proc.stdout.close()
        return self

    def close(self):
        if not self.done.is_set():
            self.proc.kill()
            self.wait()
        if self.terminal:
            os.close(self.master)
            os.close(self.slave)
        if self.keys is not None:
            os.close(self.keys)
            self.keys = None

    # What the run came to.
    @property
    def exit_code(self):
        return os.waitstatus_to_exitcode(self.status)  # -N for signal N

    @property
    def wall(self):
        return self.end - self.start

    def lines(self):
        return bytes(self.out).decode("latin-1").split("\n")[:-1] if not self.terminal else screen(self.out)[:-1]

    def last_screen_line(self):
        return screen(self.out)[-1]

    def modes_restored(self):
        return self.modes_after == self.modes_before

    def press_key(self, key=b"q"):
        os.write(self.master if self.terminal else self.keys, key)

    # While it runs.
    def cpu_now(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def asleep_in_a_wait(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{self.pid}/wchan") as f:
                wchan = f.read()
        except OSError:
            return False
        return state == "S" and ("poll" in wchan or "select" in wchan)

    def wait_asleep(self, deadline=DEADLINE):
        """Until the program sleeps in a wait: a program that spins never gets there."""
        end = time.monotonic() + deadline
        while not self.asleep_in_a_wait():
            if self.done.is_set():
                raise AssertionError("kestrow ended instead of waiting: " + repr(bytes(self.out[-200:])))
            if time.monotonic() > end:
                raise TimeoutError("kestrow never went to sleep in a wait")
            time.sleep(0.002)


def screen(out):
    """The lines a terminal shows for out: carriage returns, erasing to the end (of the line or
    the screen) and newlines are carried out; any other control byte or escape is kept visible
    (as <1b> and the like), so a check of the lines also finds stray output."""
    lines, line, col = [], [], 0
    text = bytes(out).replace(b"\r\n", b"\n")
    i = 0
    while i < len(text):
        c = text[i]
        # Erase to the end of the screen is erase to the end of the line here: this screen has
        # no cursor motion, so nothing is ever below the current line.
        if text.startswith(b"\033[K", i) or text.startswith(b"\033[J", i):
            del line[col:]
            i += 3
            continue
        if c == 0x0A:
            lines.append("".join(line))
            line, col = [], 0
        elif c == 0x0D:
            col = 0
        else:
            ch = chr(c) if 0x20 <= c < 0x7F else f"<{c:02x}>"
            line[col:col + 1] = [ch]
            col += 1
        i += 1
    lines.append("".join(line))
    return lines
