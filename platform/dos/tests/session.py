"""Runs KESTROW.COM in DOSBox, or the Linux build on a pty, against the tests' board; and
the command line of the scripts that do (main)."""
import argparse
import os
import select
import shutil
import socket
import subprocess
import tempfile
import time
import tty
from dataclasses import dataclass

from board import Board, NullModem, PtyLink

DEADLINE = 60.0  # seconds for a whole run; only a hang comes near it

CONF = """\
[sdl]
output=surface
[dosbox]
memsize=4
[cpu]
core=auto
cycles=max
[mixer]
nosound=true
[sblaster]
sbtype=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
disney=false
[joystick]
joysticktype=none
[dos]
xms=false
ems=false
umb=false
[serial]
serial1=nullmodem server:127.0.0.1 port:{port} txdelay:0
"""


class Hang(Exception):
    pass


@dataclass
class Outcome:
    transcript: str  # with DOS's CR LF as plain LF
    status: int
    board: Board
    raw: bytes = b''  # the transcript as the program wrote it
    key: str = None  # what KEYCHK found in the BIOS keyboard buffer afterwards
    divisor: int = None  # what DIVCHK found latched in COM1's UART afterwards


def write_files(root, files):
    """files: name -> bytes, or None for a directory."""
    for name, data in files.items():
        path = os.path.join(root, name)
        if data is None:
            os.mkdir(path)
        else:
            with open(path, 'wb') as f:
                f.write(data)


def dos_command(args):
    return ' '.join(f'"{a}"' if (' ' in a or '\t' in a or a == '') else a for a in args)


def batch(program, args, keys, env=None):
    """The DOS session. ERRORLEVEL n holds for every status of n or more: the first line of
    RC.TXT is the status."""
    lines = ['@echo off'] + [f'set {k}={v}' for k, v in (env or {}).items()]
    if keys:
        lines.append(f'KEYTSR.COM {keys}')
    lines.append(f'{program} {dos_command(args)} > OUT.TXT')
    lines += [f'if errorlevel {n} echo {n} >> RC.TXT' for n in range(9, -1, -1)]
    if keys:
        lines.append('KEYCHK.COM > KEY.TXT')
    lines.append('if exist DIVCHK.COM DIVCHK.COM > DIV.TXT')
    return ''.join(line + '\r\n' for line in lines)


def read(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except FileNotFoundError:
        return None


def accept(listener, proc, end):
    exited = os.pidfd_open(proc.pid)
    try:
        ready, _, _ = select.select([listener, exited], [], [], max(0.0, end - time.monotonic()))
    finally:
        os.close(exited)
    if listener in ready:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock
    if ready:
        raise RuntimeError(f'DOSBox ended ({proc.wait()}) without connecting to COM1')
    raise Hang('DOSBox never connected to COM1')


class TestBoard:
    """The tests' own board (board.py), on a port of its own, for DOSBox to connect to."""

    def __init__(self, script):
        self.script = script
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]

    def serve(self, proc, drive, end):
        """Serves the download of the DOSBox in proc; returns the board once it has ended."""
        with accept(self.listener, proc, end) as sock:
            board = Board(NullModem(sock), self.script, drive)
            if not board.serve(end):
                raise Hang('the download never ended')
        return board

    def close(self):
        self.listener.close()


