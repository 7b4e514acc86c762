"""Whether a tunnel dials its backend before or after its client's TLS
handshake, counted at the backend: a listen side that holds every client to a
certificate ("client-auth" "any" or "required", or a "client-verify" "cert" pin
under a policy that asks for one) finishes the handshake, with all its checks,
before it dials, so clients that never authenticate reach no backend; every
other tunnel dials first, as it always has."""

import hashlib
import os
import socket
import ssl
import time

import pytest

from conftest import Backend, connect_when_listening, echo_handler, free_port, recv_all
from proc_fds import open_sockets
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

# Bare TCP clients per row: half say nothing and stay open, half send bytes
# that are not TLS and half-close.
BARE_CLIENTS = 20
# How long a row that dials nobody is watched for a dial that comes late.
GRACE_SECONDS = 0.5
DEADLINE_SECONDS = 20
GARBAGE = b"\x00\x01 this is not a TLS record \r\n\r\n" * 4

# The listen side's CA files; the listed client's certificate is both issued
# under the intermediate and pinned.
LISTED = ("intermediate", "client")

# (listen kind, client-auth, client-verify, backend kind, authenticated before the dial)
ROWS = [
    ("plain", "", "", "tcp", False),
    ("tls", "", "", "tcp", False),
    ("tls", "none", "", "tcp", False),
    ("tls", "request", "", "tcp", False),
    ("tls", "optional", "", "tcp", False),
    ("tls", "required ", "", "tcp", False),  # a blank after the word asks for nothing
    ("tls", "require", "", "tcp", False),
    ("tls", "", "cert", "tcp", False),  # no certificate asked for: the pin never runs
    ("tls", "request", "Cert", "tcp", False),  # not the pin
    ("tls", "request", "", "tls", False),
    ("tls", "any", "", "tcp", True),
    ("tls", "required", "", "tcp", True),
    ("tls", "REQUIRED", "", "tcp", True),
    ("tls", "Any", "cert", "tcp", True),
    ("tls", "request", "cert", "tcp", True),
    ("tls", "optional", "cert", "tcp", True),
    ("tls", "required", "", "tls", True),
]


def row_id(row):
    listen, auth, verify, backend_kind, _ = row
    if listen == "plain":
        return f"plain-listen-{backend_kind}"
    return f"auth={auth!r}-verify={verify!r}-{backend_kind}"


def tls_echo_handler(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs.server.chain, certs.server.key)

    def handler(conn):
        with ctx.wrap_socket(conn, server_side=True) as s:
            echo_handler(s)

    return handler


def tunnel_record(port, backend_port, certs, listen, auth, verify, backend_kind):
    lst = {"address": "127.0.0.1", "port": port}
    if listen == "tls":
        lst.update({"certs": [key_pair(certs.server)], "client-auth": auth,
                    "client-verify": verify, "ca": [getattr(certs, n).cert for n in LISTED]})
    con = {"address": "127.0.0.1", "port": backend_port, "timeout": 5}
    if backend_kind == "tls":
        con.update({"tls": True, "server-name": "localhost", "ca": [certs.root.cert]})
    return {"listen": lst, "connect": con}


def client_context(certs, with_certificate):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(certs.root.cert)
    if with_certificate:
        ctx.load_cert_chain(certs.client.cert, certs.client.key)
    return ctx


