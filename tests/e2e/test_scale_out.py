"""Three kelvane instances behind haproxy in TCP mode (send-proxy-v2, health
checks), each sending PROXY v1 on to an nginx stream server whose log shows the
original client. One instance ends mid-run: haproxy's check marks it down, new
connections go to the others, and the connections open on the others finish with
every byte intact (SHA-256 both ways). The set-up is the one docs/scale-out.md
describes."""

import hashlib
import os
import shutil
import socket
import threading
import time

import pytest

from conftest import Backend, Command, connect_when_listening, free_port, wait_listening, write_config

HAPROXY = shutil.which("haproxy")
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                  else None)
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
INSTANCES = 3
CLIENT_ADDRESS = "127.0.0.3"  # neither haproxy's nor kelvane's own source
DEADLINE = 15

pytestmark = [
    pytest.mark.skipif(HAPROXY is None, reason="haproxy is not installed (apt-get install haproxy)"),
    pytest.mark.skipif(NGINX is None or not os.path.exists(STREAM_MODULE),
                       reason="nginx with its stream module is not installed "
                              "(apt-get install nginx libnginx-mod-stream)"),
]


class GreetingEcho(Backend):
    """The backend of instance `index`: says which instance a connection came
    through in its first line, then echoes every byte."""

    def __init__(self, index):
        self.greeting = f"via {index}\n".encode()
        super().__init__(self._echo)

    def _echo(self, conn):
        conn.settimeout(DEADLINE)
        conn.sendall(self.greeting)
        while data := conn.recv(65536):
            conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)


NGINX_CONF = """load_module {module};
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
events {{ worker_connections 256; }}
stream {{
    log_format proxied '$proxy_protocol_addr:$proxy_protocol_port via $server_port';
    access_log {dir}/nginx-stream.log proxied;
{servers}
}}
"""
NGINX_SERVER = """    server {{
        listen 127.0.0.1:{listen} proxy_protocol;
        proxy_pass 127.0.0.1:{backend};
        proxy_half_close on;
    }}"""

HAPROXY_CONF = """global
    log stderr format raw local0 info
defaults
    mode tcp
    log global
    option log-health-checks
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout check 2s
frontend kelvanes
    bind 127.0.0.1:{front}
    default_backend kelvanes
backend kelvanes
    balance roundrobin
{servers}
"""
HAPROXY_SERVER = ("    server k{index} 127.0.0.1:{port} send-proxy-v2 "
                  "check check-send-proxy inter 200ms fall 2 rise 2")


def kelvane_tunnel(port, nginx_port):
    return {"listen": {"address": "127.0.0.1", "port": port, "proxy-protocol": "v2"},
            "connect": {"address": "127.0.0.1", "port": nginx_port, "timeout": 5,
                        "proxy-protocol": "v1"}}


