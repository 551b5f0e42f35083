"""A Debian kernel under QEMU with kestrow inside: the kernel and its USB modules taken from
Debian's package (fetched once into a cache in the build tree), an initramfs of busybox and
kestrow with what `ldd` says it needs, and a guest driven line by line over a serial console
of its own, with QEMU's monitor (QMP) beside it for plugging devices in and out."""
import ctypes
import gzip
import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
MODULE_DIRS = {"usb-common": "usb/common", "usbcore": "usb/core", "xhci-hcd": "usb/host",
               "xhci-pci": "usb/host", "usbserial": "usb/serial", "ftdi_sio": "usb/serial"}


class Unavailable(Exception):
    """QEMU or the kernel cannot be had on this machine: the tier is skipped."""


def kernel_package():
    """The newest linux-image-6.1.0-N-amd64 that apt knows of, or None."""
    out = subprocess.run(["apt-cache", "search", r"^linux-image-6\.1\.0-[0-9]+-amd64$"],
                         capture_output=True, text=True).stdout
    names = re.findall(r"^(linux-image-6\.1\.0-(\d+)-amd64) ", out, re.M)
    return max(names, key=lambda n: int(n[1]))[0] if names else None


def unpacked(cache):
    """The kernels unpacked in the cache, newest first."""
    found = [d for d in os.listdir(cache) if os.path.exists(os.path.join(cache, d, ".unpacked"))] \
        if os.path.isdir(cache) else []
    return sorted(found, key=lambda d: int(re.search(r"-(\d+)-amd64$", d).group(1)), reverse=True)


def download(cache, package):
    """Fetches and unpacks package into the cache; False if apt could not fetch it."""
    root = os.path.join(cache, package)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    got = subprocess.run(["apt-get", "download", package], cwd=root, capture_output=True, text=True)
    debs = [f for f in os.listdir(root) if f.endswith(".deb")]
    if got.returncode != 0 or not debs:
        shutil.rmtree(root)
        return False
    deb = os.path.join(root, debs[0])
    members = ["./boot/vmlinuz-*"] + [f"./lib/modules/*/kernel/drivers/{MODULE_DIRS[m]}/{m}.ko"
                                      for m in MODULES]
    # Only what the guest needs: the whole package unpacks to some 400 MB.
    tar = subprocess.Popen(["tar", "-x", "-C", root, "--wildcards"] + members, stdin=subprocess.PIPE)
    subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], stdout=tar.stdin, check=True)
    tar.stdin.close()
    if tar.wait() != 0:
        raise RuntimeError(f"unpacking {deb} failed")
    os.remove(deb)
    open(os.path.join(root, ".unpacked"), "w").close()
    return True


def fetch_kernel(cache):
    """vmlinuz and the modules' paths, in load order, from the package's own files. The cache
    keeps the newest kernel apt offers; one unpacked earlier serves while apt cannot fetch."""
    os.makedirs(cache, exist_ok=True)
    package = kernel_package()
    have = unpacked(cache)
    if package and package not in have and download(cache, package):
        have = [package]
        for old in unpacked(cache):
            if old != package:
                shutil.rmtree(os.path.join(cache, old))
    if not have:
        raise Unavailable(f"apt-get download {package} failed" if package else
                          "apt knows no linux-image-6.1.0-N-amd64 package (its lists are empty: apt-get update)")
    root = os.path.join(cache, have[0])
    boot = os.path.join(root, "boot")
    vmlinuz = os.path.join(boot, os.listdir(boot)[0])
    mods = {}
    for dirpath, _, files in os.walk(os.path.join(root, "lib")):
        for f in files:
            mods[f[:-3]] = os.path.join(dirpath, f)
    return vmlinuz, [mods[m] for m in load_order(mods)]


def load_order(mods):
    """The modules with each after the ones its depends= string names."""
    deps = {}
    for name, path in mods.items():
        with open(path, "rb") as f:
            m = re.search(rb"depends=([\w,-]*)", f.read())
        deps[name] = [d.decode() for d in m.group(1).split(b",") if d] if m else []
    order = []

    def visit(n):
        if n not in order:
            for d in deps[n]:
                visit(d)
            order.append(n)
    for n in sorted(mods):
        visit(n)
    return order


