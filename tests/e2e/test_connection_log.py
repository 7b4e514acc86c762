"""The line that "log-connections": true writes for every ended connection: one
case per outcome, each driven by a real client (Python's ssl module, plain
sockets) against a tunnel of its own, and the line read back from the daemon's
standard error as its fields."""

import re
import shlex
import subprocess
import socket
import ssl
import struct
import time

import pytest

from conftest import (Backend, connect_when_listening, echo_handler, free_port, recv_all,
                      write_config)
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

LOG_ON = {"log-connections": True}
DEADLINE = 10
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
DURATION = re.compile(r"^\d+\.\d{3}$")
LINE = re.compile(r"^(SUCCESS|WARNING): (<\S* -> \S*>) (.*)$")


def label(port, backend_port, connect_address="127.0.0.1"):
    return f"<127.0.0.1:{port} -> {connect_address}:{backend_port}>"


def parse_line(line):
    """(kind, label, fields) of one connection line."""
    kind, name, fields = LINE.match(line).groups()
    return kind, name, dict(f.split("=", 1) for f in shlex.split(fields))


def connection_lines(process):
    return [parse_line(line) for line in process.stderr.decode().splitlines()
            if " outcome=" in line]


def wait_line(process, outcome, timeout=DEADLINE):
    """The first connection line with `outcome`."""
    assert process.wait_for(f" outcome={outcome} ".encode(), timeout=timeout), process.stderr
    return next(line for line in connection_lines(process) if line[2]["outcome"] == outcome)


def silent_handler(conn):
    """Takes a connection and says nothing until the peer has gone."""
    conn.settimeout(DEADLINE)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def tls_listen(port, certs, **extra):
    listen = {"address": "127.0.0.1", "port": port, "certs": [key_pair(certs.server)]}
    listen.update(extra)
    return listen


def plain_connect(backend_port, **extra):
    return {"address": "127.0.0.1", "port": backend_port, "timeout": 5, **extra}


def client_context(certs, sends=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(certs.root.cert)
    if sends:
        ctx.load_cert_chain(sends.cert, sends.key)
    return ctx


def tls_exchange(port, ctx):
    """A TLS client that sends a byte and reads; the refusal of a client
    certificate may come only then (TLS 1.3). Returns the client's address."""
    raw = connect_when_listening(port)
    address = raw.getsockname()
    try:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"x")
            s.recv(1)
    except (ssl.SSLError, OSError):
        pass
    finally:
        raw.close()
    return address


# Each case: the tunnel it runs, what its client does (returning the client's
# address, or None when it is not the one logged), and what the line must say.
# `backend` is "echo", "silent", "none" (a port nobody listens on).

def closed_client(port, _certs):
    with connect_when_listening(port) as s:
        s.sendall(b"hello")
        s.shutdown(socket.SHUT_WR)
        assert recv_all(s, timeout=DEADLINE) == b"hello"
        return s.getsockname()


def reset_client(port, _certs):
    s = connect_when_listening(port)
    address = s.getsockname()
    s.sendall(b"x")
    s.settimeout(DEADLINE)
    assert s.recv(1) == b"x"
    # Linger 0: the close is a reset, which fails the relay's read.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    return address


def garbage_client(port, _certs):
    with connect_when_listening(port) as s:
        s.sendall(b"\x00\x01 this is not a TLS record \r\n\r\n" * 4)
        s.settimeout(DEADLINE)
        try:
            recv_all(s, timeout=DEADLINE)
        except OSError:
            pass
        return s.getsockname()


def selfsigned_client(port, certs):
    return tls_exchange(port, client_context(certs, sends=certs.selfsigned))


def certless_client(port, certs):
    return tls_exchange(port, client_context(certs))


def unlisted_client(port, certs):
    return tls_exchange(port, client_context(certs, sends=certs.unlisted))


def silent_client(port, _certs):
    with connect_when_listening(port) as s:
        s.settimeout(DEADLINE)
        try:
            assert recv_all(s, timeout=DEADLINE) == b""
        except ConnectionResetError:
            pass
        return s.getsockname()


def quiet_after_a_byte_client(port, _certs):
    with connect_when_listening(port) as s:
        s.sendall(b"x")
        s.settimeout(DEADLINE)
        assert s.recv(1) == b"x"
        assert recv_all(s, timeout=DEADLINE) == b""
        return s.getsockname()


def second_client_client(port, _certs):
    held = connect_when_listening(port)
    held.sendall(b"x")
    held.settimeout(DEADLINE)
    assert held.recv(1) == b"x"  # the first is relaying: it holds the one place
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        assert recv_all(s, timeout=DEADLINE) == b""
        address = s.getsockname()
    held.close()
    return address


