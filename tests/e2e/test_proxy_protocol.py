"""The PROXY protocol on both sides of a tunnel: a connect side's "proxy-protocol"
writes the header ahead of the client's bytes, a listen side's reads it strictly,
and kelvane speaks to kelvane in both versions. The headers are checked by a
parser of the test's own, written from the protocol's layout."""

import hashlib
import os
import socket
import ssl
import struct
import time
import urllib.request

import pytest

from conftest import (Backend, MemoryBioTls, assert_aborts_before_listening, connect_when_listening, free_port,
                      read_to_end, recv_all, wait_listening, write_config)
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

DEADLINE = 10
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
LOG_ON = {"log-connections": True}


def read_header(conn):
    """Reads one PROXY header byte by byte from `conn`: a dict of what it said."""
    first = conn.recv(1, socket.MSG_WAITALL)
    if first == b"P":
        line = first
        while not line.endswith(b"\r\n"):
            byte = conn.recv(1)
            assert byte and len(line) < 107, line
            line += byte
        words = line[:-2].decode().split(" ")
        if words[1] == "UNKNOWN":
            return {"version": 1, "command": "local"}
        return {"version": 1, "command": "proxy", "source": (words[2], int(words[4])),
                "destination": (words[3], int(words[5]))}
    rest = conn.recv(15, socket.MSG_WAITALL)
    fixed = first + rest
    assert fixed[:12] == V2_SIGNATURE, fixed
    command, family, length = fixed[12], fixed[13], struct.unpack("!H", fixed[14:16])[0]
    body = conn.recv(length, socket.MSG_WAITALL) if length else b""
    assert len(body) == length
    if command == 0x20:
        return {"version": 2, "command": "local"}
    assert command == 0x21 and family in (0x11, 0x21), fixed
    size = 4 if family == 0x11 else 16
    af = socket.AF_INET if size == 4 else socket.AF_INET6
    src = socket.inet_ntop(af, body[:size])
    dst = socket.inet_ntop(af, body[size:2 * size])
    sport, dport = struct.unpack("!HH", body[2 * size:2 * size + 4])
    tlvs, at = {}, 2 * size + 4
    while at < length:
        kind, tlen = body[at], struct.unpack("!H", body[at + 1:at + 3])[0]
        tlvs[kind] = body[at + 3:at + 3 + tlen]
        at += 3 + tlen
    return {"version": 2, "command": "proxy", "source": (src, sport), "destination": (dst, dport),
            "tlvs": tlvs}


class HeaderBackend(Backend):
    """A loopback server that reads the PROXY header of each connection, then
    answers with the length and SHA-256 of the rest of the stream."""

    def __init__(self):
        self.headers = []
        self.errors = []
        super().__init__(self._answer)

    def _answer(self, conn):
        conn.settimeout(DEADLINE)
        try:
            self.headers.append(read_header(conn))
            total, digest = read_to_end(conn)
            conn.sendall(f"{total} {digest}".encode())
        except (OSError, AssertionError) as e:
            self.errors.append(repr(e))


@pytest.fixture
def header_backend():
    made = []

    def _make():
        made.append(HeaderBackend())
        return made[-1]

    yield _make
    for b in made:
        b.close()


