"""Reload by takeover: the new daemon takes the listening sockets over the
control socket, so that no client is refused or reset, open connections end
on the old daemon, and new ones meet the new configuration at once."""

import hashlib
import json
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import (KELVANE, Process, echo_handler, free_port, plain_tunnel, reachable_directory,
                      wait_listening)
from control_support import (KELVANECTL, ctl, daemon_pid, request, site,  # noqa: F401 (site)
                             wait_gone)
from tls_certs import key_pair, tls_certs  # noqa: F401 (fixture)


def tls_tunnel(port, backend_port, cert):
    t = plain_tunnel(port, backend_port)
    t["listen"]["certs"] = [key_pair(cert)]
    return t


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def served_certificate(port, ctx=None):
    """The DER certificate a new TLS connection to the port is served."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with (ctx or client_context()).wrap_socket(raw) as s:
            return s.getpeercert(binary_form=True)


@pytest.fixture
def echo(backend):
    return backend(echo_handler)


class Churn:
    """Threads that open TLS connections one after another (handshake, one
    echo, close) and count what fails and how."""

    def __init__(self, port, threads=8):
        self.port = port
        self.ok = 0
        self.refused = 0
        self.reset = 0
        self.other = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._ctx = client_context()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]

    def __enter__(self):
        self.started = time.monotonic()
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=20)
        self.seconds = time.monotonic() - self.started

    def _run(self):
        while not self._stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
                    with self._ctx.wrap_socket(raw) as s:
                        s.sendall(b"ping")
                        got = b""
                        while len(got) < 4:
                            chunk = s.recv(4 - len(got))
                            if not chunk:
                                raise ConnectionResetError("closed before the echo")
                            got += chunk
                        assert got == b"ping"
                kind = "ok"
            except ConnectionRefusedError:
                kind = "refused"
            except (ConnectionResetError, BrokenPipeError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
                kind = "reset"
            except Exception as e:  # noqa: BLE001 (counted and shown)
                kind = repr(e)
            with self._lock:
                if kind in ("ok", "refused", "reset"):
                    setattr(self, kind, getattr(self, kind) + 1)
                else:
                    self.other.append(kind)


class LongTransfer(threading.Thread):
    """A TLS connection that echoes `chunks` random chunks, one every `pace`
    seconds, and checks what comes back by SHA-256."""

    def __init__(self, port, chunks=40, size=32768, pace=0.1):
        super().__init__(daemon=True)
        self.port, self.chunks, self.size, self.pace = port, chunks, size, pace
        self.sent = hashlib.sha256()
        self.got = hashlib.sha256()
        self.error = None
        self.done = False

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as raw:
                with client_context().wrap_socket(raw) as s:
                    for _ in range(self.chunks):
                        data = os.urandom(self.size)
                        self.sent.update(data)
                        s.sendall(data)
                        left = self.size
                        while left:
                            chunk = s.recv(left)
                            if not chunk:
                                raise ConnectionResetError("closed in the middle")
                            self.got.update(chunk)
                            left -= len(chunk)
                        time.sleep(self.pace)
            self.done = True
        except Exception as e:  # noqa: BLE001 (checked by the test)
            self.error = e


def test_reload_keeps_open_connections_on_the_old_daemon_and_serves_new_ones_anew(
        site, echo, tls_certs):
    port = free_port()
    site.write([tls_tunnel(port, echo.port, tls_certs.server)])
    first = site.start([port])
    old = daemon_pid(site.socket)
    assert served_certificate(port) == tls_certs.server.der
    transfer = LongTransfer(port, chunks=20, pace=0.1)
    transfer.start()
    time.sleep(0.3)

    site.write([tls_tunnel(port, echo.port, tls_certs.second)])
    p = site.reload()
    assert p.returncode == 0, p.stderr
    new = daemon_pid(site.socket)
    assert new != old
    assert f"SUCCESS: Reloaded: daemon {new} took over from daemon {old}.\n" in p.stderr
    assert served_certificate(port) == tls_certs.second.der
    assert first.running()  # draining, with the transfer still open
    transfer.join(timeout=30)
    assert transfer.done, transfer.error
    assert transfer.sent.hexdigest() == transfer.got.hexdigest()
    assert first.wait_exit(timeout=10) == 0
    assert b"SUCCESS: Draining 1 open connections" in first.stderr
    assert served_certificate(port) == tls_certs.second.der


def test_ten_reloads_under_churn_refuse_and_reset_nothing(site, echo, tls_certs):
    port = free_port()
    certs = [tls_certs.server, tls_certs.second]
    site.write([tls_tunnel(port, echo.port, certs[0])])
    first = site.start([port])
    transfers = [LongTransfer(port, chunks=30, size=16384, pace=0.2) for _ in range(20)]
    for t in transfers:
        t.start()
    time.sleep(0.5)
    delays = []
    with Churn(port) as churn:
        time.sleep(0.5)
        for i in range(1, 11):
            cert = certs[i % 2]
            site.write([tls_tunnel(port, echo.port, cert)])
            p = site.reload()
            assert p.returncode == 0, p.stderr
            reloaded = time.monotonic()
            while served_certificate(port) != cert.der:
                assert time.monotonic() - reloaded < 1, f"old certificate after reload {i}"
            delays.append(time.monotonic() - reloaded)
            time.sleep(0.2)
    print(f"churn: {churn.ok} connections in {churn.seconds:.1f} s "
          f"({churn.ok / churn.seconds:.0f}/s); new certificate after {max(delays):.3f} s at most")
    assert (churn.refused, churn.reset, churn.other) == (0, 0, [])
    assert churn.ok > 0
    for t in transfers:
        t.join(timeout=30)
        assert t.done, t.error
        assert t.sent.hexdigest() == t.got.hexdigest()
    # The first daemon held the long transfers to their end, then ended.
    assert first.wait_exit(timeout=10) == 0


@pytest.mark.parametrize("breakage", ["broken key", "port taken by another process"])
def test_a_failing_reload_leaves_the_old_daemon_serving_untouched(site, echo, tls_certs,
                                                                  tmp_path, breakage):
    port = free_port()
    site.write([tls_tunnel(port, echo.port, tls_certs.server)])
    first = site.start([port])
    old = daemon_pid(site.socket)
    busy = None
    if breakage == "broken key":
        bad = tmp_path / "bad.key"
        bad.write_text("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        broken = tls_tunnel(port, echo.port, tls_certs.second)
        broken["listen"]["certs"] = [{"cert": tls_certs.second.chain, "key": str(bad)}]
        site.write([broken])
        expected, code = "ABORTED: Failed read certiticate or private key files.", 2
    else:
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        taken = busy.getsockname()[1]
        site.write([tls_tunnel(port, echo.port, tls_certs.second),
                    plain_tunnel(taken, echo.port)])
        expected, code = ("ABORTED: Reload failed; daemon %d goes on.\n"
                          "         Error: 1 of 2 tunnels of the new daemon did not start."
                          % old), 1
    p = site.reload()
    assert p.returncode == code, p.stderr
    assert expected in p.stderr
    assert daemon_pid(site.socket) == old
    assert first.running()
    assert served_certificate(port) == tls_certs.server.der
    if busy:
        assert b"WARNING: Takeover by process" in first.stderr
        busy.close()
    # A good configuration afterwards still reloads.
    site.write([tls_tunnel(port, echo.port, tls_certs.second)])
    assert site.reload().returncode == 0
    assert served_certificate(port) == tls_certs.second.der


def take_over_by_hand(path):
    """Asks for the takeover as kelvanectl would and reads the hand-over to
    its end: the lines and how many descriptors came with them."""
    taker = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    taker.settimeout(5)
    taker.connect(path)
    taker.sendall(b"takeover\n")
    received, fds = b"", []
    while not received.endswith(b"end\n") and not received.startswith(b"error: "):
        data, passed, _, _ = socket.recv_fds(taker, 4096, 4)
        assert data, received
        received += data
        fds += passed
    for fd in fds:
        os.close(fd)
    return taker, received.decode(), len(fds)


def test_a_second_reload_while_one_is_under_way_is_refused(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    site.start([port])
    old = daemon_pid(site.socket)
    taker, received, _ = take_over_by_hand(site.socket)
    with taker:
        assert received.startswith(f"pid {old}\n")
        p = site.reload()
        assert p.returncode == 1
        assert f"ABORTED: The daemon on {site.socket} refused." in p.stderr
        assert "Error: a reload is under way." in p.stderr
    assert daemon_pid(site.socket) == old
    # Once the first has gone, a reload goes through.
    assert site.reload().returncode == 0
    assert daemon_pid(site.socket) != old


@pytest.mark.parametrize("ending,reason", [
    (b"abort changed my mind\n", b"changed my mind"),
    (b"", b"kelvanectl ended before the commit"),
    (b"commit?\n", b"kelvanectl sent something else than a commit"),
], ids=["abort", "hang up", "garbage"])
def test_a_takeover_that_is_not_committed_leaves_the_old_daemon_serving(site, echo, ending,
                                                                        reason):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    first = site.start([port])
    old = daemon_pid(site.socket)
    taker, received, fds = take_over_by_hand(site.socket)
    lines = received.splitlines()
    assert lines[0] == f"pid {old}" and lines[-1] == "end"
    # Standard output and error, the listener and the control socket.
    assert {"output", "errors", "mono 1", f"listener 127.0.0.1:{port}", "control"} <= set(lines)
    assert fds == 4
    # A second daemon does not take a served socket, nor may a drain close the
    # listeners that are being handed over.
    second = Process(["--foreground", "--mono", "--config", site.config])
    assert second.wait_exit(timeout=15) == 4
    assert (f"ABORTED: Failed to open the control socket {site.socket}.\n"
            "         Error: a daemon serves it; kelvanectl reload replaces a running daemon.\n"
            ).encode() in second.stderr
    assert request(site.socket, b"drain\n") == "error: a reload is under way\n"
    taker.sendall(ending)
    taker.close()
    assert first.wait_for(b"WARNING: Takeover by process ")
    assert first.wait_for(b" failed: " + reason + b".\n")
    wait_listening(port)
    assert daemon_pid(site.socket) == old


def test_an_old_daemon_that_does_not_answer_fails_the_reload_and_keeps_serving(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    first = site.start([port])
    old = daemon_pid(site.socket)
    os.kill(old, signal.SIGSTOP)
    try:
        started = time.monotonic()
        p = ctl(["reload", "--config", site.config])
        assert p.returncode == 1
        assert 4 < time.monotonic() - started < 15
        assert (f"ABORTED: Reload failed: the daemon on {site.socket} did not hand over.\n"
                "         Error: no answer within 5 seconds; it keeps serving.\n") in p.stderr
    finally:
        os.kill(old, signal.SIGCONT)
    assert daemon_pid(site.socket) == old
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.sendall(b"still")
        assert c.recv(5) == b"still"
    assert first.running()


def test_tunnels_dropped_by_the_new_configuration_close_and_new_ones_open(site, echo):
    kept, dropped, added = free_port(), free_port(), free_port()
    site.write([plain_tunnel(kept, echo.port), plain_tunnel(dropped, echo.port)])
    first = site.start([kept, dropped])
    site.write([plain_tunnel(kept, echo.port), plain_tunnel(added, echo.port)])
    p = site.reload()
    assert p.returncode == 0, p.stderr
    assert first.wait_exit(timeout=10) == 0  # nothing open: it ends at once
    wait_listening(kept)
    wait_listening(added)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", dropped), timeout=2)
    lines = request(site.socket, b"status\n").splitlines()
    assert [line.split("\t")[2] for line in lines if line.startswith("tunnel")] == \
        [f"127.0.0.1:{kept}", f"127.0.0.1:{added}"] or \
        sorted(line.split("\t")[2] for line in lines if line.startswith("tunnel")) == \
        sorted([f"127.0.0.1:{kept}", f"127.0.0.1:{added}"])


def test_clients_resume_their_tls_sessions_across_a_reload(site, echo, tls_certs):
    port = free_port()
    site.write([tls_tunnel(port, echo.port, tls_certs.server)])
    site.start([port])
    ctx = client_context()

    def connect(session=None):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with ctx.wrap_socket(raw, session=session) as s:
                s.sendall(b"ping")
                assert s.recv(4) == b"ping"  # the ticket has come by now
                return s.session, s.session_reused

    session, reused = connect()
    assert not reused
    assert connect(session)[1]  # resumes on the same daemon
    old = daemon_pid(site.socket)
    p = site.reload()
    assert p.returncode == 0, p.stderr
    assert daemon_pid(site.socket) != old
    assert connect(session)[1]


@pytest.mark.skipif(os.geteuid() != 0, reason="a daemon under another user needs root to start")
def test_root_reloads_a_daemon_that_runs_as_nobody(echo, tls_certs):
    root = reachable_directory()
    pids = []
    try:
        # Both programs where nobody can run them, side by side as installed.
        for program in (KELVANE, KELVANECTL):
            target = os.path.join(root, os.path.basename(program))
            shutil.copy2(program, target)
            os.chmod(target, 0o755)
        run_dir = os.path.join(root, "run")
        os.mkdir(run_dir, 0o755)
        nobody = pwd.getpwnam("nobody")
        os.chown(run_dir, nobody.pw_uid, nobody.pw_gid)
        sock = os.path.join(run_dir, "control.sock")
        config = os.path.join(root, "kelvane.json")
        port = free_port()

        def write(cert):
            with open(config, "w") as f:
                json.dump({"user": "nobody", "group": "nogroup", "control": sock,
                           "tunnels": [tls_tunnel(port, echo.port, cert)]}, f)

        write(tls_certs.server)
        start = subprocess.run([os.path.join(root, "kelvane"), "--mono", "--config", config],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=20)
        assert start.returncode == 0
        wait_listening(port)
        deadline = time.monotonic() + 10
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.02)
        old = daemon_pid(sock)
        pids.append(old)
        assert os.stat(f"/proc/{old}").st_uid == nobody.pw_uid
        write(tls_certs.second)
        with open(os.path.join(root, "reload.err"), "w+") as err:
            p = subprocess.run([os.path.join(root, "kelvanectl"), "--mono", "reload", "--config",
                                config], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=err, timeout=60)
            err.seek(0)
            assert p.returncode == 0, err.read()
        new = daemon_pid(sock)
        pids.append(new)
        assert new != old and os.stat(f"/proc/{new}").st_uid == nobody.pw_uid
        assert served_certificate(port) == tls_certs.second.der
        assert wait_gone(old)
        assert ctl(["stop", "--socket", sock]).returncode == 0
        assert wait_gone(new)
    finally:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(root, ignore_errors=True)


def unix_echo(path, payload):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    return got


def test_a_unix_listener_is_handed_over_with_its_file_and_removed_only_at_the_last_stop(
        site, echo):
    path = str(site.dir / "front.sock")
    tunnel = {"listen": {"address": "unix:" + path},
              "connect": {"address": "127.0.0.1", "port": echo.port, "timeout": 5}}
    site.write([tunnel])
    first = site.start()
    inode = os.lstat(path).st_ino
    assert unix_echo(path, b"before\n") == b"before\n"
    p = site.reload()
    assert p.returncode == 0, p.stderr
    assert first.wait_exit(timeout=10) == 0
    # The old daemon's end leaves the socket file to the daemon that took it.
    assert os.lstat(path).st_ino == inode
    assert unix_echo(path, b"after\n") == b"after\n"
    assert ctl(["stop", "--config", site.config]).returncode == 0
    deadline = time.monotonic() + 10
    while os.path.lexists(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not os.path.lexists(path)
