"""Runs kestrow in a network and mount namespace of its own (unshare --net --mount runs this),
where a host name resolves to loopback addresses only and no packet can leave the machine.

netns_run.py NAME SILENT REFUSED PORT -- ARGV...: NAME resolves to the 127.0.0.x addresses
listed (comma-separated) in SILENT, whose listeners on PORT answer no connection request
(their accept queues are full), and REFUSED, where nothing listens. Prints a JSON object: the
exit status, what the program printed, and how long it ran."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time


def main():
    name, silent, refused, port = sys.argv[1:5]
    argv = sys.argv[sys.argv.index("--") + 1:]
    silent = [a for a in silent.split(",") if a]
    refused = [a for a in refused.split(",") if a]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.NamedTemporaryFile("w", prefix="kestrow-hosts-", delete=False) as f:
        for address in silent + refused:
            f.write(f"{address} {name}\n")
    # This namespace's own view of /etc/hosts: the machine's stays as it is.
    subprocess.run(["mount", "--bind", f.name, "/etc/hosts"], check=True)
    held = []
    for address in silent:
        s = socket.socket()
        s.bind((address, int(port)))
        s.listen(0)
        held += [s, socket.create_connection((address, int(port)), timeout=60)]
    order = [a[4][0] for a in socket.getaddrinfo(name, int(port), type=socket.SOCK_STREAM)]
    start = time.monotonic()
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=200)
    print(json.dumps({"rc": r.returncode, "out": r.stdout.decode(), "err": r.stderr.decode(),
                      "seconds": time.monotonic() - start, "order": order}))
    os.unlink(f.name)


if __name__ == "__main__":
    main()
