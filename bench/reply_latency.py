#!/usr/bin/env python3
"""How long a reply waits in kelvane, as figures: round trips of replies of
several TLS records through a TLS listener and towards a TLS backend (a batch
left corked would add the kernel's 200 ms to each), and the time a new TLS
client takes with many quiet ones held (a relay that ties a thread to a
connection would make it wait). Each beside the same exchange made directly.
The end-to-end tests check the behaviour (the cork is off after each batch, the
new client is served); the milliseconds are measured here.

    python3 bench/reply_latency.py --kelvane build/kelvane [--rounds 50] [--size 40960]

Loopback only; the daemon and the backends it starts are stopped at the end.
"""
import argparse
import os
import shutil
import socket
import ssl
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spin_checks import Daemon, EchoBackend, free_port, tunnel  # noqa: E402
from tls_certs import TlsCerts  # noqa: E402  (spin_checks put tests/e2e on the path)


class TlsEchoBackend(EchoBackend):
    """The echo backend behind TLS, with the test server certificate."""

    def __init__(self, certs):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(certs.server.chain, certs.server.key)
        super().__init__()

    def _serve_one(self, conn):
        try:
            # Its records written one by one under Nagle would wait for the
            # relay's delayed acknowledgement: that is the backend's delay, not kelvane's.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._echo(self.ctx.wrap_socket(conn, server_side=True))
        except (OSError, ssl.SSLError):
            conn.close()


def round_trips(conn, size, rounds):
    """Milliseconds of each round: `size` bytes out, the same back."""
    taken = []
    for _ in range(rounds):
        payload = os.urandom(size)
        started = time.perf_counter()
        conn.sendall(payload)
        got = 0
        while got < size:
            chunk = conn.recv(size - got)
            if not chunk:
                raise SystemExit("the connection closed mid-round")
            got += len(chunk)
        taken.append((time.perf_counter() - started) * 1000)
    return taken


def connect(port, ctx=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname="localhost") if ctx else raw


def new_client_ms(port, ctx, times):
    """Milliseconds for each of `times` new TLS clients to connect and get a byte back."""
    taken = []
    for _ in range(times):
        started = time.perf_counter()
        with connect(port, ctx) as s:
            s.sendall(b"x")
            if s.recv(1) != b"x":
                raise SystemExit("no echo for the new client")
        taken.append((time.perf_counter() - started) * 1000)
    return taken


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kelvane", required=True)
    p.add_argument("--rounds", type=int, default=50)
    p.add_argument("--size", type=int, default=40 * 1024, help="bytes per round")
    a = p.parse_args()

    workdir = tempfile.mkdtemp(prefix="kelvane-latency-")
    os.mkdir(os.path.join(workdir, "certs"))
    certs = TlsCerts(os.path.join(workdir, "certs"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(certs.root.cert)
    plain_backend, tls_backend = EchoBackend(), TlsEchoBackend(certs)
    listen_port, connect_port = free_port(), free_port()
    towards_tls = tunnel(connect_port, tls_backend.port)
    towards_tls["connect"].update({"tls": True, "ca": [certs.root.cert]})
    rows = []
    held = []
    daemon = None
    try:
        daemon = Daemon(a.kelvane, workdir, "latency",
                        [tunnel(listen_port, plain_backend.port, certs), towards_tls])
        cases = [("TLS client, plain backend", listen_port, ctx, plain_backend.port, ctx),
                 ("plain client, TLS backend", connect_port, None, tls_backend.port, ctx)]
        for label, port, through_ctx, direct_port, direct_ctx in cases:
            with connect(port, through_ctx) as s:
                relayed = round_trips(s, a.size, a.rounds)
            with connect(direct_port, direct_ctx if direct_port == tls_backend.port else None) as s:
                direct = round_trips(s, a.size, a.rounds)
            rows.append((f"{a.size >> 10} KiB round, {label}", relayed, direct))
        quiet = 4 * len(os.sched_getaffinity(0)) + 8
        alone = new_client_ms(listen_port, ctx, a.rounds)
        for _ in range(quiet):
            s = connect(listen_port, ctx)
            held.append(s)
            s.sendall(b"x")
            s.recv(1)
        behind = new_client_ms(listen_port, ctx, a.rounds)
        rows.append((f"new TLS client behind {quiet} quiet ones", behind, alone))
    finally:
        for s in held:
            s.close()
        if daemon:
            daemon.stop()
        plain_backend.close()
        tls_backend.close()
        shutil.rmtree(workdir, ignore_errors=True)

    print("| exchange | kelvane median ms | kelvane max ms | reference median ms | reference |")
    print("|---|---:|---:|---:|---|")
    for label, measured, reference in rows:
        what = "no quiet client" if label.startswith("new") else "direct to the backend"
        print(f"| {label} | {statistics.median(measured):.2f} | {max(measured):.2f} | "
              f"{statistics.median(reference):.2f} | {what} |")


if __name__ == "__main__":
    main()
