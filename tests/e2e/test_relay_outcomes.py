"""How a relay with a TLS side ends, as its connection line tells: a peer that
closes its TCP connection without close_notify once every byte has crossed
ends the relay as `closed`, like most HTTP clients do after an HTTP/1.0
answer; a relay that could not deliver bytes ends as `relay-failed` and names
the side, the direction, the error and the bytes it still held."""

import http.server
import os
import re
import socket
import ssl
import struct
import threading
import time
import urllib.request

import pytest

from conftest import Backend, connect_when_listening, echo_handler, free_port, recv_all
from kernel_sockets import tcp_entries
from test_connection_log import LOG_ON, connection_lines, label, wait_line
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

DEADLINE = 20
REQUEST = b"GET / HTTP/1.0\r\n\r\n"
ANSWER = b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"


def client_context(certs):
    ctx = ssl.create_default_context(cafile=certs.root.cert)
    return ctx


def server_context(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs.server.chain, certs.server.key)
    return ctx


def reset(sock):
    """Closes with a reset (linger 0) instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_request(conn):
    got = b""
    while b"\r\n\r\n" not in got:
        data = conn.recv(65536)
        if not data:
            break
        got += data
    return got


def answer_then_close_handler(conn):
    """A plain HTTP/1.0 server: one answer, then its end of stream."""
    read_request(conn)
    conn.sendall(ANSWER)


def tls_answer_then_drop_handler(certs):
    """A TLS HTTP/1.0 server that closes its TCP connection without close_notify."""
    def handler(conn):
        tls = server_context(certs).wrap_socket(conn, server_side=True)
        read_request(tls)
        tls.sendall(ANSWER)
        tls.close()  # CPython's close() sends no close_notify
    return handler


def tls_client_drops(port, certs):
    """Asks, reads the whole answer, closes without close_notify."""
    raw = connect_when_listening(port)
    address = raw.getsockname()
    tls = client_context(certs).wrap_socket(raw, server_hostname="localhost")
    tls.settimeout(DEADLINE)
    tls.sendall(REQUEST)
    got = b""
    while len(got) < len(ANSWER):
        data = tls.recv(65536)
        assert data, got
        got += data
    assert got == ANSWER
    tls.close()
    return address


def plain_client_reads_to_end(port, _certs):
    with connect_when_listening(port) as s:
        s.sendall(REQUEST)
        assert recv_all(s, timeout=DEADLINE) == ANSWER
        return s.getsockname()


def tls_listen(port, certs):
    return {"address": "127.0.0.1", "port": port, "certs": [key_pair(certs.server)]}


def plain_listen(port, _certs):
    return {"address": "127.0.0.1", "port": port}


def plain_connect(backend_port):
    return {"address": "127.0.0.1", "port": backend_port, "timeout": 5}


def tls_connect(backend_port):
    return {**plain_connect(backend_port), "tls": True, "server-verify": "skip"}


@pytest.mark.parametrize("listen,connect,handler,client", [
    (tls_listen, plain_connect, lambda c: answer_then_close_handler, tls_client_drops),
    (plain_listen, tls_connect, tls_answer_then_drop_handler, plain_client_reads_to_end),
    (tls_listen, tls_connect, tls_answer_then_drop_handler, tls_client_drops),
], ids=["client-drops", "backend-drops", "both-drop"])
def test_end_without_close_notify_after_every_byte_is_closed(tunnel, tls_certs, listen, connect,
                                                             handler, client):
    b = Backend(handler(tls_certs))
    port = free_port()
    try:
        p = tunnel([{"listen": listen(port, tls_certs), "connect": connect(b.port)}], top=LOG_ON)
        address = client(port, tls_certs)
        kind, name, fields = wait_line(p, "closed", timeout=DEADLINE)
    finally:
        b.close()
    assert (kind, name) == ("SUCCESS", label(port, b.port)), p.stderr
    assert fields["client"] == f"{address[0]}:{address[1]}"
    assert (fields["up"], fields["down"]) == (str(len(REQUEST)), str(len(ANSWER)))
    assert "reason" not in fields
    assert b"relay-failed" not in p.stderr, p.stderr


class Http10Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):  # noqa: N802 (the name http.server calls)
        body = b"x" * 1000
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_urllib_requests_through_a_tls_listener_all_end_closed(tunnel, tls_certs):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Http10Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = free_port()
    requests = 30
    try:
        p = tunnel([{"listen": tls_listen(port, tls_certs),
                     "connect": plain_connect(server.server_address[1])}], top=LOG_ON)
        connect_when_listening(port).close()  # a connection of its own, before the requests
        ctx = client_context(tls_certs)
        for _ in range(requests):
            with urllib.request.urlopen(f"https://localhost:{port}/", context=ctx,
                                        timeout=DEADLINE) as answer:
                assert answer.read() == b"x" * 1000
        deadline = time.monotonic() + DEADLINE
        while len(connection_lines(p)) < requests + 1 and time.monotonic() < deadline:
            time.sleep(0.02)
    finally:
        server.shutdown()
        server.server_close()
    lines = connection_lines(p)
    assert len(lines) == requests + 1, p.stderr
    served = [fields for _, _, fields in lines if fields["down"] != "0"]
    assert len(served) == requests
    assert {(kind, fields["outcome"]) for kind, _, fields in lines
            if fields in served} == {("SUCCESS", "closed")}, p.stderr


def backend_resets_mid_stream(conn):
    read_request(conn)
    conn.sendall(b"y" * 65536)
    reset(conn)


class Flood:
    """A backend handler that answers with far more than the sockets between
    hold, and tells when it last got a chunk out."""

    def __init__(self):
        self.last_sent = None

    def __call__(self, conn):
        read_request(conn)
        chunk = b"z" * 65536
        for _ in range(4096):
            conn.sendall(chunk)
            self.last_sent = time.monotonic()

    def wait_stalled(self, quiet=0.3):
        """Until nothing has gone out for `quiet` seconds: every buffer towards
        the client is full, so the relay holds bytes it cannot write."""
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if self.last_sent is not None and time.monotonic() - self.last_sent > quiet:
                return
            time.sleep(0.02)
        raise AssertionError("the backend kept sending")


def client_reads_until_reset(port, certs, tls, _backend):
    """Asks and reads to the end, which the backend's reset cuts short."""
    raw = connect_when_listening(port)
    address = raw.getsockname()
    s = client_context(certs).wrap_socket(raw, server_hostname="localhost") if tls else raw
    s.settimeout(DEADLINE)
    s.sendall(REQUEST)
    try:
        while s.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass
    s.close()
    return address