def open_bare_clients(port):
    """BARE_CLIENTS connections: the silent ones, still open, and the
    garbage ones, each read until the tunnel has ended it (which proves the
    tunnel took it and gave up on it)."""
    # The first waits for the listener; a probe of its own would be one more client.
    silent = [connect_when_listening(port)]
    silent += [socket.create_connection(("127.0.0.1", port), timeout=10)
               for _ in range(BARE_CLIENTS // 2 - 1)]
    garbage = [socket.create_connection(("127.0.0.1", port), timeout=10)
               for _ in range(BARE_CLIENTS - len(silent))]
    for s in garbage:
        s.sendall(GARBAGE)
        s.shutdown(socket.SHUT_WR)
    for s in garbage:
        try:
            recv_all(s, timeout=DEADLINE_SECONDS)
        except ConnectionResetError:
            pass
        s.close()
    return silent


def wait_accepted(backend, count):
    deadline = time.monotonic() + DEADLINE_SECONDS
    while backend.accepted < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return backend.accepted


def relays_intact(port, ctx):
    """Whether 64 KiB sent through the tunnel come back with their digest."""
    payload = os.urandom(64 * 1024)
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with (ctx.wrap_socket(raw, server_hostname="localhost") if ctx else raw) as s:
        s.sendall(payload)
        got = bytearray()
        while len(got) < len(payload):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()


def refused(port, ctx):
    """Whether a TLS client is turned away (TLS 1.3 says so at the first read)."""
    try:
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                             server_hostname="localhost") as s:
            s.sendall(b"ping")
            return s.recv(4) == b""
    except (ssl.SSLError, OSError):
        return True


@pytest.mark.parametrize("row", ROWS, ids=[row_id(r) for r in ROWS])
def test_backend_is_dialled_only_for_clients_the_policy_lets_in(tunnel, tls_certs, row):
    listen, auth, verify, backend_kind, authenticates = row
    handler = tls_echo_handler(tls_certs) if backend_kind == "tls" else echo_handler
    backend = Backend(handler)
    try:
        port = free_port()
        p = tunnel([tunnel_record(port, backend.port, tls_certs, listen, auth, verify,
                                  backend_kind)])
        silent = open_bare_clients(port)
        try:
            if authenticates:
                # A real TLS client without a certificate is refused before any dial too.
                assert refused(port, client_context(tls_certs, with_certificate=False))
                time.sleep(GRACE_SECONDS)
                assert backend.accepted == 0
            else:
                assert wait_accepted(backend, BARE_CLIENTS) == BARE_CLIENTS
            ctx = client_context(tls_certs, authenticates) if listen == "tls" else None
            assert relays_intact(port, ctx)
            expected = 1 if authenticates else BARE_CLIENTS + 1
            assert wait_accepted(backend, expected) == expected
            time.sleep(GRACE_SECONDS if authenticates else 0)
            assert backend.accepted == expected
        finally:
            for s in silent:
                s.close()
        assert p.stderr == b"SUCCESS: Start successfully.\n"
    finally:
        backend.close()


SILENT_CLIENTS = 200


def wait_sockets(pid, count):
    deadline = time.monotonic() + DEADLINE_SECONDS
    while open_sockets(pid) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return open_sockets(pid)


# (listen kind, "dial-after-handshake", backend connections a silent client makes)
DIAL_AFTER_ROWS = [
    ("tls", True, 0),
    ("tls", False, 1),  # the order kept by default: dial first
    ("plain", True, 1),  # no handshake to wait for
]


@pytest.mark.parametrize("listen, after, dials", DIAL_AFTER_ROWS)
def test_dial_after_handshake_makes_silent_clients_cost_no_backend(tunnel, tls_certs, listen,
                                                                   after, dials):
    backend = Backend(echo_handler)
    try:
        port = free_port()
        record = tunnel_record(port, backend.port, tls_certs, listen, "", "", "tcp")
        record["listen"]["dial-after-handshake"] = after
        p = tunnel([record])
        connect_when_listening(port).close()
        before = open_sockets(p.proc.pid)
        silent = [socket.create_connection(("127.0.0.1", port), timeout=10)
                  for _ in range(SILENT_CLIENTS)]
        try:
            # Each silent client holds its own socket, and one more per dial; the
            # first probe's socket, and its backend's where it was dialled, may or
            # may not be gone in `before`. A fault would be off by a whole
            # SILENT_CLIENTS, not by those two.
            expected = before + SILENT_CLIENTS * (1 + dials)
            assert wait_sockets(p.proc.pid, expected - 2) >= expected - 2
            time.sleep(GRACE_SECONDS)
            assert abs(open_sockets(p.proc.pid) - expected) <= 2
            # The first probe of the port is a silent client too.
            dialled = (SILENT_CLIENTS + 1) * dials
            assert wait_accepted(backend, dialled) == dialled
            ctx = client_context(tls_certs, False) if listen == "tls" else None
            assert relays_intact(port, ctx)
            assert wait_accepted(backend, dialled + 1) == dialled + 1
        finally:
            for s in silent:
                s.close()
        assert p.stderr == b"SUCCESS: Start successfully.\n"
    finally:
        backend.close()
