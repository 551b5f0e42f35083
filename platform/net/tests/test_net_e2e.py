"""The real kestrow over network serial ports, against servers that no one here wrote
(ser2net, pyserial's RFC 2217 PortManager) and small peers of the tests' own, with
kestrow-target as the board behind a raw socket and behind ser2net."""
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import netpeers as peers
from netpeers import Board, closed_port, data_while_cts_off, rts_pattern, run_kestrow, transcript, wire_bytes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "faults"))
import target  # noqa: E402

ADDRESS = 0x10000


class Target(target.Board):
    """kestrow-target for one download, in a folder of its own."""

    def __init__(self, line, *options, scheme=""):
        self.dir = tempfile.TemporaryDirectory(prefix="kestrow-board-")
        super().__init__(line, *options, scheme=scheme, workdir=self.dir.name)

    def close(self):
        try:
            return super().close()
        finally:
            self.dir.cleanup()

    def received(self):
        """Every byte the host sent, in order, once the host has gone."""
        self.wait_for("line", "host gone")
        return b"".join(r.bytes for r in self.records if r.kind == "rx")


def behind_ser2net(mode="rfc2217", *options):
    """A board on a pty, paced at 57600 bit/s, and ser2net exporting it: over RFC 2217 the
    port starts at 9600 and the client must set its rate; raw and Telnet have it at 57600."""
    board = Target("--pty", "--baud", "57600", *options)
    return board, peers.Ser2net(board.port, mode=mode, rate=9600 if mode == "rfc2217" else 57600)


def image(size, seed=1):
    """Bytes with plenty of 0xFF (the Telnet escape) and 0x00, 0x0D (Telnet line ends)."""
    rnd = random.Random(seed)
    return bytes(rnd.choice((0xFF, 0xFF, 0x00, 0x0D, 0x0A, rnd.randrange(256))) for _ in range(size))


class Downloads:
    """Checks shared by the suites: a download that completed, whole and exact."""

    def assert_complete(self, result, data, board, resent=()):
        rc, lines, err = result
        self.assertEqual(lines, transcript(len(data), ADDRESS))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(bytes(board.image), data)
        self.assertEqual(board.address, ADDRESS)
        self.assertEqual(bytes(board.received), wire_bytes(data, ADDRESS, resent))


class OnTarget:
    """Checks of a download to kestrow-target: complete, whole and exact on the wire."""

    def assert_complete_on(self, result, data, board, resent=()):
        rc, lines, err = result
        self.assertEqual(lines, transcript(len(data), ADDRESS))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(board.received(), wire_bytes(data, ADDRESS, resent))
        status, _ = board.finish()
        self.assertEqual(status, 0, board.summaries)
        self.assertEqual(board.image(), data)


class RawSocket(unittest.TestCase, OnTarget):
    def test_download_with_resends(self):
        data = image(1000)
        with Target("--tcp", "--nak", "0,7", scheme="socket") as board:
            result = run_kestrow(board.port, data)
            self.assert_complete_on(result, data, board, resent={0, 7})

    def test_empty_file(self):
        with Target("--tcp", scheme="socket") as board:
            result = run_kestrow(board.port, b"")
            self.assert_complete_on(result, b"", board)

    def test_server_hangs_up_mid_download(self):
        with Target("--tcp", "--hang-up", "0", scheme="socket") as board:
            rc, lines, _ = run_kestrow(board.port, image(600))
        self.assertEqual(lines[-1], "Port error: the server closed the connection")
        self.assertEqual(lines[-2], "Send packet data...")
        self.assertEqual(rc, 4)


