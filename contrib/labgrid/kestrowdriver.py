"""A labgrid driver that downloads an image into a board's memory with kestrow.

Put this file in an environment's imports and give the target a KestrowDriver beside its
serial port: a NetworkSerialPort (protocol rfc2217 or raw), a RawSerialPort or a
USBSerialPort. load() runs kestrow on that port, the image, load address and time-out taken
from the driver's attributes, and raises KestrowError with kestrow's last line and exit
status when the download does not complete. docs/labgrid.md shows an environment file.
"""
import decimal
import ipaddress
import logging
import math
import os
import re
import subprocess

import attr

from labgrid.driver.common import Driver
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol
from labgrid.resource import NetworkSerialPort
from labgrid.step import step
from labgrid.util.proxy import proxymanager

# What kestrow's exit statuses say, for the error's message.
STATUS = {
    1: "the board reported failure",
    2: "the command line or the image cannot be used",
    3: "a key press abandoned the download",
    4: "the port or the image failed",
    5: "the board stopped answering",
}


class KestrowError(Exception):
    """A download that did not complete: status is kestrow's exit status (negative: the
    signal that ended it), line the last line it printed, output all of them."""

    def __init__(self, status, line, output):
        self.status, self.line, self.output = status, line, output
        why = STATUS.get(status, "it ended abnormally")
        super().__init__(f"kestrow exit status {status} ({why}): {line or 'no output'}")


# A load address as kestrow writes it, ASCII hexadecimal digits only: "10000", "0x10000",
# "10000h". Nothing else reaches its command line.
ADDRESS = re.compile(r"(?:0[xX](?P<prefixed>[0-9A-Fa-f]+)|(?P<plain>[0-9A-Fa-f]+)[hH]?)")
# kestrow's largest KESTROW_TIMEOUT: past it a limit is as good as none.
TIMEOUT_MAX = 1000000


def _address(value):
    # YAML reads 10000 as the decimal number ten thousand, but a load address is written in
    # hexadecimal: taking the number would load it somewhere else without a word.
    if value is not None and not isinstance(value, str):
        raise ValueError(f"KestrowDriver: give address as a string in hexadecimal, as kestrow takes it "
                         f"(address: \"10000\" or \"0x10000\"), not {value!r}")
    match = ADDRESS.fullmatch(value) if value is not None else None
    if value is not None and (match is None or int(match["prefixed"] or match["plain"], 16) > 0xFFFFFFFF):
        raise ValueError(f"KestrowDriver: address must be 32-bit hexadecimal (\"10000\", \"0x10000\" or "
                         f"\"10000h\"), not {value!r}")


def _timeout(value):
    if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float)) or
                              not math.isfinite(value) or not 0 < value <= TIMEOUT_MAX):
        raise ValueError(f"KestrowDriver: timeout must be a number of seconds above 0 and up to {TIMEOUT_MAX}, "
                         f"or null for none, not {value!r}")


def _plain(what, value):
    """value as it may stand in kestrow's environment: text with no control character."""
    if not isinstance(value, str) or not value or any(ord(c) < 0x20 or ord(c) == 0x7F for c in value):
        raise ValueError(f"KestrowDriver: {what} must be plain text with no control characters, not {value!r}")
    return value


LABEL = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?")


def _host(host):
    """A serial server's host: an IP address as Python reads it, or a name of DNS labels
    whose last is no number. "1.2.3" or "127.1" is neither: a resolver would read it as
    1.2.0.3 or 127.0.0.1."""
    if isinstance(host, str):
        try:
            ipaddress.ip_address(host)
            return host
        except ValueError:
            labels = host.split(".")
            if all(LABEL.fullmatch(label) for label in labels) and not labels[-1].isdigit():
                return host
    raise ValueError(f"KestrowDriver: the serial server's host must be a name or an IP address, not {host!r}")