@pytest.fixture
def farm(start, tmp_path):
    """haproxy in front of INSTANCES kelvanes in front of nginx and the echoes."""
    echoes = [GreetingEcho(i) for i in range(INSTANCES)]
    commands = []
    try:
        nginx_ports = [free_port() for _ in range(INSTANCES)]
        servers = "\n".join(NGINX_SERVER.format(listen=p, backend=e.port)
                            for p, e in zip(nginx_ports, echoes))
        (tmp_path / "nginx.conf").write_text(NGINX_CONF.format(
            module=STREAM_MODULE, dir=tmp_path, servers=servers))
        nginx = Command([NGINX, "-p", str(tmp_path), "-c", str(tmp_path / "nginx.conf"),
                         "-e", str(tmp_path / "nginx-error.log")])
        commands.append(nginx)

        kelvane_ports = [free_port() for _ in range(INSTANCES)]
        kelvanes = []
        for i, (port, nginx_port) in enumerate(zip(kelvane_ports, nginx_ports)):
            config = write_config(tmp_path / f"kelvane-{i}.json",
                                  [kelvane_tunnel(port, nginx_port)],
                                  top={"log-connections": True})
            p = start(["--foreground", "--mono", "--config", config])
            assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
            kelvanes.append(p)
        for port in nginx_ports:
            wait_listening(port)
        # Listening before haproxy's first check, which would mark one not yet
        # open as down; a LOCAL header is what that check sends too.
        for port in kelvane_ports:
            with connect_when_listening(port) as s:
                s.sendall(b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00")

        front = free_port()
        (tmp_path / "haproxy.cfg").write_text(HAPROXY_CONF.format(
            front=front, servers="\n".join(HAPROXY_SERVER.format(index=i, port=p)
                                           for i, p in enumerate(kelvane_ports))))
        haproxy = Command([HAPROXY, "-db", "-f", str(tmp_path / "haproxy.cfg")])
        commands.append(haproxy)
        wait_listening(front)
        yield {"front": front, "kelvanes": kelvanes, "haproxy": haproxy,
               "nginx_log": tmp_path / "nginx-stream.log", "nginx_ports": nginx_ports}
    finally:
        for c in commands:
            c.kill()
        for e in echoes:
            e.close()


class Transfer:
    """A client through haproxy: reads the greeting, then sends `size` random
    bytes in pieces and reads their echo on a thread of its own."""

    def __init__(self, front, size=2 << 20):
        self.sock = socket.create_connection(("127.0.0.1", front), timeout=DEADLINE,
                                             source_address=(CLIENT_ADDRESS, 0))
        self.address = self.sock.getsockname()
        line = b""
        while not line.endswith(b"\n"):
            byte = self.sock.recv(1)
            assert byte, "closed before the greeting"
            line += byte
        self.via = int(line.split()[1])
        self.payload = os.urandom(size)
        self.sent = 0
        self.echoed = hashlib.sha256()
        self.echoed_bytes = 0
        self.error = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        try:
            while data := self.sock.recv(65536):
                self.echoed.update(data)
                self.echoed_bytes += len(data)
        except OSError as e:
            self.error = e

    def send_part(self, until):
        self.sock.sendall(self.payload[self.sent:until])
        self.sent = until

    def finish(self):
        """Sends the rest and half-closes; True when the whole echo came back intact."""
        try:
            self.send_part(len(self.payload))
            self.sock.shutdown(socket.SHUT_WR)
        except OSError as e:
            self.error = e
        self._reader.join(timeout=DEADLINE)
        self.sock.close()
        return (self.error is None and self.echoed_bytes == len(self.payload)
                and self.echoed.hexdigest() == hashlib.sha256(self.payload).hexdigest())


def test_an_instance_ending_mid_run_leaves_the_others_connections_intact(farm):
    front, kelvanes, haproxy = farm["front"], farm["kelvanes"], farm["haproxy"]
    # Round robin: two connections or more on each instance. haproxy's turn
    # now and then passes one over, so the count is not exact.
    transfers = []
    while len(transfers) < 4 * INSTANCES and any(
            [t.via for t in transfers].count(i) < 2 for i in range(INSTANCES)):
        transfers.append(Transfer(front))
    vias = [t.via for t in transfers]
    assert all(vias.count(i) >= 2 for i in range(INSTANCES)), (vias, haproxy.stderr)
    for t in transfers:
        t.send_part(len(t.payload) // 2)

    ended = 0
    stopped_at = time.monotonic()
    assert kelvanes[ended].stop() == 0
    down = f"Server kelvanes/k{ended} is DOWN".encode()
    # How soon is haproxy's own check (200 ms apart, two misses); the bound is a hang guard.
    assert haproxy.wait_for(down, timeout=DEADLINE), haproxy.stderr
    marked_down_after = time.monotonic() - stopped_at

    later = [Transfer(front, size=256 << 10) for _ in range(2 * INSTANCES)]
    assert {t.via for t in later} == set(range(INSTANCES)) - {ended}
    assert [t.finish() for t in later] == [True] * len(later)

    survivors = [t for t in transfers if t.via != ended]
    assert [t.finish() for t in survivors] == [True] * len(survivors)
    for t in transfers:
        if t.via == ended:
            assert not t.finish()  # its instance is gone: the stream cannot be whole

    # nginx saw each client's own address through haproxy and kelvane.
    expected = {f"{CLIENT_ADDRESS}:{t.address[1]}" for t in survivors + later}
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        logged = farm["nginx_log"].read_text() if farm["nginx_log"].exists() else ""
        if expected <= {line.split()[0] for line in logged.splitlines()}:
            break
        time.sleep(0.1)
    assert expected <= {line.split()[0] for line in logged.splitlines()}, logged
    # And so did each remaining kelvane's connection log.
    for t in survivors:
        assert kelvanes[t.via].wait_for(
            f" client={CLIENT_ADDRESS}:{t.address[1]} outcome=closed ".encode()), \
            kelvanes[t.via].stderr
    print(f"haproxy marked the ended instance down {marked_down_after:.3f} s after it ended")