class Cpio:
    """A newc archive, as the kernel unpacks an initramfs."""

    def __init__(self):
        self.out = bytearray()
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b""):
        self.ino += 1
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        self.out += b"070701" + b"".join(b"%08X" % v for v in fields) + name.encode() + b"\0"
        self.out += b"\0" * (-len(self.out) % 4) + data
        self.out += b"\0" * (-len(self.out) % 4)

    def _parents(self, path):
        parts = path.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, stat.S_IFDIR | 0o755)

    def file(self, path, data, mode=0o644):
        self._parents(path)
        self._entry(path.strip("/"), stat.S_IFREG | mode, data)

    def copy(self, host_path, path=None):
        with open(host_path, "rb") as f:
            self.file(path or host_path, f.read(), os.stat(host_path).st_mode & 0o777)

    def link(self, path, target):
        self._parents(path)
        self._entry(path.strip("/"), stat.S_IFLNK | 0o777, target.encode())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return gzip.compress(bytes(self.out), compresslevel=1)


def libraries(binary):
    """What the dynamic loader maps for binary, at the paths ldd prints (the loader too)."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    return re.findall(r"(/\S+) \(0x", out)


def program(cpio, binary, path):
    cpio.copy(binary, path)
    for lib in libraries(binary):
        if lib.lstrip("/") not in cpio.dirs:
            cpio.copy(os.path.realpath(lib), lib)


def make_initramfs(path, modules, kestrow, files):
    """files: guest path -> bytes (the images to send)."""
    cpio = Cpio()
    cpio.copy("/bin/busybox", "/bin/busybox")
    cpio.link("/bin/sh", "busybox")
    with open(os.path.join(HERE, "init.sh"), "rb") as f:
        cpio.file("/init", f.read(), 0o755)
    program(cpio, kestrow, "/bin/kestrow")
    strace = shutil.which("strace")
    if strace:
        program(cpio, strace, "/bin/strace")
    for m in modules:
        cpio.copy(m, "/lib/modules/" + os.path.basename(m))
    cpio.file("/lib/modules/order", "".join(os.path.basename(m) + "\n" for m in modules).encode())
    for guest_path, data in files.items():
        cpio.file(guest_path, data)
    with open(path, "wb") as f:
        f.write(cpio.finish())


def die_with_parent():
    """QEMU goes when the test does, however the test ends (a CTest time-out kills it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class GuestError(Exception):
    pass


class Guest:
    """One booted guest. Its console (the last serial port) takes shell lines and answers each
    with lines of its own, ended by '@@ rc N'; see init.sh."""

    def __init__(self, qemu, kernel, initrd, serials, extra=(), accel="tcg", trace=None, workdir="."):
        self.console, theirs = socket.socketpair()
        self.qmp_sock, qmp_theirs = socket.socketpair()
        argv = [qemu, "-accel", accel, "-m", "256", "-smp", "1", "-nodefaults", "-no-user-config",
                "-display", "none", "-kernel", kernel, "-initrd", initrd,
                "-append", f"console=ttyS{len(serials)} loglevel=3 panic=-1",
                "-no-reboot",
                "-chardev", f"socket,id=con,fd={theirs.fileno()}",
                "-chardev", f"socket,id=qmp,fd={qmp_theirs.fileno()}",
                "-mon", "chardev=qmp,mode=control"]
        for s in serials:
            argv += ["-serial", s]
        argv += ["-serial", "chardev:con"]
        argv += list(extra)
        if trace:
            # Each event stamped with this machine's clock (time.time()), to set beside the
            # moments the tier acts.
            argv += ["-trace", f"events={trace[0]}", "-D", trace[1], "-msg", "timestamp=on"]
        self.stderr = open(os.path.join(workdir, "qemu.stderr"), "w+")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.stderr, stderr=self.stderr,
                                     pass_fds=(theirs.fileno(), qmp_theirs.fileno()),
                                     preexec_fn=die_with_parent)
        theirs.close()
        qmp_theirs.close()
        self.crash_signal = None
        self.killed = False  # by us: then its end is no crash
        self.buf = b""
        self.transcript = open(os.path.join(workdir, "console.log"), "wb")
        self.qmp_buf = b""
        self.qmp_read(30)  # the greeting
        self.qmp("qmp_capabilities")

    # QMP
    def qmp_read(self, deadline):
        end = time.monotonic() + deadline
        while b"\n" not in self.qmp_buf:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.qmp_sock], [], [], left)[0]:
                raise GuestError("QMP: no answer")
            data = self._recv(self.qmp_sock, "QMP")
            if not data:
                raise GuestError("QMP: QEMU went away: " + self.qemu_errors())
            self.qmp_buf += data
        line, self.qmp_buf = self.qmp_buf.split(b"\n", 1)
        return json.loads(line)

    def qmp(self, command, **arguments):
        self.qmp_sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        while True:
            m = self.qmp_read(30)
            if "return" in m:
                return m["return"]
            if "error" in m:
                raise GuestError(f"QMP {command}: {m['error'].get('desc')}")

    # Console
    def line(self, deadline):
        end = time.monotonic() + deadline
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.console], [], [], left)[0]:
                raise GuestError("the guest said nothing for %.0f s; last: %r" % (deadline, self.buf[-200:]))
            data = self._recv(self.console, "the guest's console")
            if not data:
                raise GuestError("the guest's console closed: " + self.qemu_errors())
            self.transcript.write(data)
            self.transcript.flush()
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    def wait_for(self, prefix, deadline):
        """Lines until one starting with prefix; that line and the ones before it."""
        seen = []
        end = time.monotonic() + deadline
        while True:
            text = self.line(max(0.0, end - time.monotonic()))
            seen.append(text)
            if text.startswith(prefix):
                return text, seen

    def send(self, command):
        try:
            self.console.sendall(command.encode() + b"\n")
        except OSError as e:
            raise GuestError(f"the guest's console: {e}; " + self.qemu_errors()) from e

    def _recv(self, sock, what):
        try:
            return sock.recv(65536)
        except OSError as e:
            raise GuestError(f"{what}: {e}; " + self.qemu_errors()) from e

    def run(self, command, deadline=60):
        """Runs one shell line in the guest: its '@@' lines as a dict of lists, and its status."""
        self.send(command)
        last, seen = self.wait_for("@@ rc ", deadline)
        return int(last.split()[2]), report(seen[:-1])

    def qemu_errors(self):
        """How QEMU ended, if it has, and the end of what it printed."""
        try:
            rc = self.proc.wait(2)
            if rc < 0 and not self.killed:
                self.crash_signal = -rc
            ended = f"QEMU ended by signal {-rc}" if rc < 0 else f"QEMU ended with status {rc}"
        except subprocess.TimeoutExpired:
            ended = "QEMU still running"
        self.stderr.seek(0)
        said = self.stderr.read()[-500:].strip()
        return ended + (f"; it said: {said}" if said else "; it said nothing")

    def crashed(self):
        """The signal that ended QEMU before it was told to go, else None."""
        return self.crash_signal

    def kill(self):
        self.killed = True
        self.proc.kill()

    def close(self):
        rc = self.proc.poll()
        if rc is not None and rc < 0 and self.crash_signal is None and not self.killed:
            self.crash_signal = -rc
        if rc is None:
            try:
                self.send("poweroff -f")
                self.proc.wait(10)
            except (GuestError, subprocess.TimeoutExpired):  # its console gone, or no poweroff
                self.kill()
                self.proc.wait()
        self.console.close()
        self.qmp_sock.close()
        self.transcript.close()
        self.stderr.close()


def report(lines):
    """'@@ key value...' lines as key -> list of values (a key may come more than once)."""
    out = {}
    for text in lines:
        if text.startswith("@@ "):
            key, _, value = text[3:].partition(" ")
            out.setdefault(key, []).append(value)
    return out


def accelerator(qemu, kernel, initrd, workdir):
    """kvm when a guest boots under it within a few seconds, else tcg. Here KVM guests hang
    right after "Probing EDD", so one short boot decides."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg"
    probe = os.path.join(workdir, "kvm-probe")
    os.makedirs(probe, exist_ok=True)
    g = None
    try:
        g = Guest(qemu, kernel, initrd, [], accel="kvm", workdir=probe)
        g.wait_for("@@ ready", 20)
        return "kvm"
    except GuestError:
        g.kill()
        return "tcg"
    finally:
        if g:
            g.close()