def send_and_digest(port, payload, bind="127.0.0.1", prefix=b"", wrap=None):
    """Sends `prefix` (a header) and `payload` from `bind`, half-closes and reads
    the backend's answer. Returns (client address, answer)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE,
                                   source_address=(bind, 0))
    address = raw.getsockname()
    with raw:
        raw.sendall(prefix)
        if not wrap:
            raw.sendall(payload)
            raw.shutdown(socket.SHUT_WR)
            return address, recv_all(raw, timeout=DEADLINE).decode()
        tls = wrap(raw)
        for at in range(0, len(payload), 16384):
            tls.tls.write(payload[at:at + 16384])
            tls.flush()
        tls.send_close_notify()
        return address, tls.read_to_clean_end().decode()


def probe(port, first):
    """Waits until `port` listens, with a connection that sends only `first` (a LOCAL
    header, on a side that expects one) and closes."""
    with connect_when_listening(port) as s:
        s.sendall(first)


def from_address(headers, address):
    """The headers whose source is `address`, an (ip, port) pair or an ip alone."""
    return [h for h in headers if h.get("source") == address
            or (h.get("source") or ("",))[0] == address]


def expected(payload):
    return f"{len(payload)} {hashlib.sha256(payload).hexdigest()}"


def tls_wrapper(certs, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(certs.root.cert)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return lambda raw: MemoryBioTls(raw, ctx)


@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("listen_tls", [False, True])
def test_connect_side_sends_the_client_and_listener_before_the_clients_bytes(
        tunnel, header_backend, tls_certs, version, listen_tls):
    b = header_backend()
    port = free_port()
    listen = {"address": "127.0.0.1", "port": port}
    if listen_tls:
        listen["certs"] = [key_pair(tls_certs.server)]
    tunnel([{"listen": listen, "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5,
                                           "proxy-protocol": version}}], wait_ports=[port])
    payload = os.urandom(300_000)
    wrap = tls_wrapper(tls_certs) if listen_tls else None
    client, answer = send_and_digest(port, payload, bind="127.0.0.7", wrap=wrap)
    assert answer == expected(payload), b.errors
    [header] = from_address(b.headers, client)
    assert header["version"] == int(version[1])
    assert header["source"] == client
    assert header["destination"] == ("127.0.0.1", port)
    assert header.get("tlvs", {}) == {}


def test_v2_tlvs_carry_the_server_name_and_alpn_of_a_tls_client(tunnel, header_backend,
                                                                  tls_certs):
    b = header_backend()
    port = free_port()
    tunnel([{"listen": {"address": "127.0.0.1", "port": port,
                        "certs": [key_pair(tls_certs.server)], "custom": "NextProtos: h2"},
             "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5,
                         "proxy-protocol": "v2", "proxy-protocol-tlvs": True}}],
           wait_ports=[port])
    client, answer = send_and_digest(port, b"hello", bind="127.0.0.8",
                                     wrap=tls_wrapper(tls_certs, alpn=["h2"]))
    assert answer == expected(b"hello"), b.errors
    [header] = from_address(b.headers, client)
    assert header["tlvs"] == {0x02: b"localhost", 0x01: b"h2"}


# Each case: the listen side's setting, the bytes the client sends first, and the
# outcome: None when the header passes (the backend then sees `source` as the client).
V1_LINE = b"PROXY TCP4 192.0.2.10 127.0.0.1 4242 80\r\n"
V2_HEADER = (V2_SIGNATURE + b"\x21\x11\x00\x0c" + socket.inet_aton("198.51.100.9")
             + socket.inet_aton("127.0.0.1") + struct.pack("!HH", 5151, 80))
V2_LOCAL = V2_SIGNATURE + b"\x20\x00\x00\x00"
STRICT_CASES = [
    ("v1", V1_LINE, None, ("192.0.2.10", 4242)),
    ("v2", V2_HEADER, None, ("198.51.100.9", 5151)),
    ("any", V1_LINE, None, ("192.0.2.10", 4242)),
    ("any", V2_HEADER, None, ("198.51.100.9", 5151)),
    ("v2", V2_LOCAL, None, "socket"),
    ("v1", b"PROXY UNKNOWN\r\n", None, "socket"),
    ("v1", V2_HEADER, "bad-proxy-header", None),
    ("v2", V1_LINE, "bad-proxy-header", None),
    ("any", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "bad-proxy-header", None),
    ("v1", b"PROXY TCP4 192.0.2.10 127.0.0.1 4242 80\n", "bad-proxy-header", None),
    ("v1", b"PROXY TCP4 " + b"1" * 120 + b"\r\n", "bad-proxy-header", None),
    ("v1", b"PROXY TCP4 192.0.2.300 127.0.0.1 1 2\r\n", "bad-proxy-header", None),
    ("v2", V2_SIGNATURE + b"\x21\x11\xff\xff", "bad-proxy-header", None),
    ("v2", V2_HEADER[:20], "bad-proxy-header", None),  # the client closes mid-header
    ("v1", b"PROX", "proxy-header-timeout", None),
]


@pytest.mark.parametrize("accepts, first, outcome, source", STRICT_CASES)
def test_listen_side_reads_only_a_valid_header_and_closes_on_anything_else(
        tunnel, header_backend, accepts, first, outcome, source):
    b = header_backend()
    port = free_port()
    p = tunnel([{"listen": {"address": "127.0.0.1", "port": port, "proxy-protocol": accepts,
                            "handshake-timeout": 1},
                 "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5,
                             "proxy-protocol": "v1"}}], top=LOG_ON)
    probe(port, V2_LOCAL if accepts == "v2" else b"PROXY UNKNOWN\r\n")
    assert p.wait_for(b" outcome=closed "), p.stderr
    seen = len(p.stderr)
    payload = os.urandom(5000)
    raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    client = raw.getsockname()
    with raw:
        raw.sendall(first)
        if outcome is None:
            raw.sendall(payload)
            raw.shutdown(socket.SHUT_WR)
            assert recv_all(raw).decode() == expected(payload), b.errors
        elif outcome == "proxy-header-timeout":
            assert recv_all(raw) == b""  # closed by the daemon, not by this test
        else:
            if first == V2_HEADER[:20]:
                raw.shutdown(socket.SHUT_WR)
            try:
                assert recv_all(raw) == b""
            except ConnectionResetError:
                pass
    assert wait_later(p, seen, "closed" if outcome is None else outcome), p.stderr
    if outcome is None:
        shown = client if source == "socket" else source
        assert len(from_address(b.headers, shown)) == 1
        assert f" client={shown[0]}:{shown[1]} ".encode() in p.stderr[seen:], p.stderr
    else:
        assert len(b.headers) == 1 and b.errors == []  # the probe's alone: nothing dialled


def wait_later(p, seen, outcome, timeout=DEADLINE):
    """Waits for a line with `outcome` written after the first `seen` bytes."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if f" outcome={outcome} ".encode() in p.stderr[seen:]:
            return True
        time.sleep(0.02)
    return False