CASES = [
    # id, listen (port, certs) -> record, connect (backend port) -> record, backend, client,
    # expected kind, expected fields (None: present, any value), fields that must be absent
    ("closed",
     lambda p, c: {"address": "127.0.0.1", "port": p}, plain_connect, "echo", closed_client,
     "SUCCESS", {"up": "5", "down": "5"}, ("reason", "subject")),
    ("relay-failed",
     lambda p, c: {"address": "127.0.0.1", "port": p}, plain_connect, "echo", reset_client,
     "WARNING", {"reason": re.compile(r"^client read \(up\): Connection reset by peer; unsent: "
                                      r"0 down, 0 up$"), "up": "1", "down": "1"}, ("subject",)),
    ("handshake-failed",
     lambda p, c: tls_listen(p, c), plain_connect, "echo", garbage_client,
     "WARNING", {"reason": re.compile(r"SSL routines"), "up": "0", "down": "0"}, ("subject",)),
    ("rejected-by-policy",  # a chain that does not verify
     lambda p, c: tls_listen(p, c, **{"client-auth": "required", "ca": [c.intermediate.cert]}),
     plain_connect, "echo", selfsigned_client,
     "WARNING", {"reason": re.compile(r"certificate verification failed"),
                 "subject": "CN=localhost", "up": "0", "down": "0"}, ()),
    ("rejected-by-policy",  # no certificate where the policy requires one
     lambda p, c: tls_listen(p, c, **{"client-auth": "any", "ca": [c.intermediate.cert]}),
     plain_connect, "echo", certless_client,
     "WARNING", {"reason": re.compile(r"peer did not return a certificate")}, ("subject",)),
    ("rejected-by-pin",  # a certificate that is not listed
     lambda p, c: tls_listen(p, c, **{"client-auth": "any", "client-verify": "cert",
                                      "ca": [c.client.cert]}),
     plain_connect, "echo", unlisted_client,
     "WARNING", {"reason": re.compile(r"application verification failure"),
                 "subject": "CN=unlisted client", "up": "0", "down": "0"}, ()),
    ("rejected-by-pin",  # no certificate where only the pin asks for one
     lambda p, c: tls_listen(p, c, **{"client-auth": "request", "client-verify": "cert",
                                      "ca": [c.client.cert]}),
     plain_connect, "echo", certless_client,
     "WARNING", {"reason": re.compile(r"peer did not return a certificate")}, ("subject",)),
    ("dial-failed",
     lambda p, c: {"address": "127.0.0.1", "port": p}, plain_connect, "none", silent_client,
     "WARNING", {"reason": re.compile(r"^dial tcp 127\.0\.0\.1:\d+: connect: Connection refused$"),
                 "up": "0", "down": "0"}, ("subject",)),
    ("handshake-timeout",
     lambda p, c: tls_listen(p, c, **{"handshake-timeout": 1}), plain_connect, "silent",
     silent_client, "WARNING", {"up": "0", "down": "0"}, ("reason", "subject")),
    ("idle-timeout",
     lambda p, c: {"address": "127.0.0.1", "port": p, "idle-timeout": 1}, plain_connect, "echo",
     quiet_after_a_byte_client, "WARNING", {"up": "1", "down": "1"}, ("reason", "subject")),
    ("dial-timeout",  # a TLS backend that never answers the handshake
     lambda p, c: {"address": "127.0.0.1", "port": p},
     lambda b: plain_connect(b, tls=True, timeout=1, **{"server-name": "localhost"}), "silent",
     silent_client, "WARNING", {"reason": re.compile(r"i/o timeout"), "up": "0", "down": "0"},
     ("subject",)),
    ("turned-away",
     lambda p, c: {"address": "127.0.0.1", "port": p, "max-connections": 1}, plain_connect,
     "echo", second_client_client, "WARNING", {"up": "0", "down": "0"}, ("reason", "subject")),
]


