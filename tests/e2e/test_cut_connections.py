"""Connections that a drain's time-out or a stop cuts each leave their log line,
whatever stage they are in: reading a PROXY header, dialling, in a client's TLS
handshake, or relaying (plain and TLS)."""

import re
import socket
import ssl
import time

import pytest

from conftest import connect_when_listening, echo_handler, free_port
from control_support import ctl, request, site  # noqa: F401 (site is a fixture)
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

DEADLINE = 10


@pytest.fixture
def echo(backend):
    return backend(echo_handler)


class SilentBackend:
    """A listener that never accepts, its queue filled by the test: a dial to it
    waits for an answer to its SYN that does not come."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(s)

    def close(self):
        for s in self.fillers:
            s.close()
        self.sock.close()


@pytest.fixture
def silent_backend():
    b = SilentBackend()
    yield b
    b.close()


def open_connections(path):
    """The connections the daemon holds, summed over its tunnels."""
    lines = request(path, b"status\n").splitlines()
    return sum(int(line.split("\t")[3]) for line in lines if line.startswith("tunnel\t"))


def wait_open(path, count):
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        if open_connections(path) == count:
            return True
        time.sleep(0.05)
    return False


def client_context(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(certs.root.cert)
    return ctx


def hold_one_of_each(ports, certs):
    """One connection per stage; returns them with the client ports the log shows."""
    held = []
    relay = socket.create_connection(("127.0.0.1", ports["plain"]), timeout=DEADLINE)
    relay.sendall(b"a")
    assert relay.recv(1) == b"a"
    held.append(relay)
    raw = socket.create_connection(("127.0.0.1", ports["tls"]), timeout=DEADLINE)
    tls = client_context(certs).wrap_socket(raw, server_hostname="localhost")
    tls.sendall(b"b")
    assert tls.recv(1) == b"b"
    held.append(tls)
    # Connected, then silent: held in the TLS handshake.
    held.append(socket.create_connection(("127.0.0.1", ports["tls"]), timeout=DEADLINE))
    header = socket.create_connection(("127.0.0.1", ports["proxy"]), timeout=DEADLINE)
    header.sendall(b"PROX")  # half a header
    held.append(header)
    held.append(connect_when_listening(ports["dial"]))
    return held


def lines_with(stderr, outcome):
    return re.findall(rb"client=127\.0\.0\.1:(\d+) outcome=" + outcome.encode() + rb" ", stderr)


@pytest.mark.parametrize("how, outcome", [("drain", "drain-timeout"), ("stop", "stopped")])
def test_every_cut_connection_leaves_its_line(site, echo, silent_backend, tls_certs, how,
                                              outcome):
    ports = {name: free_port() for name in ("plain", "tls", "proxy", "dial")}

    def tunnel(port, backend_port, **listen):
        return {"listen": {"address": "127.0.0.1", "port": port, **listen},
                "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 60}}

    site.write([tunnel(ports["plain"], echo.port),
                tunnel(ports["tls"], echo.port, certs=[key_pair(tls_certs.server)]),
                tunnel(ports["proxy"], echo.port, **{"proxy-protocol": "v1"}),
                tunnel(ports["dial"], silent_backend.port)],
               **{"log-connections": True, "drain-timeout": 1})
    # No probe of the dialling tunnel's port: it would hold a dial open.
    p = site.start([ports["plain"], ports["tls"], ports["proxy"]])
    # The start's own probes of the ports have ended: their lines come first.
    assert wait_open(site.socket, 0)
    held = hold_one_of_each(ports, tls_certs)
    try:
        assert wait_open(site.socket, len(held)), request(site.socket, b"status\n")
        seen = len(p.stderr)
        started = time.monotonic()
        assert ctl([how, "--config", site.config]).returncode == 0
        assert p.wait_exit(timeout=DEADLINE) == 0
        took = time.monotonic() - started
        after = p.stderr[seen:]
        shown = sorted(int(port) for port in lines_with(after, outcome))
        assert shown == sorted(s.getsockname()[1] for s in held), after
        # The drain's second, then at most the cut's own second; the rest is a
        # generous guard against a cut that waits for nothing.
        assert took < (6 if how == "drain" else 5), took
        assert b"Failed to dial" not in after
        if how == "drain":
            assert b"WARNING: Drain time over: 5 connections cut.\n" in after
        for s in held:  # each was closed by the daemon
            s.settimeout(DEADLINE)
            try:
                assert s.recv(1) == b""
            except (ConnectionResetError, ssl.SSLError):
                pass
    finally:
        for s in held:
            s.close()
