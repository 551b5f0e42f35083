"""A labgrid driver that downloads an image into a board's memory with kestrow.

Put this file in an environment's imports and give the target a KestrowDriver beside its
serial port: a NetworkSerialPort (protocol rfc2217 or raw), a RawSerialPort or a
USBSerialPort. load() runs kestrow on that port, the image, load address and time-out taken
from the driver's attributes, and raises KestrowError with kestrow's last line and exit
status when the download does not complete. docs/farms.md shows an environment file.
"""
import decimal
import logging
import os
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


def _address(value):
    # YAML reads 10000 as the decimal number ten thousand, but a load address is written in
    # hexadecimal: taking the number would load it somewhere else without a word.
    if value is not None and not isinstance(value, str):
        raise ValueError(f"KestrowDriver: give address as a string in hexadecimal, as kestrow takes it "
                         f"(address: \"10000\" or \"0x10000\"), not {value!r}")


def _timeout(value):
    if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0):
        raise ValueError(f"KestrowDriver: timeout must be a number of seconds above 0, or null for none, "
                         f"not {value!r}")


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
            return self.port.port  # a RawSerialPort's path, a USBSerialPort's device node
        host, port = proxymanager.get_host_and_port(self.port)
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
        # Standard input from /dev/null: no key can abandon the download, and kestrow says so
        # by waiting only for the board (or the time-out).
        proc = subprocess.Popen([self.tool, filename, self.address], env=self.environment(),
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
