"""A TLS side that renegotiates or updates its keys in the middle of a transfer,
while both directions carry bulk data and the readers are slow: every byte must
arrive, in order, and the relay must not stall or reset. The TLS ends are the
kelvane_tls_peer tool; the plain ends are Python sockets."""

import hashlib
import json
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import connect_when_listening, free_port
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

TLS_PEER = os.environ.get("KELVANE_TLS_PEER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tests", "kelvane_tls_peer")
MIB = 1024 * 1024


class TlsPeer:
    """The TLS peer tool, listening (it prints its port first) or connecting;
    result() is its closing JSON line."""

    def __init__(self, mode, port, *options, cert=None):
        argv = [TLS_PEER, mode, str(port), *map(str, options)]
        if cert:
            argv += ["--cert", cert.chain, "--key", cert.key]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if mode == "listen":
            line = self.proc.stdout.readline()
            assert line.startswith(b"port "), self.proc.stderr.read()
            self.port = int(line.split()[1])

    def result(self, timeout=90):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError(f"the TLS peer did not finish: {err.decode()}")
        assert self.proc.returncode == 0, err.decode()
        return json.loads(out.decode().strip().splitlines()[-1])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class PlainPeer:
    """A plain end that sends `send` random bytes while it reads `expect` bytes,
    at most `rate` bytes a second (None: as fast as they come)."""

    def __init__(self, sock, send, expect, rate=None):
        self.sock = sock
        self.send, self.expect, self.rate = send, expect, rate
        self.sent_digest = hashlib.sha256()
        self.received_digest = hashlib.sha256()
        self.received = 0
        self.errors = []
        self.threads = [threading.Thread(target=self._guard, args=(f,), daemon=True)
                        for f in (self._write, self._read)]
        for t in self.threads:
            t.start()

    def _guard(self, f):
        try:
            f()
        except OSError as e:
            self.errors.append(e)

    def _write(self):
        left = self.send
        while left:
            chunk = os.urandom(min(left, 256 * 1024))
            self.sock.sendall(chunk)
            self.sent_digest.update(chunk)
            left -= len(chunk)

    def _read(self):
        started = time.monotonic()
        while self.received < self.expect:
            if self.rate:
                due = started + self.received / self.rate
                if due > time.monotonic():
                    time.sleep(min(due - time.monotonic(), 0.05))
                    continue
            data = self.sock.recv(min(65536, self.expect - self.received))
            if not data:
                raise ConnectionError(f"end of stream after {self.received} bytes")
            self.received_digest.update(data)
            self.received += len(data)

    def join(self, timeout=90):
        deadline = time.monotonic() + timeout
        for t in self.threads:
            t.join(max(0, deadline - time.monotonic()))
        assert not any(t.is_alive() for t in self.threads), \
            f"stalled with {self.received} of {self.expect} bytes read"
        assert not self.errors, self.errors


@pytest.fixture
def peers():
    made = []
    yield made
    for p in made:
        p.kill()


def tunnel_record(port, backend_port, tls_listen, tls_connect, certs):
    listen = {"address": "127.0.0.1", "port": port}
    if tls_listen:
        listen["certs"] = [key_pair(certs.server)]
    connect = {"address": "127.0.0.1", "port": backend_port, "timeout": 5}
    if tls_connect:
        connect.update({"tls": True, "server-verify": "skip"})
    return {"listen": listen, "connect": connect}


@pytest.mark.parametrize("size", [1 * MIB, 4 * MIB, 16 * MIB], ids=["1MiB", "4MiB", "16MiB"])
def test_backend_renegotiation_mid_upload_keeps_both_directions(tunnel, tls_certs, peers, size):
    # The backend asks for a new handshake after 256 KiB of the upload, while
    # megabytes are still in flight both ways.
    backend = TlsPeer("listen", 0, "--tls12", "--send", size, "--expect", size,
                      "--renegotiate-after", 256 * 1024, cert=tls_certs.server)
    peers.append(backend)
    port = free_port()
    # The backend serves one connection: the first to reach the port must be the test's.
    tunnel([tunnel_record(port, backend.port, False, True, tls_certs)])
    with connect_when_listening(port) as client:
        client.settimeout(60)
        plain = PlainPeer(client, size, size)
        plain.join()
        result = backend.result()
    assert result["version"] == "TLSv1.2"
    assert result["renegotiations"] >= 1
    assert (result["received"], result["received_sha256"]) == (size, plain.sent_digest.hexdigest())
    assert (plain.received, plain.received_digest.hexdigest()) == (size, result["sent_sha256"])


# Which sides of the tunnel speak TLS; each TLS end asks for a key update every
# 5 ms and every reader takes at most 32 MiB a second, so that writes towards
# each end stay pending in the relay while the requests arrive.
@pytest.mark.parametrize("tls_listen,tls_connect", [(False, True), (True, False), (True, True)],
                         ids=["connect-side", "listen-side", "both-sides"])
def test_key_updates_under_backpressure_lose_nothing(tunnel, tls_certs, peers,
                                                     tls_listen, tls_connect):
    size, rate = 64 * MIB, 32 * MIB
    paced = ["--send", size, "--expect", size, "--key-update-ms", 5, "--read-rate", rate]
    port = free_port()
    plain_backend = None
    if tls_connect:
        backend = TlsPeer("listen", 0, *paced, cert=tls_certs.server)
        peers.append(backend)
        backend_port = backend.port
    else:
        plain_backend = socket.socket()
        plain_backend.bind(("127.0.0.1", 0))
        plain_backend.listen(1)
        backend_port = plain_backend.getsockname()[1]
    tunnel([tunnel_record(port, backend_port, tls_listen, tls_connect, tls_certs)])
    ends = []  # (what it sent, what it received), as (bytes, digest) pairs
    # Each end serves one connection: the first to reach the port must be the test's.
    if tls_listen:
        client = TlsPeer("connect", port, *paced, "--seed", 2)
        peers.append(client)
    else:
        raw_client = connect_when_listening(port)
        raw_client.settimeout(60)
        client = PlainPeer(raw_client, size, size, rate)
    if not tls_connect:
        plain_backend.settimeout(10)
        conn, _ = plain_backend.accept()
        conn.settimeout(60)
        backend = PlainPeer(conn, size, size, rate)
    for end in (client, backend):
        if isinstance(end, TlsPeer):
            r = end.result()
            assert r["key_updates"] > 0
            ends.append(((r["sent"], r["sent_sha256"]), (r["received"], r["received_sha256"])))
        else:
            end.join()
            ends.append(((end.send, end.sent_digest.hexdigest()),
                         (end.received, end.received_digest.hexdigest())))
            end.sock.close()
    (client_sent, client_received), (backend_sent, backend_received) = ends
    assert backend_received == client_sent
    assert client_received == backend_sent
    if plain_backend:
        plain_backend.close()