@pytest.mark.parametrize("outcome,listen,connect,backend_kind,client,kind,expected,absent",
                         CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_each_outcome_has_its_line(tunnel, tls_certs, outcome, listen, connect, backend_kind,
                                   client, kind, expected, absent):
    handler = {"echo": echo_handler, "silent": silent_handler}.get(backend_kind)
    backend = Backend(handler) if handler else None
    backend_port = backend.port if backend else free_port()
    port = free_port()
    try:
        p = tunnel([{"listen": listen(port, tls_certs), "connect": connect(backend_port)}],
                   top=LOG_ON)
        started = time.monotonic()
        address = client(port, tls_certs)
        got_kind, got_label, fields = wait_line(p, outcome)
        took = time.monotonic() - started
    finally:
        if backend:
            backend.close()
    assert (got_kind, got_label) == (kind, label(port, backend_port)), p.stderr
    assert fields["client"] == f"{address[0]}:{address[1]}"
    assert TIME.match(fields["time"]), fields
    assert DURATION.match(fields["duration"]), fields
    assert float(fields["duration"]) <= took + 0.1
    for key, value in expected.items():
        if isinstance(value, re.Pattern):
            assert value.search(fields[key]), (key, fields)
        else:
            assert fields[key] == value, (key, fields)
    for key in absent:
        assert key not in fields, fields
    assert list(fields)[:4] == ["time", "client", "outcome"] + list(fields)[3:4]
    assert list(fields)[-3:] == ["up", "down", "duration"]
    # The fixed warning of a failed dial stays as it was, the line comes besides.
    dial_warning = f"WARNING: Failed to dial to backend server: {label(port, backend_port)}."
    assert (dial_warning.encode() in p.stderr) == (outcome in ("dial-failed", "dial-timeout"))
    p.stop()
    # One line per connection: the client's, and besides only the connection
    # that held the place of a turned-away one.
    lines = connection_lines(p)
    assert [line[2]["outcome"] for line in lines if line[2]["client"] == fields["client"]] == [
        outcome]
    assert len(lines) == (2 if outcome == "turned-away" else 1), lines


def test_colour_lines_carry_the_status_line_colours(start, backend, tmp_path):
    b = backend()
    port = free_port()
    config = write_config(tmp_path / "kelvane.json",
                          [{"listen": {"address": "127.0.0.1", "port": port},
                            "connect": plain_connect(b.port)}], top=LOG_ON)
    p = start(["--foreground", "--config", config])
    assert p.wait_for(b"Start successfully.")
    closed_client(port, None)
    assert p.wait_for(b"outcome=")
    p.stop()
    line = next(l for l in p.stderr.decode().splitlines() if "outcome=" in l)
    assert line.startswith("\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28m\x1b[38;5;32m<127.0.0.1:")
    assert line.endswith("\x1b[0m")
    kind, name, fields = parse_line(re.sub(r"\x1b\[[0-9;]*m", "", line))
    assert (kind, name, fields["outcome"], fields["up"]) == ("SUCCESS", label(port, b.port),
                                                             "closed", "5")


@pytest.mark.parametrize("top", [{}, {"log-connections": False}], ids=["absent", "false"])
def test_no_lines_unless_asked_for(tunnel, backend, top):
    b = backend()
    port = free_port()
    p = tunnel([{"listen": {"address": "127.0.0.1", "port": port}, "connect": plain_connect(b.port)}],
               top=top)
    closed_client(port, None)
    reset_client(port, None)
    time.sleep(0.3)
    p.stop()
    assert b"outcome=" not in p.stderr
    assert p.stderr.endswith(b"SUCCESS: Start successfully.\n"), p.stderr


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="this machine has no IPv6 loopback")
def test_ipv6_client_is_shown_in_brackets(tunnel, backend):
    b = backend()
    port = free_port()
    p = tunnel([{"listen": {"address": "::1", "port": port}, "connect": plain_connect(b.port)}],
               top=LOG_ON)
    deadline = time.monotonic() + DEADLINE
    while True:
        try:
            s = socket.create_connection(("::1", port), timeout=DEADLINE)
            break
        except ConnectionRefusedError:
            assert time.monotonic() < deadline
            time.sleep(0.02)
    with s:
        s.sendall(b"x")
        s.shutdown(socket.SHUT_WR)
        recv_all(s, timeout=DEADLINE)
        address = s.getsockname()
    _, name, fields = wait_line(p, "closed")
    assert name == f"<::1:{port} -> 127.0.0.1:{b.port}>"
    assert fields["client"] == f"[::1]:{address[1]}"


@pytest.mark.parametrize("auth,verify,sends,outcome,subject", [
    ("required", "", None, "rejected-by-policy", None),
    ("required", "", "selfsigned", "rejected-by-policy", "CN=localhost"),
    ("any", "cert", "unlisted", "rejected-by-pin", "CN=unlisted client"),
])
def test_openssl_s_client_refusals_are_told_apart(tunnel, backend, tls_certs, auth, verify,
                                                 sends, outcome, subject):
    b = backend()
    port = free_port()
    listen = tls_listen(port, tls_certs, **{"client-auth": auth, "client-verify": verify,
                                            "ca": [tls_certs.client.cert,
                                                   tls_certs.intermediate.cert]})
    p = tunnel([{"listen": listen, "connect": plain_connect(b.port)}], top=LOG_ON)
    connect_when_listening(port).close()  # waits for the listener; logged as a failed handshake
    args = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
            "-CAfile", tls_certs.root.cert]
    if sends:
        cert = getattr(tls_certs, sends)
        args += ["-cert", cert.cert, "-key", cert.key]
    subprocess.run(args, input=b"hello\n", capture_output=True, timeout=DEADLINE)
    _, _, fields = wait_line(p, outcome)
    assert fields.get("subject") == subject, fields