@target_factory.reg_driver
@attr.s(eq=False)
class KestrowDriver(Driver, BootstrapProtocol):
    """Attributes:
        image (str): the key of the image under images: in the environment, loaded by
            load() when it is given no file
        address (str): the load address in hexadecimal ("10000")
        timeout (float): seconds with no byte moving after which kestrow gives up
            (KESTROW_TIMEOUT); null waits for ever
        ignore_cts (bool): send without the board's CTS (KESTROW_CTS=ignore), for three-wire
            cables and servers in front of a device without modem lines
    The kestrow program is the environment's tools: kestrow: entry, or kestrow on PATH.
    """
    bindings = {"port": {"SerialPort", "NetworkSerialPort"}}

    image = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    address = attr.ib(default=None, validator=lambda _inst, _attr, v: _address(v))
    timeout = attr.ib(default=10.0, validator=lambda _inst, _attr, v: _timeout(v))
    ignore_cts = attr.ib(default=False, validator=attr.validators.instance_of(bool))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger(f"{self}:{self.target}")
        self.tool = (self.target.env.config.get_tool("kestrow") if self.target.env else None) or "kestrow"

    def port_string(self):
        """KESTROW_PORT for the bound port, as labgrid's own serial driver reaches it."""
        if not isinstance(self.port, NetworkSerialPort):
            # A RawSerialPort's path, a USBSerialPort's device node. Never empty: kestrow would
            # take the machine's first serial port.
            return _plain("the serial port's path", self.port.port)
        host, port = proxymanager.get_host_and_port(self.port)
        host = _host(host)
        if isinstance(port, bool) or not str(port).isascii() or not str(port).isdigit() or not 0 < int(port) < 65536:
            raise ValueError(f"KestrowDriver: the serial server's port must be from 1 to 65535, not {port!r}")
        port = int(port)
        if ":" in host:
            host = f"[{host}]"
        if self.port.protocol == "rfc2217":
            return f"rfc2217://{host}:{port}"
        if self.port.protocol == "raw":
            return f"socket://{host}:{port}/"
        raise ValueError(f"KestrowDriver: unknown protocol {self.port.protocol!r} (rfc2217 or raw)")

    def environment(self):
        env = {k: v for k, v in os.environ.items() if k not in ("KESTROW_PORT", "KESTROW_TIMEOUT", "KESTROW_CTS")}
        env["KESTROW_PORT"] = self.port_string()
        # labgrid may run us on a pty for line-buffered output: the status line would land in
        # its logs as redraws.
        env["KESTROW_PROGRESS"] = "off"
        if self.timeout is not None:
            # kestrow takes plain decimals only: 1e-05 would be refused.
            env["KESTROW_TIMEOUT"] = format(decimal.Decimal(repr(float(self.timeout))), "f")
        if self.ignore_cts:
            env["KESTROW_CTS"] = "ignore"
        return env

    @Driver.check_active
    @step(args=["filename"])
    def load(self, filename=None):
        """Downloads filename (default: the image attribute's file); returns kestrow's lines."""
        if filename is None:
            if self.image is None:
                raise ValueError("KestrowDriver: no file given and no image attribute")
            filename = self.target.env.config.get_image_path(self.image)
        if self.address is None:
            raise ValueError("KestrowDriver: no address attribute (the load address, in hexadecimal)")
        filename = _plain("the file name", os.fspath(filename))
        # Standard input from /dev/null: no key can abandon the download, and kestrow says so
        # by waiting only for the board (or the time-out). After "--" a file named "-h" is a
        # file, not kestrow's help ending "successfully".
        proc = subprocess.Popen([self.tool, "--", filename, self.address], env=self.environment(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, errors="replace")
        lines = []
        with proc:
            for raw in proc.stdout:
                lines.append(raw.rstrip("\r\n"))
                self.logger.info("%s", lines[-1])
        if proc.returncode != 0:
            raise KestrowError(proc.returncode, lines[-1] if lines else "", lines)
        return lines
