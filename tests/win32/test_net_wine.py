"""kestrow.exe under Wine over network serial ports, beside the Linux build, against the peers
of platform/net/tests/netpeers.py on 127.0.0.1: pyserial's RFC 2217 PortManager (modem lines
the test sets) and a raw socket. Where both builds can do the same, both run the same case: the
server must see the same bytes and line changes, the user the same transcript (CRLF aside) and
exit status."""
import fcntl
import os
import resource
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import netpeers as peers
from netpeers import Board, data_while_cts_off, rts_pattern, run_kestrow, transcript, wire_bytes
from test_net_e2e import connection_in_state, image

LINUX = [os.environ["KESTROW_BIN"]]
WINDOWS = [os.environ["WINE_SH"], "run", os.environ["WINE_DIR"], os.environ["KESTROW_EXE"]]
ADDRESS = 0x10000


class SilentBoard(Board):
    """Takes every byte and never answers."""

    def feed(self, data):
        self.received += data
        return []


def pyserial(**kw):
    return lambda board: peers.PyserialServer(board, **kw)


def raw(**kw):
    return lambda board: peers.RawBoardServer(board, **kw)


def without_cts(log):
    """The server's log without its own CTS changes, whose timing is the test's, not the client's."""
    return [entry for entry in log if entry[0] != "cts"]


def take_terminal():
    """In the child, before the program: standard input becomes its controlling terminal."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def wineserver_cpu():
    """CPU seconds used so far by the prefix's wineserver, which does much of the work of a
    program under Wine: a program spinning on waits burns its time there."""
    prefix = os.path.join(os.environ["WINE_DIR"], "prefix").encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                program = os.path.basename(f.read().split(b"\0")[0])
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if program.startswith(b"wineserver") and b"WINEPREFIX=" + prefix in env:
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    raise RuntimeError("no wineserver runs for " + prefix.decode())


def cpu_seconds():
    """CPU seconds used so far by this process's children that have ended, and the wineserver."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return children.ru_utime + children.ru_stime + wineserver_cpu()


class Run:
    """One build's run of a case: what the user saw and what the server got."""

    def __init__(self, command, row):
        board = row.get("board", Board)()
        env = row.get("env")
        data = image(row.get("size", 10))
        keys = row.get("keys")
        self.log = self.settings = None
        if row.get("server") is None:
            self.result = run_kestrow(row["port"], data, env=env, keys=keys, command=command)
        else:
            with row["server"](board) as server:
                port = row["port"].format(port=server.port)
                rc, lines, err = run_kestrow(port, data, env=env, keys=keys, command=command)
            # Each run has a server of its own: lines that name it name the template instead.
            self.result = rc, [line.replace(port, row["port"]) for line in lines], err
            if isinstance(server, peers.PyserialServer):
                p = server.port_obj
                self.log, self.settings = server.log, (p.baudrate, p.bytesize, p.parity, p.stopbits)
        self.data, self.board = data, board


R = "rfc2217://127.0.0.1:{port}"
S = "socket://127.0.0.1:{port}"
NO_MODEM_STATE = "the server sent no modem state (CTS) in 3 s; KESTROW_CTS=ignore sends without CTS"
FORMS = "(rfc2217://host:port or socket://host:port)"

CLOSED = "Port error: the server closed the connection"