def dosbox(dos_dir, script, args, files, program='KESTROW.COM', keys=None, deadline=DEADLINE,
           peer=None, env=None, conf=None):
    """peer: what COM1 connects to, with a port, serve() and close(); the tests' own board
    running script when None. conf(port): the text of a DOSBox configuration that mounts the
    folder DOSBox starts in as C: itself; CONF, and a mount of our own, when None."""
    end = time.monotonic() + deadline
    with tempfile.TemporaryDirectory(prefix='kestrow-dos-') as tmp:
        drive = os.path.join(tmp, 'C')
        os.mkdir(drive)
        for name in [program] + (['KEYTSR.COM', 'KEYCHK.COM'] if keys else []):
            shutil.copy(os.path.join(dos_dir, name), drive)
        if os.path.exists(os.path.join(dos_dir, 'DIVCHK.COM')):  # built with the tests
            shutil.copy(os.path.join(dos_dir, 'DIVCHK.COM'), drive)
        write_files(drive, files)
        with open(os.path.join(drive, 'RUN.BAT'), 'w', newline='') as f:
            f.write(batch(program, args, keys, env))
        peer = peer or TestBoard(script)
        try:
            with open(os.path.join(tmp, 'dosbox.conf'), 'w') as f:
                f.write(conf(peer.port) if conf else CONF.format(port=peer.port))
            board = run_dosbox(tmp, drive, peer, end, mount=conf is None)
        finally:
            peer.close()
        raw = read(os.path.join(drive, 'OUT.TXT'))
        rc = read(os.path.join(drive, 'RC.TXT'))
        if raw is None or not rc:
            raise RuntimeError('the DOS session left no OUT.TXT or RC.TXT')
        key = read(os.path.join(drive, 'KEY.TXT'))
        divisor = read(os.path.join(drive, 'DIV.TXT'))
        return Outcome(raw.decode('latin-1').replace('\r\n', '\n'), int(rc.split()[0]), board, raw,
                       key.decode().strip() if key is not None else None,
                       int(divisor.split()[1], 16) if divisor else None)


def run_dosbox(tmp, drive, peer, end, mount):
    # Without the dummy drivers SDL writes escape codes to a terminal that is not there.
    env = dict(os.environ, SDL_VIDEODRIVER='dummy', SDL_AUDIODRIVER='dummy', HOME=tmp)
    command = ['dosbox', '-conf', os.path.join(tmp, 'dosbox.conf')]
    if mount:
        command += ['-c', f'mount c {drive}', '-c', 'c:']
    command += ['-c', 'call RUN.BAT', '-c', 'exit']
    with open(os.path.join(tmp, 'dosbox.log'), 'wb') as log:
        # Started in the drive, for a configuration that mounts its own folder.
        proc = subprocess.Popen(command, env=env, cwd=drive, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            board = peer.serve(proc, drive, end)
            proc.wait(timeout=max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise Hang('DOSBox never ended')
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return board


def linux(kestrow, script, args, files, deadline=DEADLINE, env=None):
    end = time.monotonic() + deadline
    with tempfile.TemporaryDirectory(prefix='kestrow-linux-') as tmp:
        write_files(tmp, files)
        master, slave = os.openpty()
        tty.setraw(slave)
        keys_in, keys = os.pipe()
        try:
            environ = dict(os.environ, KESTROW_PORT=os.ttyname(slave), **(env or {}))
            with subprocess.Popen([kestrow] + args, cwd=tmp, env=environ, stdin=keys_in,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
                os.close(keys_in)
                keys_in = None
                board = serve_linux(proc, Board(PtyLink(master, keys), script, tmp), end)
                out, err = proc.communicate()
        finally:
            for fd in (master, slave, keys, keys_in):
                if fd is not None:
                    os.close(fd)
        if err:
            raise RuntimeError(f'the Linux build wrote to standard error: {err!r}')
        return Outcome(out.decode('latin-1'), proc.returncode, board, out)


def serve_linux(proc, board, end):
    exited = os.pidfd_open(proc.pid)
    try:
        if not board.serve(end, ends=exited):
            proc.kill()
            raise Hang('the Linux build never ended')
    finally:
        os.close(exited)
    return board


def main(cases, check, paths, special=None):
    """The command line of a DOS test script: --list, or one case by its name, run by check
    (or, for the cases in special, by a function of its own) and reported in one line.
    paths: the options that name files and folders, made absolute."""
    special = special or {}
    parser = argparse.ArgumentParser()
    parser.add_argument('--list', action='store_true')
    for name in paths:
        parser.add_argument('--' + name.replace('_', '-'))
    parser.add_argument('case', nargs='?')
    opts = parser.parse_args()
    for name in paths:
        if getattr(opts, name):
            setattr(opts, name, os.path.abspath(getattr(opts, name)))
    if opts.list:
        print('\n'.join(list(special) + list(cases)))
        return 0
    try:
        if opts.case in special:
            special[opts.case](opts)
        else:
            check(cases[opts.case], opts)
    except (AssertionError, Hang) as e:
        print(f'{opts.case}: {type(e).__name__}: {e}')
        return 1
    print(f'{opts.case}: ok')
    return 0