def test_a_header_where_none_is_expected_is_relayed_as_data(tunnel, header_backend):
    b = header_backend()
    port = free_port()
    tunnel([{"listen": {"address": "127.0.0.1", "port": port},
             "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5,
                         "proxy-protocol": "v2"}}], wait_ports=[port])
    client, answer = send_and_digest(port, V1_LINE + b"data")
    assert answer == expected(V1_LINE + b"data")
    assert len(from_address(b.headers, client)) == 1


def test_a_tls_listen_side_reads_the_header_then_the_handshake(tunnel, header_backend,
                                                                tls_certs):
    b = header_backend()
    port = free_port()
    tunnel([{"listen": {"address": "127.0.0.1", "port": port, "proxy-protocol": "v2",
                        "certs": [key_pair(tls_certs.server)]},
             "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5,
                         "proxy-protocol": "v2"}}], wait_ports=[port])
    payload = os.urandom(100_000)
    _, answer = send_and_digest(port, payload, prefix=V2_HEADER, wrap=tls_wrapper(tls_certs))
    assert answer == expected(payload), b.errors
    assert len(from_address(b.headers, ("198.51.100.9", 5151))) == 1


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_kelvane_to_kelvane_passes_the_original_client_on(tunnel, start, tmp_path,
                                                          header_backend, version):
    b = header_backend()
    front, back = free_port(), free_port()
    back_config = write_config(tmp_path / "back.json", [
        {"listen": {"address": "127.0.0.1", "port": back, "proxy-protocol": version},
         "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5,
                     "proxy-protocol": "v1"}}], top=LOG_ON)
    back_p = start(["--foreground", "--mono", "--config", back_config])
    assert back_p.wait_for(b"SUCCESS: Start successfully.\n"), back_p.stderr
    tunnel([{"listen": {"address": "127.0.0.1", "port": front},
             "connect": {"address": "127.0.0.1", "port": back, "timeout": 5,
                         "proxy-protocol": version}}], wait_ports=[front])
    wait_listening(back)
    payload = os.urandom(200_000)
    client, answer = send_and_digest(front, payload, bind="127.0.0.9")
    assert answer == expected(payload), b.errors
    [header] = from_address(b.headers, client)
    assert header["destination"] == ("127.0.0.1", front)
    assert back_p.wait_for(f" client=127.0.0.9:{client[1]} ".encode()), back_p.stderr


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as reply:
        return reply.read().decode()


