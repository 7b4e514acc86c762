"""The guards a listen or connect side may set on its connections, end to end:
the TLS handshake time-out (on by default), the idle time-out, the most
connections a tunnel holds, TCP keep-alive on either side, and the start check
of max-connections against the limit on open files. Real peers only: Python's
ssl module and plain sockets on loopback, a backend of the test's own that
counts what reaches it, strace for the order of the closes."""

import ctypes
import hashlib
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

from conftest import (KELVANE, Backend, Command, MemoryBioTls, connect_when_listening,
                      echo_handler, free_port, recv_all, write_config)
from proc_fds import open_sockets
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

DEADLINE = 20
LOG_ON = {"log-connections": True}


def plain_listen(port, **extra):
    return {"address": "127.0.0.1", "port": port, **extra}


def tls_listen(port, certs, **extra):
    return {"address": "127.0.0.1", "port": port, "certs": [key_pair(certs.server)], **extra}


def connect_to(backend_port, **extra):
    return {"address": "127.0.0.1", "port": backend_port, "timeout": 5, **extra}


def label(port, backend_port):
    return f"<127.0.0.1:{port} -> 127.0.0.1:{backend_port}>"


def client_context(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(certs.root.cert)
    return ctx


class CountingBackend:
    """A backend on one thread (a selector, no thread per connection), so that
    thousands of connections cost the test no threads: it counts the
    connections it took and those that ended, and answers each connection's
    end of stream with the length and SHA-256 digest of what it read."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.ended = 0
        self._stop = False
        self._sel = selectors.DefaultSelector()
        self._sel.register(self.sock, selectors.EVENT_READ, None)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def open(self):
        return self.accepted - self.ended

    def _serve(self):
        while not self._stop:
            for key, _ in self._sel.select(timeout=0.1):
                if key.data is None:
                    self._accept()
                else:
                    self._read(key.fileobj, key.data)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                return
            conn.setblocking(False)
            self.accepted += 1
            self._sel.register(conn, selectors.EVENT_READ, [hashlib.sha256(), 0])

    def _read(self, conn, state):
        try:
            data = conn.recv(262144)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            state[0].update(data)
            state[1] += len(data)
            return
        self._sel.unregister(conn)
        self.ended += 1
        try:
            conn.setblocking(True)
            conn.settimeout(5)
            conn.sendall(f"{state[1]} {state[0].hexdigest()}".encode())
        except OSError:
            pass  # the tunnel closed it for good: nothing to answer
        conn.close()

    def wait(self, condition, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.02)
        return condition()

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        for key in list(self._sel.get_map().values()):
            key.fileobj.close()
        self._sel.close()


@pytest.fixture
def counting_backend():
    made = []

    def _make():
        b = CountingBackend()
        made.append(b)
        return b

    yield _make
    for b in made:
        b.close()


def cpu_seconds(pid):
    """User and system time of the whole process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def raise_open_files(needed):
    """Raises this process's soft limit on open files to its hard limit, which
    the daemon (started from here) inherits; skips when that holds fewer."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        pytest.skip(f"needs {needed} open files, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return soft, hard


def wait_closed_by_peer(sock, timeout=DEADLINE):
    """Seconds until the peer ended `sock` (end of stream or reset)."""
    started = time.monotonic()
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    return time.monotonic() - started


def still_open_after(sock, seconds):
    """Whether the peer has left `sock` open for `seconds`."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) != b""
    except socket.timeout:
        return True
    except OSError:
        return False


# --- Handshake time-out ------------------------------------------------------------------------

HANDSHAKE_SETTINGS = [
    # (extra listen keys, cut within the first seconds)
    ({"handshake-timeout": 1}, True),
    ({"handshake-timeout": 0}, False),  # 0 switches it off
    ({}, False),  # absent: 60 s, far beyond this wait (the unit tests check the 60)
]


@pytest.mark.parametrize("extra,cut", HANDSHAKE_SETTINGS, ids=["1s", "off", "default"])
def test_handshake_timeout_cuts_a_silent_client_and_releases_its_backend(
        tunnel, tls_certs, counting_backend, extra, cut):
    b = counting_backend()
    port = free_port()
    p = tunnel([{"listen": tls_listen(port, tls_certs, **extra), "connect": connect_to(b.port)}],
               top=LOG_ON)
    client = connect_when_listening(port)
    # This side dials first: the backend connection is open during the handshake.
    assert b.wait(lambda: b.accepted == 1)
    if cut:
        took = wait_closed_by_peer(client)
        assert 0.9 <= took < 5, took
        assert b.wait(lambda: b.ended == 1)
        assert p.wait_for(b" outcome=handshake-timeout ")
    else:
        assert still_open_after(client, 2.5)
        assert b.open == 1
    client.close()


def test_handshake_timeout_of_a_side_that_authenticates_first_dials_nothing(
        tunnel, tls_certs, counting_backend):
    b = counting_backend()
    port = free_port()
    listen = tls_listen(port, tls_certs, **{"handshake-timeout": 1, "client-auth": "required",
                                            "ca": [tls_certs.intermediate.cert]})
    p = tunnel([{"listen": listen, "connect": connect_to(b.port)}], top=LOG_ON)
    opened = time.monotonic()
    clients = [connect_when_listening(port) for _ in range(5)]
    for c in clients:
        wait_closed_by_peer(c)
        c.close()
    assert 0.9 <= time.monotonic() - opened < 5
    assert p.wait_for(b" outcome=handshake-timeout ")
    assert b.accepted == 0


def strace_usable():
    tool = shutil.which("strace")
    return tool and subprocess.run([tool, "-f", "-o", os.devnull, "true"], capture_output=True,
                                   timeout=20).returncode == 0


def handshake_silent(port, _certs):
    """A TLS client that never says a word."""
    return connect_when_listening(port)


def idle_after_a_byte(port, _certs):
    """A plain client that moves one byte each way, then stays quiet."""
    s = connect_when_listening(port)
    s.sendall(b"x")
    s.settimeout(DEADLINE)
    assert s.recv(1) == b"x"
    return s


@pytest.mark.skipif(not strace_usable(), reason="strace is missing or ptrace is refused here")
@pytest.mark.parametrize("outcome,listen,client", [
    ("handshake-timeout", lambda p, c: tls_listen(p, c, **{"handshake-timeout": 1}),
     handshake_silent),
    ("idle-timeout", lambda p, c: plain_listen(p, **{"idle-timeout": 1}), idle_after_a_byte),
])
def test_timeouts_close_the_backend_then_the_client(tmp_path, tls_certs, outcome, listen,
                                                    client):
    backend = Backend(echo_handler)
    port = free_port()
    config = write_config(tmp_path / "kelvane.json",
                          [{"listen": listen(port, tls_certs), "connect": connect_to(backend.port)}],
                          top=LOG_ON)
    log = tmp_path / "strace.log"
    p = Command(["strace", "-f", "-qq", "-o", str(log), "-e",
                 "trace=accept,accept4,connect,close", KELVANE, "--foreground", "--mono",
                 "--config", config])
    try:
        assert p.wait_for(b"SUCCESS: Start successfully.\n", timeout=DEADLINE), p.stderr
        c = client(port, tls_certs)
        wait_closed_by_peer(c)
        c.close()
        assert p.wait_for(f" outcome={outcome} ".encode(), timeout=DEADLINE), p.stderr
    finally:
        # The daemon itself is stopped: strace, stopped, would leave it running.
        with open(f"/proc/{p.proc.pid}/task/{p.proc.pid}/children") as f:
            for child in f.read().split():
                os.kill(int(child), signal.SIGTERM)
        p.wait_exit(timeout=DEADLINE)
        backend.close()
    calls = log.read_text()
    accepted = re.search(r"^\d+ +accept4?\(\d+, .*\) = (\d+)$", calls, re.M)
    dialled = re.search(rf"^\d+ +connect\((\d+), \{{sa_family=AF_INET, sin_port=htons\("
                        rf"{backend.port}\).*$", calls, re.M)
    assert accepted and dialled, calls
    client_fd, backend_fd = accepted.group(1), dialled.group(1)
    after = calls[dialled.end():]
    closes = re.findall(r"^\d+ +close\((\d+)\) += 0$", after, re.M)
    assert client_fd in closes and backend_fd in closes, after
    assert closes.index(backend_fd) < closes.index(client_fd), after


def test_flood_of_silent_tls_clients_is_cut_while_a_transfer_goes_on(tunnel, tls_certs,
                                                                   counting_backend):
    silent = 2000
    # Each silent client holds a descriptor here and one at the backend here,
    # and two in the daemon (client and backend, dialled first on this side);
    # the daemon inherits this process's limit.
    soft, hard = raise_open_files(2 * silent + 200)
    try:
        b = counting_backend()
        port = free_port()
        timeout = 3
        p = tunnel([{"listen": tls_listen(port, tls_certs, **{"handshake-timeout": timeout}),
                     "connect": connect_to(b.port)}])
        first = connect_when_listening(port)
        assert b.wait(lambda: b.accepted == 1)
        # The listener alone, once the first client's two sockets are left out.
        idle = open_sockets(p.proc.pid) - 2
        opened = time.monotonic()
        clients = [first] + [socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
                             for _ in range(silent - 1)]
        assert b.wait(lambda: b.accepted >= silent), b.accepted
        # A TLS transfer through the same tunnel that is still sending when the
        # flood is cut, checked by its digest at the backend.
        sent = hashlib.sha256()
        total = 0
        raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        tls = MemoryBioTls(raw, client_context(tls_certs))
        first_cut = None
        while b.open > 1 or total < 8 * 1024 * 1024:
            assert time.monotonic() - opened < timeout + DEADLINE, (b.open, total)
            if first_cut is None and b.ended > 0:
                first_cut = time.monotonic()
            chunk = os.urandom(64 * 1024)
            tls.tls.write(chunk)
            tls.flush()
            sent.update(chunk)
            total += len(chunk)
            time.sleep(0.002)
        all_cut = time.monotonic()
        tls.send_close_notify()
        assert tls.read_to_clean_end() == f"{total} {sent.hexdigest()}".encode()
        raw.close()
        # Cut at the time-out, not before, and all within a few seconds of it.
        assert first_cut is not None and first_cut - opened >= timeout - 0.2, first_cut - opened
        assert all_cut - opened < timeout + 5, all_cut - opened
        # Every silent client was cut, within the time-out and a margin, and
        # every backend connection of theirs ended.
        for c in clients:
            c.settimeout(DEADLINE)
            try:
                assert c.recv(1) == b""
            except ConnectionResetError:
                pass
            c.close()
        assert time.monotonic() - opened < timeout + DEADLINE
        assert b.wait(lambda: b.ended == b.accepted == silent + 1), (b.accepted, b.ended)
        # The daemon holds no socket of theirs any more.
        deadline = time.monotonic() + DEADLINE
        while open_sockets(p.proc.pid) > idle and time.monotonic() < deadline:
            time.sleep(0.05)
        assert open_sockets(p.proc.pid) == idle
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# --- Idle time-out -----------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["plain", "tls"])
def test_idle_timeout_spares_a_busy_connection_and_cuts_a_quiet_one(tunnel, tls_certs,
                                                                    counting_backend, kind):
    b = Backend(echo_handler)
    port = free_port()
    listen = (plain_listen(port, **{"idle-timeout": 1}) if kind == "plain" else
              tls_listen(port, tls_certs, **{"idle-timeout": 1}))
    p = tunnel([{"listen": listen, "connect": connect_to(b.port)}], top=LOG_ON)
    raw = connect_when_listening(port)
    s = client_context(tls_certs).wrap_socket(raw, server_hostname="localhost") \
        if kind == "tls" else raw
    try:
        # A byte each way every 0.4 s for three times the time-out: never cut.
        busy_until = time.monotonic() + 3
        rounds = 0
        while time.monotonic() < busy_until:
            s.sendall(b"y")
            s.settimeout(DEADLINE)
            assert s.recv(1) == b"y", f"cut after {rounds} rounds"
            last_byte = time.monotonic()
            rounds += 1
            time.sleep(0.4)
        # Then quiet: cut after about the time-out, backend and client both.
        wait_closed_by_peer(s)
        took = time.monotonic() - last_byte
        assert 0.9 <= took < 4, took
        assert p.wait_for(b" outcome=idle-timeout ")
        deadline = time.monotonic() + DEADLINE
        while b.accepted != 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert b.accepted == 1
        line = next(l for l in p.stderr.decode().splitlines() if "outcome=idle-timeout" in l)
        assert f" up={rounds} down={rounds} " in line, line
    finally:
        s.close()
        b.close()


# --- Most connections --------------------------------------------------------------------------

TURNED_AWAY = re.compile(rb"WARNING: Turned away (\d+) client\(s\) of tunnel (<\S* -> \S*>), which "
                         rb"holds its max-connections of (\d+)\.\n")


def test_max_connections_turns_away_beyond_the_limit_without_spinning(tunnel, counting_backend):
    b = counting_backend()
    port = free_port()
    limit = 3
    p = tunnel([{"listen": plain_listen(port, **{"max-connections": limit}),
                 "connect": connect_to(b.port)}], top=LOG_ON)
    held = [connect_when_listening(port)]
    held += [socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
             for _ in range(limit - 1)]
    assert b.wait(lambda: b.accepted == limit)
    cpu_before = cpu_seconds(p.proc.pid)
    burst = 400
    started = time.monotonic()
    for _ in range(burst):
        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
            s.settimeout(DEADLINE)
            try:
                assert s.recv(1) == b""  # closed at once
            except ConnectionResetError:
                pass
    took = time.monotonic() - started
    # All told in warnings that come once a second at most; the last one comes
    # within a second of the burst's end.
    deadline = time.monotonic() + 3
    while (sum(int(m.group(1)) for m in TURNED_AWAY.finditer(p.stderr)) < burst
           and time.monotonic() < deadline):
        time.sleep(0.05)
    warnings = list(TURNED_AWAY.finditer(p.stderr))
    assert sum(int(m.group(1)) for m in warnings) == burst, p.stderr
    assert len(warnings) <= int(took) + 2, (len(warnings), took)
    assert {(m.group(2), m.group(3)) for m in warnings} == {
        (label(port, b.port).encode(), str(limit).encode())}
    assert p.stderr.count(b" outcome=turned-away ") == burst
    assert b.accepted == limit  # none of them reached the backend
    # At its limit with clients coming and going, the daemon stays nearly idle:
    # the burst and a quiet second after it cost little CPU time.
    time.sleep(1)
    assert cpu_seconds(p.proc.pid) - cpu_before < 0.5 + took * 0.5
    quiet = cpu_seconds(p.proc.pid)
    time.sleep(1)
    assert cpu_seconds(p.proc.pid) - quiet < 0.05
    # A place given back is taken again.
    held.pop().close()
    assert b.wait(lambda: b.ended == 1)
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        assert b.wait(lambda: b.accepted == limit + 1)
        assert still_open_after(s, 0.3)
    for s in held:
        s.close()


# --- Keep-alive --------------------------------------------------------------------------------

PIDFD_GETFD = 438  # the system call's number on x86-64 and arm64 alike


def daemon_sockets(pid):
    """Copies of the TCP sockets of process `pid` with their two ends, taken
    with pidfd_getfd (root, or the same user with ptrace allowed)."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    found = []
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                continue
            s = socket.socket(fileno=fd)
            try:
                if s.type == socket.SOCK_STREAM and s.family == socket.AF_INET:
                    found.append((s, s.getsockname(), s.getpeername()))
                    continue
            except OSError:
                pass
            s.close()
    finally:
        os.close(pidfd)
    return found


def keepalive_of(s):
    if not s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE):
        return None
    return tuple(s.getsockopt(socket.IPPROTO_TCP, o)
                 for o in (socket.TCP_KEEPIDLE, socket.TCP_KEEPINTVL, socket.TCP_KEEPCNT))


def pidfd_getfd_usable():
    try:
        pidfd = os.pidfd_open(os.getpid())
    except (OSError, AttributeError):
        return False
    fd = ctypes.CDLL(None, use_errno=True).syscall(PIDFD_GETFD, pidfd, 0, 0)
    os.close(pidfd)
    if fd < 0:
        return False
    os.close(fd)
    return True


@pytest.mark.skipif(not pidfd_getfd_usable(), reason="pidfd_getfd is refused here")
@pytest.mark.parametrize("listen_idle,connect_idle,client_side,backend_side", [
    # keepalive seconds on each side -> (idle, interval, count) on the daemon's socket
    (None, None, None, None),
    (7, None, (7, 2, 3), None),
    (None, 11, None, (11, 3, 3)),
    (100, 1, (100, 30, 3), (1, 1, 3)),  # intervals a third of the idle, within 1 to 30 s
])
def test_keepalive_is_set_on_each_side_that_asks(tunnel, listen_idle, connect_idle, client_side,
                                                  backend_side):
    b = Backend(echo_handler)
    port = free_port()
    listen = plain_listen(port) if listen_idle is None else plain_listen(port, keepalive=listen_idle)
    connect = connect_to(b.port) if connect_idle is None else connect_to(b.port,
                                                                         keepalive=connect_idle)
    p = tunnel([{"listen": listen, "connect": connect}])
    try:
        with connect_when_listening(port) as c:
            c.sendall(b"x")
            c.settimeout(DEADLINE)
            assert c.recv(1) == b"x"
            sockets = daemon_sockets(p.proc.pid)
            client_end = [s for s, local, peer in sockets if peer == c.getsockname()]
            backend_end = [s for s, local, peer in sockets if peer[1] == b.port]
            assert len(client_end) == 1 and len(backend_end) == 1, sockets
            assert keepalive_of(client_end[0]) == client_side
            assert keepalive_of(backend_end[0]) == backend_side
            ss = subprocess.run(["ss", "-tnoH", "state", "established", f"( sport = :{port} )"],
                                capture_output=True, text=True, timeout=20).stdout
            assert ("timer:(keepalive," in ss) == (client_side is not None), ss
            for s, _, _ in sockets:
                s.close()
    finally:
        b.close()


# --- max-connections against the limit on open files -------------------------------------------

@pytest.mark.parametrize("limits,starts", [
    ([400], True),
    ([600], False),  # 1200 descriptors for the connections alone
    ([300, 300], False),  # together beyond the limit; the second is named
    ([None, 300], True),
])
def test_max_connections_beyond_the_descriptor_limit_stops_the_start(start, tmp_path, limits,
                                                                     starts):
    backend_port = free_port()
    ports = [free_port() for _ in limits]
    tunnels = [{"listen": plain_listen(port) if m is None else
                plain_listen(port, **{"max-connections": m}),
                "connect": connect_to(backend_port)} for port, m in zip(ports, limits)]
    config = write_config(tmp_path / "kelvane.json", tunnels)
    p = Command(["prlimit", "--nofile=1024:1024", KELVANE, "--foreground", "--mono", "--config",
                 config])
    try:
        if starts:
            assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
            assert b"ABORTED" not in p.stderr
            return
        assert p.wait_exit() == 2
    finally:
        p.kill()
    named = label(ports[-1], backend_port)
    assert re.search(
        rf"ABORTED: Tunnel {re.escape(named)} max-connections is beyond the limit on open "
        rf"files\.\n         Error: the tunnels' max-connections up to this one need \d+ file "
        rf"descriptors with the daemon's own \(two per connection\), the limit is 1024\.\n$",
        p.stderr.decode()), p.stderr
    assert b"Start successfully" not in p.stderr
