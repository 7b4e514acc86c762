"""Addresses written "unix:/path": a connect side dials a Unix stream socket, with
a checksummed transfer through plain and TLS listen sides, and a missing socket
is a failed dial that names the path."""

import hashlib
import os
import socket
import ssl
import threading

import pytest

from conftest import MemoryBioTls, free_port, read_to_end, recv_all
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

DEADLINE = 10


class UnixDigestBackend:
    """A Unix socket server that answers each connection with the length and
    SHA-256 of what it read up to the end of stream."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        with conn:
            conn.settimeout(DEADLINE)
            try:
                total, digest = read_to_end(conn)
                conn.sendall(f"{total} {digest}".encode())
            except OSError:
                pass

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self.sock.close()


@pytest.fixture
def unix_backend(tmp_path):
    made = []

    def _make(name="backend.sock"):
        made.append(UnixDigestBackend(str(tmp_path / name)))
        return made[-1]

    yield _make
    for b in made:
        b.close()


def expected(payload):
    return f"{len(payload)} {hashlib.sha256(payload).hexdigest()}"


@pytest.mark.parametrize("listen_tls", [False, True])
def test_connect_side_relays_to_a_unix_socket_intact(tunnel, unix_backend, tls_certs,
                                                     listen_tls):
    b = unix_backend()
    port = free_port()
    listen = {"address": "127.0.0.1", "port": port}
    if listen_tls:
        listen["certs"] = [key_pair(tls_certs.server)]
    tunnel([{"listen": listen, "connect": {"address": f"unix:{b.path}", "timeout": 5}}],
           wait_ports=[port])
    payload = os.urandom(1 << 20)
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as raw:
        if not listen_tls:
            raw.sendall(payload)
            raw.shutdown(socket.SHUT_WR)
            assert recv_all(raw).decode() == expected(payload)
            return
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(tls_certs.root.cert)
        tls = MemoryBioTls(raw, ctx)
        for at in range(0, len(payload), 16384):
            tls.tls.write(payload[at:at + 16384])
            tls.flush()
        tls.send_close_notify()
        assert tls.read_to_clean_end().decode() == expected(payload)


def test_a_missing_unix_socket_is_a_failed_dial_naming_it(tunnel, tmp_path):
    port = free_port()
    path = str(tmp_path / "nobody-here.sock")
    p = tunnel([{"listen": {"address": "127.0.0.1", "port": port},
                 "connect": {"address": f"unix:{path}", "timeout": 5}}],
               top={"log-connections": True}, wait_ports=[port])
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        assert recv_all(s) == b""
    line = f"<127.0.0.1:{port} -> unix:{path}> ".encode()
    assert p.wait_for(b" outcome=dial-failed "), p.stderr
    assert line in p.stderr
    assert f'reason="dial unix {path}: connect: No such file or directory"'.encode() in p.stderr