class Ser2net(unittest.TestCase, OnTarget):
    def test_download_with_cts_ignored(self):
        # ser2net reports CTS off for a pty, which has no modem lines. It opens the pty at
        # 9600 bit/s: only the rate kestrow sets through it lets the board hear the download.
        # Headers answered 0xFF, which ser2net sends on doubled.
        data = image(700)
        board, s2n = behind_ser2net("rfc2217", "--header-answer", "0xff")
        with board, s2n:
            result = run_kestrow(f"rfc2217://127.0.0.1:{s2n.port}", data, env={"KESTROW_CTS": "ignore"})
            self.assert_complete_on(result, data, board)
        self.assertEqual([r.text for r in board.records if r.text.startswith("host at ")],
                         ["host at 57600 bit/s, as the board"])

    def test_cts_off_sends_nothing_until_a_key(self):
        board, s2n = behind_ser2net()
        with board, s2n:
            rc, lines, _ = run_kestrow(f"rfc2217://127.0.0.1:{s2n.port}", image(10),
                                       keys=("Send start ID...", b"q"))
            self.assertEqual(lines[-2:], ["Send start ID...", "exit:RSputch()"])
            self.assertEqual(rc, 3)
            self.assertEqual(board.received(), b"")

    def test_raw_mode_download(self):
        data = image(300)
        board, s2n = behind_ser2net("raw")
        with board, s2n:
            result = run_kestrow(f"socket://127.0.0.1:{s2n.port}", data)
            self.assert_complete_on(result, data, board)


class PyserialServer(unittest.TestCase, Downloads):
    def download(self, data, **server_args):
        board = Board(header_reply=0xFF)
        with peers.PyserialServer(board, **server_args) as server:
            result = run_kestrow(f"rfc2217://127.0.0.1:{server.port}", data)
        return result, board, server

    def test_settings_rts_and_every_byte_once(self):
        data = image(900)
        result, board, server = self.download(data)
        self.assert_complete(result, data, board)
        port = server.port_obj
        self.assertEqual((port.baudrate, port.bytesize, port.parity, port.stopbits), (57600, 8, "N", 1))
        self.assertFalse(port.dtr)
        # RTS is dropped at the start, raised after each message and dropped after its
        # answer, and raised once more for the completion byte; the board answers only
        # while it is up.
        messages = 3 + (len(data) + 127) // 128
        self.assertEqual(rts_pattern(server.log), ["R0"] + ["D", "R1", "R0"] * messages + ["R1", "R0"])

    def test_cts_held_off(self):
        # CTS goes off before the answers to the start identifier, to the file size and
        # to a block in the middle: no byte may come while it is off.
        data = image(128 * 6)
        result, board, server = self.download(data, cts_holds={1: 0.3, 3: 0.3, 6: 0.3})
        self.assert_complete(result, data, board)
        self.assertEqual(data_while_cts_off(server.log), [])
        self.assertEqual([v for k, v in server.log if k == "cts"], [False, True] * 3)

    def test_server_hangs_up_inside_a_sub_negotiation(self):
        result, board, server = self.download(image(600), close_after=5)
        rc, lines, _ = result
        self.assertEqual(lines[-2:], ["Send packet data...", "Port error: the server closed the connection"])
        self.assertEqual(rc, 4)


class PortStrings(unittest.TestCase, Downloads):
    """The query options farm tools put on a port string, as pyserial takes them."""

    def test_strings_as_labgrid_writes_them(self):
        rows = [("rfc2217", "rfc2217://127.0.0.1:{port}?ign_set_control&timeout=3.0"),
                ("raw", "socket://127.0.0.1:{port}/"),
                ("raw", "socket://127.0.0.1:{port}/?logging=debug")]
        for mode, port in rows:
            with self.subTest(port):
                data = image(400)
                board, s2n = behind_ser2net(mode, "--header-answer", "0xff")
                with board, s2n:
                    result = run_kestrow(port.format(port=s2n.port), data, env={"KESTROW_CTS": "ignore"})
                    OnTarget.assert_complete_on(self, result, data, board)

    def test_poll_modem_asks_a_server_that_reports_only_when_asked(self):
        data = image(300)
        board = Board()
        with peers.PyserialServer(board, notify="polled") as server:
            result = run_kestrow(f"rfc2217://127.0.0.1:{server.port}?poll_modem", data)
        self.assert_complete(result, data, board)
        self.assertGreaterEqual(server.polls, 1)

    def test_without_poll_modem_that_server_is_refused(self):
        with peers.PyserialServer(Board(), notify="polled") as server:
            rc, lines, _ = run_kestrow(f"rfc2217://127.0.0.1:{server.port}?timeout=0.5", image(10))
        self.assertEqual(lines, [f"Can not open port rfc2217://127.0.0.1:{server.port}?timeout=0.5: the server sent "
                                 "no modem state (CTS) in 0.5 s; KESTROW_CTS=ignore sends without CTS"])
        self.assertEqual((rc, server.polls), (4, 0))

    def test_timeout_bounds_the_wait_for_the_com_port_option(self):
        with peers.ScriptedServer(b"login: ", hang_up=False) as server:
            port = f"rfc2217://127.0.0.1:{server.port}?timeout=1.25&logging=info"
            rc, lines, _ = run_kestrow(port, image(10))
        self.assertEqual(lines, [f"Can not open port {port}: no answer to the COM port option in 1.25 s "
                                 "(is it an RFC 2217 server?)"])
        self.assertEqual(rc, 4)


