"""The PROXY protocol against real peers, both versions: haproxy sending to a
kelvane listen side, and kelvane's connect side sending to nginx's stream
proxy_protocol and to haproxy's accept-proxy. Each peer's own log, or kelvane's,
must show the client's own address and port, and the bytes come back intact."""

import hashlib
import os
import socket
import time

import pytest

from conftest import (Backend, Command, connect_when_listening, free_port, recv_all,
                      wait_listening, write_config)
from test_scale_out import HAPROXY, NGINX, STREAM_MODULE

DEADLINE = 10
CLIENT_ADDRESS = "127.0.0.4"


def echo_to_end(conn):
    while data := conn.recv(65536):
        conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)


def round_trip(port):
    """An echoed 256 KiB from CLIENT_ADDRESS; returns the client's "ip:port"."""
    payload = os.urandom(256 << 10)
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE,
                                  source_address=(CLIENT_ADDRESS, 0)) as s:
        client = "%s:%d" % s.getsockname()
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        assert hashlib.sha256(recv_all(s)).digest() == hashlib.sha256(payload).digest()
    return client


def wait_in_file(path, needle, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and needle in path.read_text():
            return True
        time.sleep(0.05)
    return False


@pytest.fixture
def echo():
    b = Backend(echo_to_end)
    yield b
    b.close()


def start_kelvane(start, tmp_path, listen, connect):
    config = write_config(tmp_path / "kelvane.json", [{"listen": listen, "connect": connect}],
                          top={"log-connections": True})
    p = start(["--foreground", "--mono", "--config", config])
    assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
    return p


@pytest.mark.skipif(HAPROXY is None, reason="haproxy is not installed (apt-get install haproxy)")
@pytest.mark.parametrize("sends, accepts", [("send-proxy", "v1"), ("send-proxy-v2", "v2"),
                                            ("send-proxy", "any"), ("send-proxy-v2", "any")])
def test_haproxy_sends_and_kelvane_reads(start, tmp_path, echo, sends, accepts):
    kelvane_port, front = free_port(), free_port()
    p = start_kelvane(start, tmp_path,
                      {"address": "127.0.0.1", "port": kelvane_port, "proxy-protocol": accepts},
                      {"address": "127.0.0.1", "port": echo.port, "timeout": 5})
    (tmp_path / "haproxy.cfg").write_text(f"""defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s
listen front
    bind 127.0.0.1:{front}
    server k 127.0.0.1:{kelvane_port} {sends}
""")
    haproxy = Command([HAPROXY, "-db", "-f", str(tmp_path / "haproxy.cfg")])
    try:
        wait_listening(front)
        client = round_trip(front)
        assert p.wait_for(f" client={client} outcome=closed ".encode()), p.stderr
    finally:
        haproxy.kill()


@pytest.mark.skipif(NGINX is None or not os.path.exists(STREAM_MODULE),
                    reason="nginx with its stream module is not installed "
                           "(apt-get install nginx libnginx-mod-stream)")
@pytest.mark.parametrize("version", ["v1", "v2"])
def test_kelvane_sends_and_nginx_reads(start, tmp_path, echo, version):
    nginx_port, kelvane_port = free_port(), free_port()
    (tmp_path / "nginx.conf").write_text(f"""load_module {STREAM_MODULE};
daemon off;
master_process off;
pid {tmp_path}/nginx.pid;
error_log {tmp_path}/error.log warn;
events {{ worker_connections 64; }}
stream {{
    log_format proxied '$proxy_protocol_addr:$proxy_protocol_port';
    access_log {tmp_path}/stream.log proxied;
    server {{
        listen 127.0.0.1:{nginx_port} proxy_protocol;
        proxy_pass 127.0.0.1:{echo.port};
        proxy_half_close on;
    }}
}}
""")
    nginx = Command([NGINX, "-p", str(tmp_path), "-c", str(tmp_path / "nginx.conf"),
                     "-e", str(tmp_path / "error.log")])
    try:
        start_kelvane(start, tmp_path, {"address": "127.0.0.1", "port": kelvane_port},
                      {"address": "127.0.0.1", "port": nginx_port, "timeout": 5,
                       "proxy-protocol": version})
        wait_listening(nginx_port)
        connect_when_listening(kelvane_port).close()
        client = round_trip(kelvane_port)
        assert wait_in_file(tmp_path / "stream.log", client + "\n"), \
            (tmp_path / "stream.log").read_text()
    finally:
        nginx.kill()


@pytest.mark.skipif(HAPROXY is None, reason="haproxy is not installed (apt-get install haproxy)")
@pytest.mark.parametrize("version", ["v1", "v2"])
def test_kelvane_sends_and_haproxy_reads(start, tmp_path, echo, version):
    haproxy_port, kelvane_port = free_port(), free_port()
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
    bind 127.0.0.1:{haproxy_port} accept-proxy
    server echo 127.0.0.1:{echo.port}
""")
    haproxy = Command([HAPROXY, "-db", "-f", str(tmp_path / "haproxy.cfg")])
    try:
        wait_listening(haproxy_port)
        start_kelvane(start, tmp_path, {"address": "127.0.0.1", "port": kelvane_port},
                      {"address": "127.0.0.1", "port": haproxy_port, "timeout": 5,
                       "proxy-protocol": version})
        connect_when_listening(kelvane_port).close()
        client = round_trip(kelvane_port)
        assert haproxy.wait_for(f"client {client}\n".encode()), haproxy.stderr
    finally:
        haproxy.kill()
