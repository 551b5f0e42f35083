"""kestrow.exe under Wine as the fault matrix's host, in the Wine prefix of tests/win32/wine.sh:
KESTROW_WINE_DIR when the test command has made one (all Wine rows take turns with it), or
one of this process's own, made on first use and stopped at exit. A pty board is reached as
COM1, which the prefix maps to DIR/com1; a network board by its port string, as on Linux."""
import atexit
import os
import shutil
import subprocess
import tempfile

from host import Host

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_SH = os.path.join(HERE, "..", "win32", "wine.sh")
EXE = os.environ.get("KESTROW_EXE", "")
DEADLINE = 300.0  # seconds to make a prefix, on a loaded machine

_dir = os.environ.get("KESTROW_WINE_DIR", "")


def unavailable():
    """Why kestrow.exe cannot run here, or ""."""
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        return "Wine is not installed"
    if not EXE or not os.path.exists(EXE):
        return f"no kestrow.exe at {EXE or '(KESTROW_EXE is not set)'}"
    return ""


def prefix():
    """The prefix's directory, made now if this process has none yet."""
    global _dir
    if not _dir:
        _dir = tempfile.mkdtemp(prefix="kestrow-matrix-wine-")
        subprocess.run(["bash", WINE_SH, "up", _dir], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=DEADLINE)
        atexit.register(_remove, _dir)
    return _dir


def _remove(d):
    subprocess.run(["bash", WINE_SH, "down", d], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=DEADLINE)
    shutil.rmtree(d, ignore_errors=True)


class WineHost(Host):
    """kestrow.exe with standard output a pipe (it writes CR LF, read here as LF) and a key as
    a byte on a pipe to its standard input: with no console Wine draws nothing of its own."""

    def __init__(self, port, path, terminal=False):
        d = prefix()
        if port.startswith("/"):
            link = os.path.join(d, "com1")
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(port, link)
            port = "COM1"
        super().__init__(port, path, command=("bash", WINE_SH, "run", d, EXE), key_pipe=terminal)

    def asleep_in_a_wait(self):
        """Asleep, wherever: under Wine a wait sleeps in a call to wineserver (a pipe read)
        or in the host's select, as Wine's own code decides."""
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "S"
        except OSError:
            return False

    def wait(self, deadline=None):
        super().wait(*([deadline] if deadline else []))
        self.out = bytearray(bytes(self.out).replace(b"\r\n", b"\n"))
        return self