class TelnetOnRawSocket(unittest.TestCase, Downloads):
    """socket:// that reaches a Telnet server ends at its first input, with the way out;
    a board whose first answer is 0xFF is still a board."""

    def check_refused(self, port, lines, rc):
        suggestion = port.replace("socket://", "rfc2217://")
        self.assertEqual(lines, ["file size = 10 load address = 0x10000", "Send start ID...",
                                 f"Can not open port {port}: the server speaks Telnet; use {suggestion}"])
        self.assertEqual(rc, 4)

    def test_ser2net_telnet_accepters(self):
        for mode in ("telnet", "rfc2217"):
            with self.subTest(mode):
                board, s2n = behind_ser2net(mode)
                with board, s2n:
                    port = f"socket://127.0.0.1:{s2n.port}"
                    rc, lines, _ = run_kestrow(port, image(10))
                self.check_refused(port, lines, rc)

    def test_scripted_telnet_servers(self):
        rows = [
            ("opens at once", dict(answer=b"", first=b"\xff\xfd\x18\xff\xfb\x01", hang_up=False)),
            ("opens at once and hangs up", dict(answer=b"", first=b"\xff\xfb\x03", hang_up=True)),
            ("negotiates in answer to the client", dict(answer=b"\xff\xfe\x01\x01")),
        ]
        for name, args in rows:
            with self.subTest(name):
                with peers.ScriptedServer(**args) as server:
                    port = f"socket://127.0.0.1:{server.port}/"
                    rc, lines, _ = run_kestrow(port, image(10))
                self.check_refused(port, lines, rc)

    def test_board_whose_answers_look_like_telnet(self):
        # Every header answered 0xFF, then blocks refused once with 0xFB, 0xFC, 0xFD, 0xFE:
        # after the first input, IAC and the verbs are data like any other.
        data = image(128 * 5)
        board = Board(header_reply=0xFF, refuse_first_try={0, 1, 2, 3}, refusals=(0xFB, 0xFC, 0xFD, 0xFE))
        with peers.RawBoardServer(board) as server:
            result = run_kestrow(f"socket://127.0.0.1:{server.port}", data)
        self.assert_complete(result, data, board, resent={0, 1, 2, 3})