def client_vanishes_unread(port, certs, tls, flood):
    """Asks for far more than the sockets between hold, reads a little, and
    resets once the backend can send no more."""
    raw = connect_when_listening(port)
    address = raw.getsockname()
    s = client_context(certs).wrap_socket(raw, server_hostname="localhost") if tls else raw
    s.settimeout(DEADLINE)
    s.sendall(REQUEST)
    assert s.recv(1)
    flood.wait_stalled()
    reset(s)
    return address


UNSENT = r"; unsent: (?P<down>\d+) down, (?P<up>\d+) up$"


@pytest.mark.parametrize("tls", [True, False], ids=["tls", "plain"])
@pytest.mark.parametrize("handler,client,reason,unsent_down", [
    (lambda: backend_resets_mid_stream, client_reads_until_reset,
     r"^backend read \(down\): Connection reset by peer" + UNSENT, False),
    (Flood, client_vanishes_unread,
     r"^client (read \(up\)|write \(down\)): (Connection reset by peer|Broken pipe)" + UNSENT,
     True),
], ids=["backend-reset", "client-vanishes"])
def test_relay_failures_name_side_direction_error_and_unsent_bytes(tunnel, tls_certs, tls, handler,
                                                                   client, reason, unsent_down):
    serve = handler()
    b = Backend(serve)
    port = free_port()
    try:
        listen = tls_listen(port, tls_certs) if tls else plain_listen(port, tls_certs)
        p = tunnel([{"listen": listen, "connect": plain_connect(b.port)}], top=LOG_ON)
        address = client(port, tls_certs, tls, serve)
        kind, name, fields = wait_line(p, "relay-failed", timeout=DEADLINE)
    finally:
        b.close()
    assert (kind, name) == ("WARNING", label(port, b.port))
    assert fields["client"] == f"{address[0]}:{address[1]}"
    match = re.search(reason, fields.get("reason", ""))
    assert match, fields
    if unsent_down:
        assert int(match.group("down")) > 0, fields
    assert list(fields)[:4] == ["time", "client", "outcome", "reason"]


