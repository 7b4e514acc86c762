"""A connect side with "tls" and "proxy-protocol" sends the PROXY header as the
first bytes of the TCP connection, before its ClientHello, as every receiver
reads it: haproxy's "ssl accept-proxy", kelvane's own TLS listener with
"proxy-protocol", and a server of the test's own that reads the header off the
bare socket and only then hand-shakes."""

import hashlib
import os
import socket
import ssl

import pytest

from conftest import (Backend, Command, connect_when_listening, free_port, recv_all,
                      wait_listening, write_config)
from test_proxy_protocol import (HeaderBackend, expected, from_address, read_header,
                                 send_and_digest, tls_wrapper)
from test_scale_out import HAPROXY
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

DEADLINE = 10
CLIENT_ADDRESS = "127.0.0.6"


def round_trip(port):
    """An echoed or digested payload from CLIENT_ADDRESS; (client "ip:port", answer)."""
    payload = os.urandom(100_000)
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE,
                                  source_address=(CLIENT_ADDRESS, 0)) as s:
        client = "%s:%d" % s.getsockname()
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        answer = recv_all(s)
    return client, payload, answer


def tls_connect(certs, version, backend_port, **extra):
    return {"address": "127.0.0.1", "port": backend_port, "timeout": 5, "tls": True,
            "server-name": "localhost", "ca": [certs.root.cert], "proxy-protocol": version,
            **extra}


def echo_to_end(conn):
    while data := conn.recv(65536):
        conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)


@pytest.mark.skipif(HAPROXY is None, reason="haproxy is not installed (apt-get install haproxy)")
@pytest.mark.parametrize("version", ["v1", "v2"])
def test_haproxy_ssl_accept_proxy_sees_the_client(tunnel, tmp_path, tls_certs, version):
    echo = Backend(echo_to_end)
    haproxy_port, kelvane_port = free_port(), free_port()
    pem = tmp_path / "haproxy.pem"
    pem.write_text(open(tls_certs.server.chain).read() + open(tls_certs.server.key).read())
    (tmp_path / "haproxy.cfg").write_text(f"""global
    log stderr format raw local0 info
defaults
    mode tcp
    log global
    log-format "client %ci:%cp"
    timeout connect 2s
    timeout client 10s
    timeout server 10s
listen back
    bind 127.0.0.1:{haproxy_port} ssl crt {pem} accept-proxy
    server echo 127.0.0.1:{echo.port}
""")
    haproxy = Command([HAPROXY, "-db", "-f", str(tmp_path / "haproxy.cfg")])
    try:
        wait_listening(haproxy_port)
        tunnel([{"listen": {"address": "127.0.0.1", "port": kelvane_port},
                 "connect": tls_connect(tls_certs, version, haproxy_port)}],
               wait_ports=[kelvane_port])
        client, payload, answer = round_trip(kelvane_port)
        assert hashlib.sha256(answer).digest() == hashlib.sha256(payload).digest()
        assert haproxy.wait_for(f"client {client}\n".encode()), haproxy.stderr
        assert b"does not look like a PROXY protocol header" not in haproxy.stderr
    finally:
        haproxy.kill()
        echo.close()


@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("back_listen", [{}, {"dial-after-handshake": True}],
                         ids=["dial-first", "dial-after-handshake"])
def test_two_kelvanes_chain_over_tls_with_the_header(tunnel, start, tmp_path, tls_certs,
                                                     version, back_listen):
    b = HeaderBackend()
    front, back = free_port(), free_port()
    back_config = write_config(tmp_path / "back.json", [
        {"listen": {"address": "127.0.0.1", "port": back, "proxy-protocol": version,
                    "certs": [key_pair(tls_certs.server)], **back_listen},
         "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5,
                     "proxy-protocol": "v1"}}], top={"log-connections": True})
    back_p = start(["--foreground", "--mono", "--config", back_config])
    try:
        assert back_p.wait_for(b"SUCCESS: Start successfully.\n"), back_p.stderr
        connect_when_listening(back).close()
        tunnel([{"listen": {"address": "127.0.0.1", "port": front},
                 "connect": tls_connect(tls_certs, version, back)}], wait_ports=[front])
        client, payload, answer = round_trip(front)
        assert answer.decode() == expected(payload), b.errors
        assert len(from_address(b.headers, (CLIENT_ADDRESS, int(client.split(":")[1])))) == 1
        assert back_p.wait_for(f" client={client} outcome=closed ".encode()), back_p.stderr
    finally:
        b.close()


class TlsAfterHeaderBackend(Backend):
    """Reads a PROXY header off the bare socket, then hand-shakes as a TLS
    server offering h2, and answers with the digest of the rest."""

    def __init__(self, certs):
        self.headers = []
        self.errors = []
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(certs.server.chain, certs.server.key)
        self.ctx.set_alpn_protocols(["h2"])
        super().__init__(self._answer)

    def _answer(self, conn):
        conn.settimeout(DEADLINE)
        try:
            self.headers.append(read_header(conn))
            with self.ctx.wrap_socket(conn, server_side=True) as s:
                total = 0
                digest = hashlib.sha256()
                while data := s.recv(65536):
                    digest.update(data)
                    total += len(data)
                s.sendall(f"{total} {digest.hexdigest()}".encode())
                s.unwrap()  # a clean end: close_notify, which the relay passes on
        except (OSError, AssertionError) as e:
            self.errors.append(repr(e))


@pytest.mark.parametrize("listen_tls", [False, True])
def test_the_header_precedes_the_client_hello_and_carries_the_tlvs(tunnel, tls_certs,
                                                                   listen_tls):
    b = TlsAfterHeaderBackend(tls_certs)
    port = free_port()
    listen = {"address": "127.0.0.1", "port": port}
    if listen_tls:
        listen.update({"certs": [key_pair(tls_certs.server)], "custom": "NextProtos: h2"})
    try:
        tunnel([{"listen": listen,
                 "connect": tls_connect(tls_certs, "v2", b.port,
                                        **{"proxy-protocol-tlvs": True})}],
               wait_ports=[port])
        payload = os.urandom(100_000)
        client, answer = send_and_digest(port, payload, bind=CLIENT_ADDRESS,
                                         wrap=tls_wrapper(tls_certs, ["h2"]) if listen_tls else None)
        assert answer == expected(payload), b.errors
        [header] = from_address(b.headers, client)
        # Known only once the client's handshake is done: the dial waited for it.
        assert header["tlvs"] == ({0x02: b"localhost", 0x01: b"h2"} if listen_tls else {})
    finally:
        b.close()