class LineRate(unittest.TestCase, Downloads, OnTarget):
    """-b and KESTROW_BAUD: an RFC 2217 server is asked the rate and must answer with it, before
    any byte; a raw socket carries no settings, and the rate is the server's own."""

    def test_the_servers_run_the_rate_asked(self):
        data = image(400)
        board = Board(header_reply=0xFF)
        with peers.PyserialServer(board) as server:
            result = run_kestrow(f"rfc2217://127.0.0.1:{server.port}", data, command=[peers.KESTROW, "-b", "115200"])
        self.assert_complete(result, data, board)
        self.assertEqual(server.port_obj.baudrate, 115200)
        # ser2net opens the pty at 9600: the board at 38400 hears kestrow only at the rate set.
        board = Target("--pty", "--baud", "38400")
        s2n = peers.Ser2net(board.port, mode="rfc2217", rate=9600)
        with board, s2n:
            result = run_kestrow(f"rfc2217://127.0.0.1:{s2n.port}", data,
                                 env={"KESTROW_CTS": "ignore", "KESTROW_BAUD": "38400"})
            self.assert_complete_on(result, data, board)
        self.assertIn("host at 38400 bit/s, as the board", [r.text for r in board.records])

    def refused(self, why, env=None, **server_args):
        board = Board()
        with peers.PyserialServer(board, **server_args) as server:
            port = f"rfc2217://127.0.0.1:{server.port}?timeout=0.5"
            rc, lines, err = run_kestrow(port, image(300), env=env or {"KESTROW_BAUD": "38400"})
            received = [v for k, v in server.log if k == "data"]
        self.assertEqual(lines, [f"Can not open port {port}: {why}"])
        self.assertEqual((rc, err, received), (4, "", []))

    def test_a_rate_the_server_rounds_is_refused_before_any_byte(self):
        # A UART clocked at 1 MHz over 16, the nearest whole divisor.
        nearest = lambda bps: round(62500 / round(62500 / bps))  # noqa: E731
        self.refused("the server set the rate to 31250 bit/s, not 38400 bit/s", rates=nearest)

    def test_a_rate_the_servers_port_refuses_is_refused(self):
        def standard_only(bps):
            if bps not in (9600, 57600):
                raise ValueError(f"invalid baud rate: {bps}")
            return bps
        # PortManager puts the port back at the rate it had and answers with that.
        self.refused("the server set the rate to 9600 bit/s, not 38400 bit/s", rates=standard_only)

    def test_a_server_that_never_answers_the_rate_is_refused(self):
        self.refused("no answer to the rate asked (SET-BAUDRATE) in 0.5 s", env={}, answer_rate=False)

    def test_a_raw_socket_takes_the_rate_and_changes_nothing(self):
        data = image(300)
        board = Board()
        with peers.RawBoardServer(board) as server:
            result = run_kestrow(f"socket://127.0.0.1:{server.port}", data, env={"KESTROW_BAUD": "9600"},
                                 command=[peers.KESTROW, "--baud=115200"])
        self.assert_complete(result, data, board)
        # ser2net's raw port keeps its own rate, from its configuration: the board's 57600.
        board, s2n = behind_ser2net("raw")
        with board, s2n:
            result = run_kestrow(f"socket://127.0.0.1:{s2n.port}", data, command=[peers.KESTROW, "-b", "115200"])
            self.assert_complete_on(result, data, board)
        self.assertIn("host at 57600 bit/s, as the board", [r.text for r in board.records])

HERE = os.path.dirname(os.path.abspath(__file__))
NO_ANSWER_ADDRESSES = ",".join(f"127.0.0.{n}" for n in range(2, 8))


def in_own_network(name, silent, refused, env=None, port=2217, scheme="socket"):
    """kestrow run in a network namespace of its own (netns_run.py), where name resolves to
    the silent and refused loopback addresses; None where namespaces cannot be made here."""
    e = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
    e["KESTROW_PORT"] = f"{scheme}://{name}:{port}"
    e.update(env or {})
    data = tempfile.NamedTemporaryFile(prefix="kestrow-image-", delete=False)
    data.write(image(10))
    data.close()
    try:
        if subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True).returncode != 0:
            return None
        r = subprocess.run(["unshare", "--net", "--mount", sys.executable, os.path.join(HERE, "netns_run.py"), name,
                            silent, refused, str(port), "--", peers.KESTROW, data.name, "10000"],
                           env=e, capture_output=True, timeout=300)
    except FileNotFoundError:  # no unshare
        return None
    finally:
        os.unlink(data.name)
    if r.returncode != 0:
        raise AssertionError(f"netns_run.py failed: {r.stderr.decode()}")
    return json.loads(r.stdout)


def connection_in_state(port, state):
    """True once a connection to 127.0.0.1:port is in state ("02" SYN-SENT, "01" ESTABLISHED)."""
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(row[2] == f"0100007F:{port:04X}" and row[3] == state for row in rows)