def tls_or_plain_client(port, certs, tls):
    raw = connect_when_listening(port)
    s = client_context(certs).wrap_socket(raw, server_hostname="localhost") if tls else raw
    s.settimeout(DEADLINE)
    return s


def read_until_gone(s):
    """What arrives until the end, whichever way the end comes."""
    got = b""
    try:
        while data := s.recv(65536):
            got += data
    except (OSError, ssl.SSLError):
        pass
    return got


def waits_for_the_backend(port, certs, tls, _steps):
    """A client that waits for the backend to speak first. A reset that reaches
    the daemon before its connect completed fails the dial instead, and a TLS
    client's handshake with it."""
    raw = connect_when_listening(port)
    address = raw.getsockname()
    try:
        s = client_context(certs).wrap_socket(raw, server_hostname="localhost") if tls else raw
        s.settimeout(DEADLINE)
        assert read_until_gone(s) == b""
    except ConnectionResetError:
        pass
    raw.close()
    return address


class BackendSteps:
    """What the test's backend and client tell each other: the backend's end of
    stream reached the client; the backend reset its connection from the
    daemon, whose port it names."""

    def __init__(self, backend_port):
        self.backend_port = backend_port
        self.ended = threading.Event()
        self.reset = threading.Event()
        self.daemon_port = None


def asks_after_the_backend_reset(port, certs, tls, steps):
    """Sees the backend's end of stream, and once the backend has reset the
    connection (which the daemon's socket then leaves the kernel's table
    for), sends its request."""
    s = tls_or_plain_client(port, certs, tls)
    address = s.getsockname()
    assert s.recv(65536) == b""
    steps.ended.set()
    assert steps.reset.wait(DEADLINE)

    def listed():
        return tcp_entries(local_port=steps.daemon_port, remote_port=steps.backend_port)
    deadline = time.monotonic() + DEADLINE
    while listed() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not listed(), "the reset did not reach the daemon"
    s.sendall(REQUEST)
    read_until_gone(s)
    s.close()
    return address


def resets_at_accept(_steps):
    return reset


def ends_then_resets(steps):
    def handler(conn):
        steps.daemon_port = conn.getpeername()[1]
        conn.shutdown(socket.SHUT_WR)
        assert steps.ended.wait(DEADLINE)
        reset(conn)
        steps.reset.set()
    return handler


# A backend fault before anything crossed is a failure of the backend, never a
# balancer's check: the outage shows in the warnings and the failure counts.
@pytest.mark.parametrize("tls", [True, False], ids=["tls", "plain"])
@pytest.mark.parametrize("handler,client,reason", [
    (resets_at_accept, waits_for_the_backend,
     r"^backend read \(down\): Connection reset by peer; unsent: 0 down, 0 up$"),
    (ends_then_resets, asks_after_the_backend_reset,
     r"^backend write \(up\): (Connection reset by peer|Broken pipe); unsent: 0 down, "
     + str(len(REQUEST)) + " up$"),
], ids=["reset-at-accept", "request-lost"])
def test_a_backend_fault_before_a_byte_crossed_is_a_relay_failure(tunnel, tls_certs, tls, handler,
                                                                  client, reason):
    b = Backend(None)
    steps = BackendSteps(b.port)
    b.handler = handler(steps)
    port = free_port()
    try:
        listen = tls_listen(port, tls_certs) if tls else plain_listen(port, tls_certs)
        p = tunnel([{"listen": listen, "connect": plain_connect(b.port)}], top=LOG_ON)
        # The dial may lose the race with the reset; the relay's line comes within a few tries.
        for attempt in range(1, 6):
            address = client(port, tls_certs, tls, steps)
            deadline = time.monotonic() + DEADLINE
            while len(connection_lines(p)) < attempt and time.monotonic() < deadline:
                time.sleep(0.02)
            lines = connection_lines(p)
            assert len(lines) == attempt, p.stderr
            if lines[-1][2]["outcome"] != "dial-failed":
                break
    finally:
        b.close()
    assert all((kind, fields["outcome"]) == ("WARNING", "dial-failed")
               for kind, _, fields in lines[:-1]), p.stderr
    kind, name, fields = lines[-1]
    assert (kind, name, fields["outcome"]) == ("WARNING", label(port, b.port), "relay-failed"), \
        p.stderr
    assert fields["client"] == f"{address[0]}:{address[1]}"
    assert (fields["up"], fields["down"]) == ("0", "0")
    assert re.search(reason, fields.get("reason", "")), fields