# status: as both builds end; complete: the download went through whole; last: the last line
# both builds print.
CASES = {
    "rfc2217_resends": dict(port=R, server=pyserial(), size=700, status=0, complete=True,
                            board=lambda: Board(header_reply=0xFF, refuse_first_try={0, 3})),
    # CTS goes off before the answers to the start identifier, the file size and a block in the
    # middle: no byte may come while it is off.
    "rfc2217_cts_held_off": dict(port=R, server=pyserial(cts_holds={1: 0.3, 3: 0.3, 6: 0.3}), size=128 * 6,
                                 status=0, complete=True),
    "rfc2217_hangs_up_inside_a_sub_negotiation": dict(port=R, server=pyserial(close_after=5), size=600,
                                                      status=4, last=CLOSED),
    "rfc2217_no_modem_state": dict(port=R, server=pyserial(notify=False), status=4,
                                   last=f"Can not open port {R}: {NO_MODEM_STATE}"),
    "rfc2217_no_modem_state_cts_ignored": dict(port=R, server=pyserial(notify=False), size=300,
                                               env={"KESTROW_CTS": "ignore"}, status=0, complete=True),
    "rfc2217_key_while_the_board_is_silent": dict(port=R, server=pyserial(), board=SilentBoard,
                                                  keys=("Send start ID...", b"q"), status=3,
                                                  last="exit:RSgetch()"),
    "socket_resends": dict(port=S, server=raw(), size=1000, status=0, complete=True,
                           board=lambda: Board(header_reply=0xFF, refuse_first_try={0, 7})),
    "socket_empty_file": dict(port=S, server=raw(), size=0, status=0, complete=True),
    "socket_hangs_up_mid_download": dict(port=S, server=raw(close_after=4), size=600, status=4, last=CLOSED),
    "bad_cts_setting": dict(port="socket://127.0.0.1:1", env={"KESTROW_CTS": "on"}, status=2,
                            last="KESTROW_CTS must be 'ignore' or unset, not 'on'"),
    "no_port_number": dict(port="rfc2217://127.0.0.1", status=4,
                           last=f"Can not open port rfc2217://127.0.0.1: no port number {FORMS}"),
    "port_out_of_range": dict(port="socket://127.0.0.1:70000", status=4,
                              last="Can not open port socket://127.0.0.1:70000: port number out of range (1 to 65535)"),
    "junk_after_the_port": dict(port="rfc2217://127.0.0.1:22x", status=4,
                                last="Can not open port rfc2217://127.0.0.1:22x: unexpected 'x' after the port number"),
    "ipv6_without_brackets": dict(port="socket://::1:2217", status=4,
                                  last="Can not open port socket://::1:2217: "
                                       "an IPv6 address must be in brackets, as in [::1]:2217"),
    "unknown_scheme": dict(port="serial://127.0.0.1:1", status=4,
                           last="Can not open port serial://127.0.0.1:1: unknown kind of port 'serial://' "
                                "(a device path, rfc2217://host:port or socket://host:port)"),
}


class SameAsLinux(unittest.TestCase):
    def test_cases(self):
        for name, row in CASES.items():
            with self.subTest(name):
                self.check(row, Run(LINUX, row), Run(WINDOWS, row))

    def check(self, row, lin, win):
        (lrc, llines, _), (wrc, wlines, werr) = lin.result, win.result
        self.assertEqual(lrc, row["status"], llines)
        self.assertEqual((wrc, werr), (lrc, ""))
        self.assertEqual(wlines, llines)
        if "last" in row:
            self.assertEqual(llines[-1], row["last"])
        if row.get("complete"):
            self.assertEqual(llines, transcript(len(lin.data), ADDRESS))
            self.assertEqual(bytes(win.board.image), win.data)
        self.assertEqual(bytes(win.board.received), bytes(lin.board.received))
        if lin.log is not None:
            self.assertEqual(without_cts(win.log), without_cts(lin.log))
            self.assertEqual(data_while_cts_off(win.log), [])
            self.assertEqual(win.settings, lin.settings)


class Rfc2217(unittest.TestCase):
    """What the RFC 2217 server sees from kestrow.exe, stated outright."""

    def test_settings_rts_around_each_wait_and_every_byte_once(self):
        data = image(900)
        board = Board(header_reply=0xFF)
        with peers.PyserialServer(board) as server:
            rc, lines, err = run_kestrow(R.format(port=server.port), data, command=WINDOWS)
        self.assertEqual((rc, lines, err), (0, transcript(len(data), ADDRESS), ""))
        self.assertEqual(bytes(board.received), wire_bytes(data, ADDRESS))
        port = server.port_obj
        self.assertEqual((port.baudrate, port.bytesize, port.parity, port.stopbits), (57600, 8, "N", 1))
        self.assertFalse(port.dtr)
        # RTS dropped at the start, raised after each message and dropped after its answer,
        # raised once more for the completion byte; the board answers only while it is up.
        messages = 3 + (len(data) + 127) // 128
        self.assertEqual(rts_pattern(server.log), ["R0"] + ["D", "R1", "R0"] * messages + ["R1", "R0"])

    def test_cts_held_off_sends_nothing_until_it_is_on(self):
        data = image(128 * 4)
        board = Board()
        with peers.PyserialServer(board, cts_holds={2: 0.5, 5: 0.5}) as server:
            rc, lines, _ = run_kestrow(R.format(port=server.port), data, command=WINDOWS)
        self.assertEqual((rc, lines[-1]), (0, "complete!"))
        self.assertEqual([v for k, v in server.log if k == "cts"], [False, True] * 2)
        self.assertEqual(data_while_cts_off(server.log), [])
        self.assertEqual(bytes(board.image), data)