class Connecting(unittest.TestCase):
    """A connect is a wait like any other: a key abandons it, KESTROW_TIMEOUT bounds the
    whole of it, and its failure says how long it took and what each address did. The
    addresses that do not answer are on loopback, in a network namespace of the test's own."""

    def key_while(self, scheme, port, state):
        """kestrow's status and output when a key comes once its connection to port is in
        state."""
        e = {k: v for k, v in os.environ.items() if not k.startswith("KESTROW_")}
        with tempfile.NamedTemporaryFile(prefix="kestrow-image-") as data:
            data.write(image(10))
            data.flush()
            p = subprocess.Popen([peers.KESTROW, data.name, "10000"], env=dict(e, KESTROW_PORT=f"{scheme}://127.0.0.1:{port}"),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + peers.DEADLINE
                while not connection_in_state(port, state) and p.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "kestrow never connected")
                    time.sleep(0.01)
                p.stdin.write(b"k")
                p.stdin.flush()
                out, err = p.communicate(timeout=peers.DEADLINE)
            finally:
                p.kill()
        return p.returncode, out, err

    def test_a_key_abandons_a_connect_at_once(self):
        held = peers.unanswered_port()
        try:
            # Without the key the connect would end after 5 s with status 4.
            self.assertEqual(self.key_while("socket", held[0].getsockname()[1], "02"), (3, b"exit:RSinit()\n", b""))
        finally:
            for s in held:
                s.close()

    def test_a_key_abandons_the_wait_for_an_rfc2217_servers_answer(self):
        silent = peers.listener()  # the kernel takes the connection; no one answers on it
        try:
            # Without the key the wait would end after 3 s with status 4.
            self.assertEqual(self.key_while("rfc2217", silent.getsockname()[1], "01"), (3, b"exit:RSinit()\n", b""))
        finally:
            silent.close()

    def test_kestrow_timeout_bounds_the_wait_for_an_rfc2217_server(self):
        silent = peers.listener()
        try:
            port = f"rfc2217://127.0.0.1:{silent.getsockname()[1]}?timeout=60"
            rc, lines, err = run_kestrow(port, image(10), env={"KESTROW_TIMEOUT": "0.5"})
        finally:
            silent.close()
        self.assertEqual((rc, lines, err), (4, [f"Can not open port {port}: no answer to the COM port option in 0.5 s "
                                                "(is it an RFC 2217 server?)"], ""))

    def test_kestrow_timeout_bounds_a_single_address(self):
        held = peers.unanswered_port()
        try:
            port = f"socket://127.0.0.1:{held[0].getsockname()[1]}"
            rc, lines, err = run_kestrow(port, image(10), env={"KESTROW_TIMEOUT": "0.5"})
        finally:
            for s in held:
                s.close()
        self.assertEqual((rc, lines, err),
                         (4, [f"Can not open port {port}: Connection timed out (no answer in 0.5 s, KESTROW_TIMEOUT=0.5)"], ""))

    def test_several_addresses_tell_the_whole_time_and_each(self):
        r = in_own_network("board", "127.0.0.2,127.0.0.4", "127.0.0.3")
        if r is None:
            self.skipTest("no network namespace can be made here")
        self.assertEqual((r["rc"], r["err"]), (4, ""), r)
        each = {"127.0.0.2": "no answer in 5 s", "127.0.0.3": "Connection refused", "127.0.0.4": "no answer in 5 s"}
        listed = "; ".join(f"{a}: {each[a]}" for a in r["order"])
        m = re.fullmatch(r"Can not open port socket://board:2217: no connection in ([\d.]+) s to any of 3 addresses "
                         r"\((.*)\)\n", r["out"])
        self.assertIsNotNone(m, r)
        self.assertEqual(m.group(2), listed)
        # The whole time: at least each silent address's 5 s, at most what the run took.
        self.assertGreaterEqual(float(m.group(1)), 10)
        self.assertLessEqual(float(m.group(1)), r["seconds"] + 0.1, r)

    def test_kestrow_timeout_bounds_the_whole_connect(self):
        r = in_own_network("board", NO_ANSWER_ADDRESSES, "", env={"KESTROW_TIMEOUT": "2"})
        if r is None:
            self.skipTest("no network namespace can be made here")
        self.assertEqual((r["rc"], r["err"]), (4, ""), r)
        self.assertRegex(r["out"], r"^Can not open port socket://board:2217: no connection in 2(\.\d)? s "
                         r"\(KESTROW_TIMEOUT=2\) to any of 6 addresses \(127\.0\.0\.\d: no answer in (2|1\.\d) s; 5 not tried\)\n$")
        self.assertLess(r["seconds"], 10, "each of six would have had 5 s")