PROMISED = b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n"
PARTIAL = PROMISED + b"p" * 100


def strict(ctx):
    """A context that takes a TCP end without close_notify for the truncation it
    is (Debian's Python ignores it by default)."""
    ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    return ctx


def end_without_close_notify(tls):
    """Ends the TCP sending side under a TLS socket, which keeps reading; the
    socket's own shutdown would drop its TLS state."""
    with socket.socket(fileno=os.dup(tls.fileno())) as raw:
        raw.shutdown(socket.SHUT_WR)


def is_truncation(error):
    """Whether a strict reader's error says the TCP end came without close_notify
    (SSLEOFError, or the OpenSSL 3 reason that Python 3.11 raises as SSLError)."""
    return isinstance(error, ssl.SSLEOFError) or (
        isinstance(error, ssl.SSLError) and error.reason == "UNEXPECTED_EOF_WHILE_READING")


def read_to_the_end(tls):
    """The bytes up to the end, and how the end came: None for close_notify,
    else the error a strict reader raised."""
    got = b""
    try:
        while data := tls.recv(65536):
            got += data
    except ssl.SSLError as e:
        return got, e
    return got, None


# A TLS peer that drops its TCP connection without close_notify reaches the
# other TLS peer the same way, so a strict reader still sees the truncation;
# the relay lost nothing, so its line says closed.
def test_a_truncated_tls_answer_reaches_a_tls_client_truncated(tunnel, tls_certs):
    def backend(conn):
        tls = strict(server_context(tls_certs)).wrap_socket(conn, server_side=True)
        read_request(tls)
        tls.sendall(PARTIAL)
        tls.close()  # CPython's close() sends no close_notify

    b = Backend(backend)
    port = free_port()
    try:
        p = tunnel([{"listen": tls_listen(port, tls_certs), "connect": tls_connect(b.port)}],
                   top=LOG_ON)
        raw = connect_when_listening(port)
        tls = strict(client_context(tls_certs)).wrap_socket(raw, server_hostname="localhost")
        tls.settimeout(DEADLINE)
        tls.sendall(REQUEST)
        got, end = read_to_the_end(tls)
        tls.close()
        kind, name, fields = wait_line(p, "closed", timeout=DEADLINE)
    finally:
        b.close()
    assert got == PARTIAL
    assert is_truncation(end), end
    assert (kind, name) == ("SUCCESS", label(port, b.port)), p.stderr
    assert (fields["up"], fields["down"]) == (str(len(REQUEST)), str(len(PARTIAL)))


def test_a_tls_clients_ragged_end_reaches_a_tls_backend_ragged(tunnel, tls_certs):
    seen = {}

    def backend(conn):
        tls = strict(server_context(tls_certs)).wrap_socket(conn, server_side=True)
        seen["request"], seen["end"] = read_to_the_end(tls)
        tls.close()

    b = Backend(backend)
    port = free_port()
    partial = REQUEST[:10]
    try:
        p = tunnel([{"listen": tls_listen(port, tls_certs), "connect": tls_connect(b.port)}],
                   top=LOG_ON)
        raw = connect_when_listening(port)
        tls = strict(client_context(tls_certs)).wrap_socket(raw, server_hostname="localhost")
        tls.settimeout(DEADLINE)
        tls.sendall(partial)
        end_without_close_notify(tls)
        got, end = read_to_the_end(tls)
        tls.close()
        kind, name, fields = wait_line(p, "closed", timeout=DEADLINE)
    finally:
        b.close()
    assert seen["request"] == partial
    assert is_truncation(seen["end"]), seen
    # The backend, too, went without close_notify.
    assert got == b"" and is_truncation(end), end
    assert (kind, name) == ("SUCCESS", label(port, b.port)), p.stderr
    assert (fields["up"], fields["down"]) == (str(len(partial)), "0")
