#!/usr/bin/env python3
"""What kelvane spends while it waits, as figures: its processor time and its
system calls over a window in which it has nothing to do but wait, with no
client, with quiet plain and TLS clients held, with half a TLS record in, and
while accepts fail for want of descriptors. tests/e2e/test_faults.py checks the
same states by their system-call counts; the seconds are measured here.

    python3 bench/spin_checks.py --kelvane build/kelvane [--window 2] [--clients 20]

Loopback only; the daemons and the echo backend it starts are stopped at the end.
"""
import argparse
import json
import os
import resource
import socket
import ssl
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from kernel_sockets import tcp_entries  # noqa: E402
from tls_certs import TlsCerts, key_pair  # noqa: E402
from waits import SyscallCount, wait_until  # noqa: E402

START_LINE = b"SUCCESS: Start successfully.\n"
LISTENING = "0A"
# Descriptors of the daemon whose accepts are made to fail: its loops' own and a few clients.
LOW_LIMIT = 64 + 3 * len(os.sched_getaffinity(0))


class EchoBackend:
    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve_one, args=(conn,), daemon=True).start()

    def _serve_one(self, conn):
        self._echo(conn)

    @staticmethod
    def _echo(conn):
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def close(self):
        self.sock.close()


class Daemon:
    """kelvane in the foreground on a configuration of `tunnels`, once it
listens on each of them."""

    def __init__(self, kelvane, workdir, name, tunnels, descriptors=None):
        config = os.path.join(workdir, f"{name}.json")
        with open(config, "w") as f:
            json.dump({"tunnels": tunnels}, f)

        def limit():
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        self.proc = subprocess.Popen([kelvane, "--foreground", "--mono", "--config", config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=limit)
        self.pid = self.proc.pid
        self.err = b""
        threading.Thread(target=self._read, daemon=True).start()
        ports = [t["listen"]["port"] for t in tunnels]
        if not (wait_until(lambda: START_LINE in self.err, 20)
                and wait_until(lambda: all(self._listens(p) for p in ports))):
            self.stop()
            raise SystemExit(f"kelvane did not start: {self.err.decode(errors='replace')}")

    def _listens(self, port):
        return any(e.state == LISTENING for e in tcp_entries(local_port=port))

    def _read(self):
        while data := os.read(self.proc.stderr.fileno(), 65536):
            self.err += data

    def sockets(self):
        count = 0
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                count += os.readlink(f"/proc/{self.pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return count

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def tunnel(port, backend_port, certs=None):
    listen = {"address": "127.0.0.1", "port": port}
    if certs:
        listen["certs"] = [key_pair(certs.server)]
    return {"listen": listen, "connect": {"address": "127.0.0.1", "port": backend_port,
                                          "timeout": 5}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(daemon, window):
    """(processor seconds, system calls) of the daemon over two windows in turn:
    strace's stops would add to the processor time of a daemon that makes calls."""
    before = daemon.cpu_seconds()
    time.sleep(window)
    cpu = daemon.cpu_seconds() - before
    with SyscallCount(daemon.pid) as calls:
        time.sleep(window)
    return cpu, calls


def half_record(port, ctx):
    """A TLS connection, handshake done, with the first 40 bytes of a record sent."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            raw.sendall(outgoing.read())
            incoming.write(raw.recv(65536))
    raw.sendall(outgoing.read())
    tls.write(b"split record" * 100)
    raw.sendall(outgoing.read()[:40])
    return raw


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kelvane", required=True)
    p.add_argument("--window", type=float, default=2.0, help="seconds per measurement")
    p.add_argument("--clients", type=int, default=20, help="quiet clients held")
    a = p.parse_args()

    workdir = tempfile.mkdtemp(prefix="kelvane-spin-")
    os.mkdir(os.path.join(workdir, "certs"))
    certs = TlsCerts(os.path.join(workdir, "certs"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(certs.root.cert)
    backend = EchoBackend()
    plain_port, tls_port, starved_port = free_port(), free_port(), free_port()
    rows = []
    held = []
    daemons = []
    try:
        d = Daemon(a.kelvane, workdir, "waits", [tunnel(plain_port, backend.port),
                                                  tunnel(tls_port, backend.port, certs)])
        daemons.append(d)
        time.sleep(a.window)  # its start-up's work done, not measured
        rows.append(("no client", *measure(d, a.window)))
        for label, port in (("quiet plain clients", plain_port), ("quiet TLS clients", tls_port)):
            for _ in range(a.clients):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            # Each one taken in and its backend dialled.
            wait_until(lambda: d.sockets() >= 2 + 2 * len(held), 20)
            rows.append((f"{a.clients} {label}", *measure(d, a.window)))
        held.append(half_record(tls_port, ctx))
        wait_until(lambda: d.sockets() >= 2 + 2 * len(held), 20)
        rows.append(("half a TLS record in", *measure(d, a.window)))

        s = Daemon(a.kelvane, workdir, "starved", [tunnel(starved_port, backend.port)],
                   descriptors=LOW_LIMIT)
        daemons.append(s)
        for _ in range(LOW_LIMIT):
            held.append(socket.create_connection(("127.0.0.1", starved_port), timeout=10))
        # From the ninth failed accept on, each pause is the longest.
        wait_until(lambda: s.err.count(b"Too many open files") >= 9, 30)
        rows.append(("accepts failing, descriptors exhausted", *measure(s, a.window)))
    finally:
        for c in held:
            c.close()
        for d in daemons:
            d.stop()
        backend.close()
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"| state (window {a.window:g} s) | processor ms | system calls | busiest calls |")
    print("|---|---:|---:|---|")
    for label, cpu, calls in rows:
        busiest = ", ".join(f"{n} {c}" for n, c in
                            sorted(calls.calls.items(), key=lambda kv: -kv[1])[:3])
        print(f"| {label} | {cpu * 1000:.0f} | {calls.total} | {busiest} |")


if __name__ == "__main__":
    main()