def test_metrics_list_the_header_outcomes_once_they_happen(tunnel, header_backend):
    b = header_backend()
    port, metrics = free_port(), free_port()
    p = tunnel([{"listen": {"address": "127.0.0.1", "port": port, "proxy-protocol": "v1"},
                 "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5}}],
               top={"metrics": f"127.0.0.1:{metrics}", **LOG_ON})
    probe(port, b"PROXY UNKNOWN\r\n")
    assert p.wait_for(b" outcome=probe "), p.stderr
    wait_listening(metrics)
    assert "bad-proxy-header" not in scrape(metrics)
    with connect_when_listening(port) as s:
        s.sendall(b"hello\r\n")
        recv_all(s)
    assert p.wait_for(b" outcome=bad-proxy-header ")
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{b.port}>"
    assert (f'kelvane_connections_ended_total{{tunnel="{name}",outcome="bad-proxy-header"}} 1'
            in scrape(metrics))


@pytest.mark.parametrize("side, setting, error", [
    ("listen", {"proxy-protocol": "v3"},
     'listen proxy-protocol is "v3", not "v1", "v2" or "any"'),
    ("connect", {"proxy-protocol": "any"}, 'connect proxy-protocol is "any", not "v1" or "v2"'),
    ("connect", {"proxy-protocol": "v1", "proxy-protocol-tlvs": True},
     'connect proxy-protocol-tlvs needs proxy-protocol "v2"'),
])
def test_unknown_settings_stop_the_start(start, tmp_path, side, setting, error):
    def make(port):
        t = {"listen": {"address": "127.0.0.1", "port": port},
             "connect": {"address": "127.0.0.1", "port": 9, "timeout": 5}}
        t[side].update(setting)
        return t
    assert_aborts_before_listening(start, tmp_path / "k.json", make, side, error)


# (seconds before the header goes out, the outcome): with a handshake time-out of
# 3 s, a header that takes 2 s leaves the TLS handshake 1 s, where a time-out of
# its own would give it 3 s more.
BUDGET_CASES = [(0.0, "handshake-timeout"), (2.0, "handshake-timeout"),
                (None, "proxy-header-timeout")]


@pytest.mark.parametrize("header_after, outcome", BUDGET_CASES)
def test_one_handshake_timeout_covers_the_header_and_the_tls_handshake(
        tunnel, header_backend, tls_certs, header_after, outcome):
    b = header_backend()
    port = free_port()
    p = tunnel([{"listen": {"address": "127.0.0.1", "port": port, "proxy-protocol": "v2",
                            "certs": [key_pair(tls_certs.server)], "handshake-timeout": 3},
                 "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5}}],
               top=LOG_ON)
    probe(port, b"")
    assert p.wait_for(b" outcome="), p.stderr  # the probe's line, whatever its outcome
    seen = len(p.stderr)
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        started = time.monotonic()
        if header_after is not None:
            time.sleep(header_after)  # a slow balancer; then no ClientHello at all
            s.sendall(V2_HEADER)
        assert recv_all(s) == b""
        took = time.monotonic() - started
    # Not before the time-out, and well before a second one would have run out.
    assert 2.8 < took < 4.4, took
    assert wait_later(p, seen, outcome), p.stderr