class OpenErrors(unittest.TestCase):
    """Each ends at once (or after the stated wait) with one line and exit status 4."""

    def check(self, port, why, env=None, server=None):
        if server is not None:
            with server:
                port = port.format(port=server.port)
                result = run_kestrow(port, image(10), env=env)
        else:
            result = run_kestrow(port, image(10), env=env)
        rc, lines, err = result
        self.assertEqual(lines, [f"Can not open port {port}: {why}"])
        self.assertEqual((rc, err), (4, ""))

    def test_connection_refused(self):
        hole = closed_port()
        try:
            for scheme in ("socket", "rfc2217"):
                with self.subTest(scheme):
                    self.check(f"{scheme}://127.0.0.1:{hole.getsockname()[1]}", "Connection refused")
        finally:
            hole.close()

    def test_connect_without_answer_gives_up(self):
        held = peers.unanswered_port()
        try:
            self.check(f"rfc2217://127.0.0.1:{held[0].getsockname()[1]}",
                       "Connection timed out (no answer in 5 s)")
        finally:
            for s in held:
                s.close()

    def test_malformed_port_strings(self):
        rows = [
            ("rfc2217://127.0.0.1", "no port number (rfc2217://host:port or socket://host:port)"),
            ("socket://127.0.0.1:70000", "port number out of range (1 to 65535)"),
            ("rfc2217://127.0.0.1:22x", "unexpected 'x' after the port number"),
            ("serial://127.0.0.1:1",
             "unknown kind of port 'serial://' (a device path, rfc2217://host:port or socket://host:port)"),
            ("rfc2217://127.0.0.1:1?ign_set_control&baudrate=9600", "unknown option 'baudrate' (rfc2217:// takes "
             "ign_set_control, poll_modem, timeout=SECONDS, logging=LEVEL)"),
            ("socket://127.0.0.1:1/?poll_modem", "unknown option 'poll_modem' (socket:// takes logging=LEVEL)"),
            ("rfc2217://127.0.0.1:1?timeout=0",
             "timeout must be a number of seconds above 0 and at most 3600 (timeout=3.0), not '0'"),
        ]
        for port, why in rows:
            with self.subTest(port):
                self.check(port, why)

    def test_bad_cts_setting(self):
        # A setting, not the port: refused as every bad setting is, before any connection.
        listener = socket.socket()
        try:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            listener.setblocking(False)
            for value in ("on", "Ignore", "\x1b[2J"):
                with self.subTest(value):
                    rc, lines, err = run_kestrow(f"socket://127.0.0.1:{listener.getsockname()[1]}", image(10),
                                                 env={"KESTROW_CTS": value})
                    shown = value.replace("\x1b", "?")
                    self.assertEqual(lines, [f"KESTROW_CTS must be 'ignore' or unset, not '{shown}'"])
                    self.assertEqual((rc, err), (2, ""))
                    with self.assertRaises(BlockingIOError, msg="the port was touched"):
                        listener.accept()
        finally:
            listener.close()

    def test_servers_that_cannot_serve_rfc2217(self):
        rows = [
            ("refuses the option", peers.ScriptedServer(b"\xff\xfe\x2c"),
             "the server refused the COM port option (RFC 2217)"),
            ("hangs up in a notification", peers.ScriptedServer(b"\xff\xfd\x2c\xff\xfa\x2c\x6b"),
             "the server closed the connection"),
            ("does not speak Telnet", peers.ScriptedServer(b"login: ", hang_up=False),
             "no answer to the COM port option in 3 s (is it an RFC 2217 server?)"),
            ("never reports a modem state", peers.PyserialServer(Board(), notify=False),
             "the server sent no modem state (CTS) in 3 s; KESTROW_CTS=ignore sends without CTS"),
        ]
        for name, server, why in rows:
            with self.subTest(name):
                self.check("rfc2217://127.0.0.1:{port}", why, server=server)

    def test_server_without_modem_state_serves_with_cts_ignored(self):
        data = image(300)
        board = Board()
        with peers.PyserialServer(board, notify=False) as server:
            rc, lines, _ = run_kestrow(f"rfc2217://127.0.0.1:{server.port}", data, env={"KESTROW_CTS": "ignore"})
        self.assertEqual((rc, lines[-1]), (0, "complete!"))
        self.assertEqual(bytes(board.image), data)
