"""A balancer's health checks against kelvane are quiet: a client gone before its
first byte (a TCP check, a PROXY LOCAL header then nothing) is a probe, and a
TLS check (a whole handshake, then nothing) is closed; both at the level of a
normal close, counted apart in the metrics and never as handshake failures.
Checked with haproxy's own checks and with bare clients that close or reset."""

import re
import socket
import ssl
import struct
import time
import urllib.request

import pytest

from conftest import Command, connect_when_listening, echo_handler, free_port, wait_listening
from test_scale_out import HAPROXY
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

DEADLINE = 10
CHECKS = 3
LINE = re.compile(rb"^(SUCCESS|WARNING): <127\.0\.0\.1:(\d+) -> [^>]*> .* outcome=(\S+) ", re.M)


@pytest.fixture
def echo(backend):
    return backend(echo_handler)


def start_kelvane(tunnel, tmp_path, listen, echo, metrics):
    record = {"listen": {"address": "127.0.0.1", **listen},
              "connect": {"address": "127.0.0.1", "port": echo.port, "timeout": 5}}
    return tunnel([record], top={"log-connections": True, "metrics": f"127.0.0.1:{metrics}"})


def lines_for(p, port):
    """(level, outcome) of each connection line of the tunnel on `port`."""
    return [(m[0].decode(), m[2].decode()) for m in LINE.findall(p.stderr)
            if int(m[1]) == port]


def wait_lines(p, port, count):
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        if len(lines_for(p, port)) >= count:
            return True
        time.sleep(0.05)
    return False


def ended_counts(metrics):
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics}/metrics", timeout=5) as reply:
        page = reply.read().decode()
    return {m[0]: int(m[1]) for m in
            re.findall(r'kelvane_connections_ended_total\{tunnel="[^"]*",outcome="([^"]+)"\} (\d+)',
                       page)}


def assert_quiet(p, port, metrics, outcome, at_least):
    """Every line of the tunnel has `outcome` at the level of a success, and the
    metrics count them under it alone."""
    assert wait_lines(p, port, at_least), p.stderr
    seen = lines_for(p, port)
    assert set(seen) == {("SUCCESS", outcome)}, p.stderr
    counts = ended_counts(metrics)
    assert counts[outcome] >= at_least, counts
    for noisy in ("handshake-failed", "relay-failed", "bad-proxy-header"):
        assert counts.get(noisy, 0) == 0, counts
    assert b"WARNING" not in p.stderr


V2_LOCAL = b"\r\n\r\n\x00\r\nQUIT\n" + b"\x20\x00\x00\x00"


def bare_check(port, first, reset):
    """A balancer's TCP check: connects, sends `first` (a PROXY header or
    nothing) and closes, with a reset when `reset`."""
    s = connect_when_listening(port)
    if first:
        s.sendall(first)
    if reset:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


# (listen settings beyond the port, TLS listener, bytes sent first, reset)
BARE_ROWS = [
    ({}, False, b"", False),
    ({}, False, b"", True),
    ({}, True, b"", False),
    ({}, True, b"", True),
    ({"proxy-protocol": "v2"}, False, b"", False),
    ({"proxy-protocol": "v2"}, False, V2_LOCAL, True),
    ({"proxy-protocol": "v1"}, True, b"PROXY UNKNOWN\r\n", False),
    ({"proxy-protocol": "any"}, True, V2_LOCAL, True),
    ({"proxy-protocol": "v2", "dial-after-handshake": True}, True, V2_LOCAL, False),
]


@pytest.mark.parametrize("listen, tls, first, reset", BARE_ROWS)
def test_a_client_gone_before_its_first_byte_is_a_probe(tunnel, tmp_path, echo, tls_certs,
                                                        listen, tls, first, reset):
    port, metrics = free_port(), free_port()
    listen = {"port": port, **listen}
    if tls:
        listen["certs"] = [key_pair(tls_certs.server)]
    p = start_kelvane(tunnel, tmp_path, listen, echo, metrics)
    wait_listening(metrics)
    # Listed once one has happened, like every outcome that a plain run never meets.
    assert "probe" not in ended_counts(metrics)
    for _ in range(CHECKS):
        bare_check(port, first, reset)
    assert_quiet(p, port, metrics, "probe", CHECKS)


def test_a_client_that_speaks_is_no_probe(tunnel, tmp_path, echo, tls_certs):
    """A client that sends a byte, or completes a TLS handshake, then closes
    without waiting for anything back, ended a connection, not a check."""
    port, tls_port, metrics = free_port(), free_port(), free_port()
    record = {"connect": {"address": "127.0.0.1", "port": echo.port, "timeout": 5}}
    p = tunnel([{"listen": {"address": "127.0.0.1", "port": port}, **record},
                {"listen": {"address": "127.0.0.1", "port": tls_port,
                            "certs": [key_pair(tls_certs.server)]}, **record}],
               top={"log-connections": True, "metrics": f"127.0.0.1:{metrics}"})
    with connect_when_listening(port) as s:
        s.sendall(b"x")
        assert s.recv(1) == b"x"
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(tls_certs.root.cert)
    with ctx.wrap_socket(connect_when_listening(tls_port), server_hostname="localhost"):
        pass
    assert wait_lines(p, port, 1) and wait_lines(p, tls_port, 1), p.stderr
    assert lines_for(p, port) == [("SUCCESS", "closed")]
    assert lines_for(p, tls_port) == [("SUCCESS", "closed")]
    assert "probe" not in ended_counts(metrics)


# (listen settings beyond the port, TLS listener, haproxy's server options, the outcome)
HAPROXY_ROWS = [
    ({}, True, "check check-ssl verify none", "closed"),
    ({"proxy-protocol": "v2"}, False, "check send-proxy-v2 check-send-proxy", "probe"),
    ({"proxy-protocol": "v2"}, True, "check send-proxy-v2 check-send-proxy", "probe"),
    ({"proxy-protocol": "v2"}, True,
     "check send-proxy-v2 check-send-proxy check-ssl verify none", "closed"),
    ({"proxy-protocol": "v1"}, False, "check send-proxy check-send-proxy", "probe"),
    ({"proxy-protocol": "v2", "dial-after-handshake": True}, True,
     "check send-proxy-v2 check-send-proxy", "probe"),
]


@pytest.mark.skipif(HAPROXY is None, reason="haproxy is not installed (apt-get install haproxy)")
@pytest.mark.parametrize("listen, tls, options, outcome", HAPROXY_ROWS)
def test_haproxy_checks_are_quiet(tunnel, tmp_path, echo, tls_certs, listen, tls, options,
                                  outcome):
    port, front, metrics = free_port(), free_port(), free_port()
    listen = {"port": port, **listen}
    if tls:
        listen["certs"] = [key_pair(tls_certs.server)]
    p = start_kelvane(tunnel, tmp_path, listen, echo, metrics)
    wait_listening(metrics)
    (tmp_path / "haproxy.cfg").write_text(f"""defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s
    timeout check 2s
listen front
    bind 127.0.0.1:{front}
    server k 127.0.0.1:{port} {options} inter 200
""")
    haproxy = Command([HAPROXY, "-db", "-f", str(tmp_path / "haproxy.cfg")])
    try:
        assert_quiet(p, port, metrics, outcome, CHECKS)
    finally:
        haproxy.kill()