class OpenErrors(unittest.TestCase):
    """Connections that fail: one line with the system's own reason, exit status 4."""

    def check(self, port, tail=""):
        rc, lines, err = run_kestrow(port, image(10), command=WINDOWS)
        head = f"Can not open port {port}: "
        self.assertEqual((rc, err, len(lines)), (4, "", 1), lines)
        self.assertTrue(lines[0].startswith(head), lines)
        self.assertGreater(len(lines[0]), len(head + tail) + 2, lines)
        self.assertTrue(lines[0].endswith(tail), lines)

    def test_refused(self):
        hole = peers.closed_port()
        try:
            for scheme in ("socket", "rfc2217"):
                with self.subTest(scheme):
                    self.check(f"{scheme}://127.0.0.1:{hole.getsockname()[1]}")
        finally:
            hole.close()

    def test_no_such_host(self):
        self.check("rfc2217://no-such-host.invalid:2217")

    def test_connect_without_answer_gives_up_after_5_s(self):
        held = peers.unanswered_port()
        try:
            start = time.monotonic()
            self.check(f"socket://127.0.0.1:{held[0].getsockname()[1]}", " (no answer in 5 s)")
            self.assertLess(time.monotonic() - start, 30)
        finally:
            for s in held:
                s.close()


class Connecting(unittest.TestCase):
    """kestrow.exe connecting to an address that does not answer: a key ends the connect as it
    ends any wait."""

    def test_key_from_a_pipe_while_connecting(self):
        held = peers.unanswered_port()
        port = held[0].getsockname()[1]
        r, w = os.pipe()
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
        env["KESTROW_PORT"] = f"socket://127.0.0.1:{port}"
        try:
            with tempfile.NamedTemporaryFile(prefix="kestrow-image-") as f:
                f.write(image(10))
                f.flush()
                p = subprocess.Popen(WINDOWS + [f.name, "10000"], env=env, stdin=r, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    peers.wait_for(lambda: connection_in_state(port, "02") or p.poll() is not None, "the connect")
                    os.write(w, b"q")
                    out, _ = p.communicate(timeout=peers.DEADLINE)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
        finally:
            os.close(r)
            os.close(w)
            for s in held:
                s.close()
        # Without the key the connect would end after 5 s with status 4.
        self.assertEqual((p.returncode, out.decode().replace("\r\n", "\n")), (3, "exit:RSinit()\n"))


class Keys(unittest.TestCase):
    """kestrow.exe waiting on a silent board over RFC 2217: the wait must sleep, and still see a
    key at once, from a console on a pty (its controlling terminal) and from a pipe."""

    WINDOW = 1.0  # seconds of waiting, in which a spinning wait would burn most of a core

    def run_waiting(self, stdin, press, terminal=False):
        board = SilentBoard()
        with peers.PyserialServer(board) as server, tempfile.NamedTemporaryFile(prefix="kestrow-image-") as f:
            f.write(image(10))
            f.flush()
            env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
            env["KESTROW_PORT"] = R.format(port=server.port)
            before = cpu_seconds()
            p = subprocess.Popen(WINDOWS + [f.name, "10000"], env=env, stdin=stdin, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, start_new_session=True,
                                 preexec_fn=take_terminal if terminal else None)
            out = []
            reader = threading.Thread(target=lambda: out.append(p.stdout.read()))
            reader.start()
            try:
                peers.wait_for(lambda: len(board.received) >= 3, "the start identifier")
                time.sleep(self.WINDOW)
                sent = time.monotonic()
                press()
                rc = p.wait(peers.DEADLINE)
                reaction = time.monotonic() - sent
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                reader.join(peers.DEADLINE)
                p.stdout.close()
            cpu = cpu_seconds() - before
        lines = out[0].decode().replace("\r\n", "\n").splitlines()
        return rc, lines, cpu, reaction

    def check(self, result):
        rc, lines, cpu, reaction = result
        self.assertEqual(rc, 3)
        self.assertEqual(lines, ["file size = 10 load address = 0x10000", "Send start ID...", "exit:RSgetch()"])
        self.assertLess(cpu, 0.3 * self.WINDOW + 0.3, "the wait spins")
        self.assertLess(reaction, 5.0)

    def test_key_on_the_console(self):
        master, slave = os.openpty()
        try:
            self.check(self.run_waiting(slave, lambda: os.write(master, b"q"), terminal=True))
        finally:
            os.close(slave)
            os.close(master)

    def test_key_from_a_pipe(self):
        r, w = os.pipe()
        try:
            self.check(self.run_waiting(r, lambda: os.write(w, b"q")))
        finally:
            os.close(r)
            os.close(w)


if __name__ == "__main__":
    unittest.main()
