"""Faults the daemon must survive: hostile or broken backends and clients,
exhausted descriptors, and files changed behind the starting process's back.
Every case ends with the warning it should print (or none), the daemon still
running, no connection of the fault left open in it, and a fresh connection
that works."""

import json
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import (KELVANE, Command, MemoryBioTls, free_port, plain_tunnel,
                      recv_all, wait_listening)
from kernel_sockets import ESTABLISHED, daemon_end, tcp_entries
from proc_fds import open_sockets
from tls_certs import key_pair, tls_certs, write_handoff  # noqa: F401 (tls_certs is a fixture)
from waits import calls_over, quiet_bound, wait_until

START_LINE = b"SUCCESS: Start successfully.\n"
RST = b"\x01\x00\x00\x00\x00\x00\x00\x00"  # SO_LINGER on, zero seconds: close sends a reset


# --- The daemon under test ---------------------------------------------------------------------

class Daemon:
    """A daemon started from a hand-off file, with what a test asks of it: its
    output since a mark, the sockets it holds, the system calls it makes."""

    def __init__(self, start, tmp_path, tunnels, ports, **kwargs):
        self.tmpdir = tmp_path / "tmp"
        self.tmpdir.mkdir(exist_ok=True)
        handoff = write_handoff(self.tmpdir / f"kelvane-{len(os.listdir(self.tmpdir))}", tunnels)
        self.process = start(["--daemon", "--mono", "--config", handoff],
                             env=dict(os.environ, TMPDIR=str(self.tmpdir)), **kwargs)
        assert self.process.wait_for(START_LINE), self.process.stderr
        self.pid = self.process.proc.pid
        self.listeners = len(tunnels)
        # Probing the ports with a connection would dial the backends.
        assert wait_until(lambda: set(ports) <= listening_ports())
        self.mark = len(self.process.stderr)

    @property
    def alive(self):
        return self.process.proc.poll() is None

    def assert_alive(self):
        assert self.alive, (self.process.proc.returncode, self.process.stderr[-3000:])

    def output_since_mark(self):
        return self.process.stderr[self.mark:]

    def sockets(self):
        return open_sockets(self.pid)

    def wait_idle(self, timeout=10):
        """Waits until the daemon holds no socket but its listeners; when it
        still holds more, fails with what they are."""
        wait_until(lambda: self.sockets() <= self.listeners, timeout)
        if self.sockets() == self.listeners:
            return True
        try:
            held = subprocess.run(["ss", "-tanpoi"], capture_output=True, text=True).stdout
        except OSError as e:
            held = f"(ss: {e})"
        lines = held.splitlines()
        mine = [f"{line} {lines[i + 1].strip() if i + 1 < len(lines) else ''}"
                for i, line in enumerate(lines) if f"pid={self.pid}," in line]
        raise AssertionError(f"the daemon still holds {self.sockets()} sockets for "
                             f"{self.listeners} listeners after {timeout} s:\n" + "\n".join(mine)
                             + "\n" + self.socket_states())

    def socket_states(self):
        """Each socket descriptor of the daemon with its state in the kernel's
        TCP tables; one that is in none has been reset or closed under it."""
        states = {}
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.read().splitlines()[1:]:
                    words = line.split()
                    states[words[9]] = f"state {words[3]} {words[1]} -> {words[2]}"
        found = []
        for fd in sorted(os.listdir(f"/proc/{self.pid}/fd"), key=int):
            try:
                link = os.readlink(f"/proc/{self.pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                found.append(f"fd {fd}: {states.get(link[8:-1], 'in no TCP table')}")
        return "\n".join(found)

    def assert_waits_quietly(self, seconds=1.0):
        """Fails when the daemon spins: over `seconds` it may make no more system
        calls than its housekeeping does."""
        calls = calls_over(self.pid, seconds)
        assert calls.total <= quiet_bound(self.pid, seconds), calls
        return calls

    def holds(self, count):
        """Waits until the daemon holds `count` sockets besides its listeners."""
        assert wait_until(lambda: self.sockets() >= self.listeners + count), (
            f"{self.sockets()} sockets for {self.listeners} listeners, {count} awaited")


def listening_sockets():
    """(port, connections waiting in its accept queue) for each local TCP
    socket in the listening state, IPv4 and IPv6; for a listening socket the
    kernel shows the queue as rx_queue."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":
                    yield (int(fields[1].rsplit(":", 1)[1], 16),
                           int(fields[4].split(":")[1], 16))


def accept_queue(port):
    """How many completed connections wait for the listener on `port`."""
    return sum(waiting for p, waiting in listening_sockets() if p == port)


def listening_ports():
    """The local TCP ports in the listening state, IPv4 and IPv6."""
    return {p for p, _ in listening_sockets()}


@pytest.fixture
def daemon(start, tmp_path):
    def _daemon(tunnels, ports, **kwargs):
        return Daemon(start, tmp_path, tunnels, ports, **kwargs)
    return _daemon


# --- Hostile backends ------------------------------------------------------------------------

def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RST)
    conn.close()


def echo(conn):
    conn.settimeout(10)
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def reset_mid_stream(conn, delivered):
    """Answers in part and resets once the client has that part: sent sooner,
    the reset could overtake it."""
    conn.recv(4)
    conn.sendall(b"partial")
    delivered.wait(10)
    reset(conn)


def close_in_handshake(conn):
    conn.recv(65536)  # the ClientHello
    conn.close()


class HostileBackend:
    """A loopback backend that plays `fault` on its first connection and echoes
    on every later one. "refuse" and "full backlog" act before any accept: the
    port refuses, or drops connection attempts, until `behave()` is called.
    Set `delivered` once the client has what the fault sent before its reset."""

    def __init__(self, fault, certs=None, tls=False):
        self.fault = fault
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))  # bound, not listening: connections are refused
        self.port = self.sock.getsockname()[1]
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(certs.server.chain, certs.server.key)
        self.held = []
        self.fillers = []
        self.delivered = threading.Event()
        self._stop = threading.Event()
        self._thread = None
        if fault == "full backlog":
            self.sock.listen(0)
            for _ in range(3):
                f = socket.socket()
                f.setblocking(False)
                f.connect_ex(("127.0.0.1", self.port))
                self.fillers.append(f)
            # With one connection waiting, a backlog of 0 is full: SYNs are dropped.
            assert wait_until(lambda: accept_queue(self.port) > 0)
        elif fault != "refuse":
            self.behave(first=fault)

    def behave(self, first=None):
        self._first = first
        self.sock.listen(128)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.sock.settimeout(0.1)
        fillers = {f.getsockname() for f in self.fillers}
        served = 0
        while not self._stop.is_set():
            try:
                conn, peer = self.sock.accept()
            except OSError:
                continue
            if peer in fillers:
                self.held.append(conn)
                continue
            served += 1
            fault = self._first if served == 1 else None
            threading.Thread(target=self._run, args=(conn, fault), daemon=True).start()

    def _run(self, conn, fault):
        try:
            if fault == "silent":
                self.held.append(conn)
                return
            if fault == "close in handshake":
                close_in_handshake(conn)
                return
            if self.ctx is not None:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            if fault == "reset mid-stream":
                reset_mid_stream(conn, self.delivered)
            else:
                echo(conn)
            conn.close()
        except (OSError, ssl.SSLError):
            conn.close()

    def close(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=2)
        for s in self.held + self.fillers + [self.sock]:
            s.close()


@pytest.fixture
def hostile_backend():
    made = []

    def _backend(fault, **kwargs):
        b = HostileBackend(fault, **kwargs)
        made.append(b)
        return b

    yield _backend
    for b in made:
        b.close()


def label(port, backend_port):
    return f"<127.0.0.1:{port} -> 127.0.0.1:{backend_port}>"


def exchange_to_end(port, payload, expected, delivered, timeout=15):
    """Everything that comes back for `payload` until the tunnel ends the
    connection (a reset counts as an end); `delivered` is set once as many
    bytes as `expected` holds have come."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        got = b""
        try:
            while True:
                if len(got) >= len(expected):
                    delivered.set()
                data = s.recv(65536)
                if not data:
                    break
                got += data
        except ConnectionResetError:
            pass
        return got


def exchange(port, payload=b"ping", timeout=15):
    """What comes back for `payload` until the tunnel ends the connection; a
    reset counts as an end."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        got = b""
        try:
            while len(got) < len(payload):
                data = s.recv(65536)
                if not data:
                    break
                got += data
        except ConnectionResetError:
            pass
        return got


BACKEND_FAULTS = [
    # (id, TLS backend, fault, the warning's error text or None, what the client gets)
    ("refuses", False, "refuse",
     lambda b: dial_warning_text(b, "connect: Connection refused"), b""),
    ("drops the connection attempt (dial time-out)", False, "full backlog",
     lambda b: dial_warning_text(b, "i/o timeout"), b""),
    ("resets mid-stream", False, "reset mid-stream", None, b"partial"),
    ("TLS: refuses", True, "refuse",
     lambda b: dial_warning_text(b, "connect: Connection refused"), b""),
    ("TLS: accepts and never answers the handshake", True, "silent",
     lambda b: dial_warning_text(b, "i/o timeout"), b""),
    ("TLS: closes during the handshake", True, "close in handshake",
     lambda b: "error:0A000126:SSL routines::unexpected eof while reading", b""),
    ("TLS: resets mid-stream", True, "reset mid-stream", None, b"partial"),
]


def dial_warning_text(backend_port, error):
    return f"dial tcp 127.0.0.1:{backend_port}: {error}"


@pytest.mark.parametrize("tls,fault,error,received", [c[1:] for c in BACKEND_FAULTS],
                         ids=[c[0] for c in BACKEND_FAULTS])
def test_backend_fault_is_survived(daemon, hostile_backend, tls_certs, tls, fault, error,
                                   received):
    b = hostile_backend(fault, certs=tls_certs, tls=tls)
    port = free_port()
    tunnel_record = plain_tunnel(port, b.port, timeout=1)
    if tls:
        tunnel_record["connect"].update({"tls": True, "server-verify": "skip"})
    d = daemon([tunnel_record], [port])

    assert exchange_to_end(port, b"ping", received, b.delivered) == received
    if error is None:
        assert d.wait_idle()
        assert d.output_since_mark() == b""
    else:
        expected = (f"WARNING: Failed to dial to backend server: {label(port, b.port)}.\n"
                    f"         Error: {error(b.port)}.\n").encode()
        wait_until(lambda: expected in d.output_since_mark())
        assert d.output_since_mark() == expected
    d.assert_alive()
    assert d.wait_idle()

    if fault in ("refuse", "full backlog"):
        b.behave()
    assert exchange(port, b"fresh") == b"fresh"
    assert d.wait_idle()
    assert d.output_since_mark().count(b"WARNING") == (error is not None)


# --- Hostile clients -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def fault_certs(tls_certs, tmp_path_factory):
    """Client certificates that verification must refuse: an expired one from
    the test intermediate and one from a root that no tunnel lists."""
    d = str(tmp_path_factory.mktemp("fault-certs"))
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign\n"
                "[client]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = clientAuth\n")

    def make(name, issuer_cert, issuer_key, section, days):
        key, csr, cert = (os.path.join(d, name + s) for s in (".key", ".csr", ".pem"))
        subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-subj", f"/CN={name}", "-out", csr], check=True, capture_output=True,
                       timeout=60)
        signing = (["-signkey", key] if issuer_cert is None
                   else ["-CA", issuer_cert, "-CAkey", issuer_key])
        subprocess.run(["openssl", "x509", "-req", "-in", csr, *signing, "-days", str(days),
                        "-set_serial", str(abs(hash(name)) % 100000 + 5000), "-extfile", ext,
                        "-extensions", section, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        return cert, key

    other_root = make("other-root", None, None, "ca", 7)
    expired = make("expired-client", tls_certs.intermediate.cert, tls_certs.intermediate.key,
                   "client", -1)
    with open(expired[0]) as e, open(tls_certs.intermediate.cert) as i:
        expired_chain = os.path.join(d, "expired-chain.pem")
        with open(expired_chain, "w") as out:
            out.write(e.read() + i.read())
    return {
        "expired": (expired_chain, expired[1]),
        "self-signed": (tls_certs.selfsigned.cert, tls_certs.selfsigned.key),
        "wrong CA": make("wrong-ca-client", *other_root, "client", 7),
    }


def client_context(certs, sends=None, configure=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(certs.root.cert)
    if sends:
        ctx.load_cert_chain(*sends)
    if configure:
        configure(ctx)
    return ctx


def tls_exchange(port, ctx, payload=b"ping"):
    """The echo of `payload`, or the error that ended the handshake or the
    exchange (TLS 1.3 reports a refused client certificate on the first read)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(payload)
                got = b""
                while len(got) < len(payload):
                    data = s.recv(65536)
                    if not data:
                        break
                    got += data
                return got
    except (ssl.SSLError, OSError) as e:
        return e


def client_hello():
    """The bytes of a real ClientHello, made without a network."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return outgoing.read()


def ends_soon(s, timeout=10):
    """Whether the daemon ends the connection (an end or a reset) in time;
    whatever it sends first (an alert) is read and dropped."""
    s.settimeout(timeout)
    try:
        while s.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def plain_reset_mid_stream(port, d, certs):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(os.urandom(256 * 1024))
    reset(s)


def tls_reset_mid_stream(port, d, certs):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    s = client_context(certs).wrap_socket(raw, server_hostname="localhost")
    s.sendall(os.urandom(256 * 1024))
    reset(s)


TRAILER = b"<end of stream seen>"


def echo_then_trailer(conn):
    """Echoes, and answers the end of the stream with a trailer: what a
    half-closed client must still receive."""
    echo(conn)
    conn.sendall(TRAILER)


def plain_half_close(port, d, certs):
    payload = os.urandom(256 * 1024)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            got += s.recv(65536)
        s.shutdown(socket.SHUT_WR)
        got += recv_all(s)
    assert got == payload + TRAILER


def tls_half_close(port, d, certs):
    payload = os.urandom(256 * 1024)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        t = MemoryBioTls(raw, client_context(certs))
        t.tls.write(payload)
        t.flush()
        got = b""
        while len(got) < len(payload):
            got += t.read()
        # Our close_notify goes out; nothing the daemon sends can reach the
        # shutdown call, which only sees the empty buffer.
        with pytest.raises(ssl.SSLWantReadError):
            t.tls.unwrap()
        t.flush()
        while data := t.read():
            got += data
    assert got == payload + TRAILER


def silent(tls):
    def _silent(port, d, certs):
        quiet = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(20)]
        try:
            # Each quiet client is taken in and its backend dialled before the
            # daemon waits for it to speak; waiting must cost nothing.
            d.holds(2 * len(quiet))
            d.assert_waits_quietly()
            # Quiet clients hold nothing up.
            if tls:
                assert tls_exchange(port, client_context(certs, GOOD_CLIENT(certs))) == b"ping"
            else:
                assert exchange(port) == b"ping"
        finally:
            for s in quiet:
                s.close()
    return _silent


def garbage(port, d, certs):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n" + os.urandom(512))
        assert ends_soon(s)


def read_by_daemon(d, s):
    """Waits until the daemon has read all that `s` sent (acknowledged by its
    kernel, and out of its receive queue); its end of the connection then."""
    ours, theirs = s.getsockname()[1], s.getpeername()[1]
    seen = []

    def taken():
        [mine] = tcp_entries(local_port=ours, remote_port=theirs)
        end = daemon_end(d.pid, local_port=theirs, remote_port=ours)
        seen[:] = [mine, end]
        return mine.send_queue == 0 and end is not None and end.receive_queue == 0

    assert wait_until(taken), seen
    return seen[1]


def truncated_client_hello(port, d, certs):
    hello = client_hello()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(hello[:len(hello) // 2])
        end = read_by_daemon(d, s)
        assert end.state == ESTABLISHED, end  # still waiting for the rest
        s.shutdown(socket.SHUT_WR)
        assert ends_soon(s)


def partial_record(port, d, certs):
    """Sends a record in two parts with a pause between them: the daemon must
    wait for the rest, not spin."""
    message = b"split record" * 100
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        t = MemoryBioTls(raw, client_context(certs))
        t.tls.write(message)
        record = t.outgoing.read()
        raw.sendall(record[:40])
        read_by_daemon(d, raw)
        d.assert_waits_quietly()
        raw.sendall(record[40:])
        got = b""
        while len(got) < len(message):
            got += t.read()
        assert got == message


def refused_with(configure):
    def _refused(port, d, certs):
        got = tls_exchange(port, client_context(certs, GOOD_CLIENT(certs), configure))
        assert isinstance(got, (ssl.SSLError, ConnectionError)), got
    return _refused


def presents(name, accepted):
    def _presents(port, d, certs):
        got = tls_exchange(port, client_context(certs, d.fault_certs[name]))
        if accepted:
            assert got == b"ping"
        else:
            assert isinstance(got, (ssl.SSLError, ConnectionError)), got
    return _presents


def GOOD_CLIENT(certs):  # noqa: N802 (reads as a constant at the call sites)
    return (certs.client.chain, certs.client.key)


def tls12_only(ctx):
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2


def tls12_aes128_only(ctx):
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers("ECDHE-RSA-AES128-GCM-SHA256")


TLS13_ONLY = "MinVersion: tls1.3"
TLS12_ONE_SUITE = "MaxVersion: tls1.2; CipherSuites: ecdhe_rsa-aes_256_gcm_sha384"

CLIENT_FAULTS = [
    # (id, listener: None for plain or (client-auth, custom text), the hostile client)
    ("resets mid-stream", None, plain_reset_mid_stream),
    ("TLS: resets mid-stream", ("", ""), tls_reset_mid_stream),
    ("half-closes", None, plain_half_close),
    ("TLS: half-closes with close_notify", ("", ""), tls_half_close),
    ("connects and sends nothing", None, silent(tls=False)),
    ("TLS: connects and sends nothing", ("", ""), silent(tls=True)),
    ("TLS: sends garbage", ("", ""), garbage),
    ("TLS: sends a truncated ClientHello", ("", ""), truncated_client_hello),
    ("TLS: sends half a record and pauses", ("", ""), partial_record),
    ("TLS: offers only TLS 1.2 to a TLS 1.3 listener", ("", TLS13_ONLY), refused_with(tls12_only)),
    ("TLS: offers only a suite the listener excludes", ("", TLS12_ONE_SUITE),
     refused_with(tls12_aes128_only)),
] + [
    (f"TLS: presents a {cert} certificate to client-auth {policy}", (policy, ""),
     presents(cert, accepted=policy in ("request", "any")))
    for policy in ("request", "any", "optional", "required")
    for cert in ("expired", "self-signed", "wrong CA")
]


@pytest.mark.parametrize("listener,client", [c[1:] for c in CLIENT_FAULTS],
                         ids=[c[0] for c in CLIENT_FAULTS])
def test_client_fault_is_survived(daemon, backend, tls_certs, fault_certs, listener, client):
    b = backend(echo_then_trailer)
    port = free_port()
    tunnel_record = plain_tunnel(port, b.port)
    if listener is not None:
        client_auth, custom = listener
        tunnel_record["listen"].update({"certs": [key_pair(tls_certs.server)],
                                        "client-auth": client_auth,
                                        "ca": [tls_certs.root.cert], "custom": custom})
    d = daemon([tunnel_record], [port])
    d.fault_certs = fault_certs

    client(port, d, tls_certs)

    assert d.wait_idle()
    d.assert_alive()
    # Refused handshakes and ended relays are silent.
    assert d.output_since_mark() == b""
    if listener is None:
        assert exchange(port, b"fresh") == b"fresh"
    else:
        ctx = client_context(tls_certs, GOOD_CLIENT(tls_certs))
        if listener[1] == TLS12_ONE_SUITE:
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        assert tls_exchange(port, ctx, b"fresh") == b"fresh"
    assert d.wait_idle()


# --- Exhausted descriptors ---------------------------------------------------------------------

# Each event loop of the daemon (one per processor it may run on) holds three
# descriptors of its own; the rest is for connections.
DESCRIPTOR_LIMIT = 64 + 3 * len(os.sched_getaffinity(0))


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


# Failed accepts before the pause reaches its longest: 5 ms doubling up to a second.
PAUSES_TO_THE_LONGEST = 9


def test_accept_backs_off_while_descriptors_are_exhausted(daemon, backend):
    b = backend()
    port = free_port()
    d = daemon([plain_tunnel(port, b.port)], [port], preexec_fn=limit_descriptors)
    accept_warning = (f"WARNING: Failed to build connect from client: {label(port, b.port)}.\n"
                      f"         Error: accept tcp 127.0.0.1:{port}: Too many open files.\n"
                      ).encode()
    # Each relayed client takes two of the daemon's descriptors; the kernel still
    # completes the handshakes of the rest, which wait in the accept queue.
    clients = [socket.create_connection(("127.0.0.1", port), timeout=10)
               for _ in range(DESCRIPTOR_LIMIT)]

    def warnings():
        return d.output_since_mark().count(accept_warning)

    try:
        # One warning per failed accept; from the ninth on, each pause is the longest.
        assert wait_until(lambda: warnings() >= PAUSES_TO_THE_LONGEST, timeout=30), (
            d.output_since_mark())
        before, began = warnings(), time.monotonic()
        calls = calls_over(d.pid, 2.0)
        # At most a failed accept and its warning per second of pause, and
        # nothing else to do in between. Attaching and detaching the tracer
        # takes its own time (seconds under a sanitizer): the warnings are
        # counted over the whole of it, the calls over the traced window.
        assert warnings() - before <= time.monotonic() - began + 1
        assert calls.calls.get("accept", 0) + calls.calls.get("accept4", 0) <= 3, calls
        assert calls.total <= quiet_bound(d.pid, 2.0), calls
        d.assert_alive()
        # Whatever else the daemon said names descriptors as the cause.
        for line in d.output_since_mark().decode().splitlines():
            assert line.startswith(("WARNING: ", "         Error: ")), line
            assert "Too many open files" in line or line.startswith("WARNING: "), line
    finally:
        for s in clients:
            s.close()
    # The queued connections the daemon takes now find a closed client; a new
    # one gets through once they are gone. While the accept pause lasts the
    # daemon holds no connection, but the queue still does.
    assert wait_until(lambda: accept_queue(port) == 0, timeout=20)
    assert d.wait_idle(timeout=20)
    assert exchange(port, b"resumed") == b"resumed"
    assert d.wait_idle()


def test_relay_set_up_before_descriptors_ran_out_keeps_its_bytes(daemon, backend):
    b = backend(echo)
    port = free_port()
    d = daemon([plain_tunnel(port, b.port)], [port], preexec_fn=limit_descriptors)
    accept_warning = b"Error: accept tcp 127.0.0.1:%d: Too many open files." % port
    # Relayed, but no byte has moved yet: no pipe has ever been taken.
    early = socket.create_connection(("127.0.0.1", port), timeout=10)
    d.holds(2)
    clients = []
    try:
        # Each client is taken in, or left in the queue by a failed accept.
        while accept_warning not in d.output_since_mark() and len(clients) < 4 * DESCRIPTOR_LIMIT:
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            assert wait_until(lambda: accept_queue(port) == 0
                              or accept_warning in d.output_since_mark())
        assert accept_warning in d.output_since_mark()
        payload = os.urandom(200 * 1024)
        early.sendall(payload)
        got = b""
        early.settimeout(10)
        try:
            while len(got) < len(payload):
                data = early.recv(65536)
                if not data:
                    break
                got += data
        except ConnectionResetError:
            pass
        assert got == payload
    finally:
        early.close()
        for s in clients:
            s.close()


# --- Files changed after the starting process read them --------------------------------------

def encrypted_copy(key_path, target, passphrase):
    subprocess.run(["openssl", "pkey", "-in", key_path, "-traditional", "-aes128", "-passout",
                    f"pass:{passphrase}", "-out", target], check=True, capture_output=True,
                   timeout=60)
    return target


@pytest.fixture(scope="module")
def site():
    """A directory every user can traverse, for the binary and the files of
    each case: as root the daemon runs as nobody, and nobody must be able to
    read what the test later tampers with, or the test would prove nothing."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-e2e-", dir="/tmp"))
    os.chmod(root, 0o755)
    exe = root / "kelvane"
    shutil.copy2(KELVANE, exe)
    os.chmod(exe, 0o755)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def running(pid):
    """Whether `pid` runs: neither gone nor a zombie waiting for its reaper."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def world_readable_copy(src, dst):
    shutil.copyfile(src, dst)
    os.chmod(dst, 0o644)
    return str(dst)


TAMPERING = [
    # (file, what is done to it)
    (f, action) for f in ("config", "cert", "key", "ca")
    for action in ("replaced", "truncated", "unreadable")
]


@pytest.mark.parametrize("target,action", TAMPERING, ids=[f"{f} {a}" for f, a in TAMPERING])
def test_daemon_runs_on_what_it_was_handed(site, tls_certs, backend, target, action):
    case = pathlib.Path(tempfile.mkdtemp(dir=site))
    os.chmod(case, 0o755)
    tmpdir = case / "tmp"
    tmpdir.mkdir()
    os.chmod(tmpdir, 0o1777)
    files = {
        "cert": world_readable_copy(tls_certs.server.chain, case / "server.pem"),
        "key": world_readable_copy(tls_certs.server.key, case / "server.key"),
        "ca": world_readable_copy(tls_certs.root.cert, case / "root.pem"),
        "locked cert": world_readable_copy(tls_certs.second.chain, case / "second.pem"),
        "locked key": encrypted_copy(tls_certs.second.key, str(case / "second.key"), "opensesame"),
    }
    os.chmod(files["locked key"], 0o644)
    b = backend()
    port, locked_port = free_port(), free_port()
    as_root = os.geteuid() == 0
    # The second tunnel's key asks for its pass phrase: by then the first
    # tunnel's files and the configuration have been read.
    config = {"user": "nobody" if as_root else "", "group": "nogroup" if as_root else "",
              "tunnels": [
                  {"listen": {"address": "127.0.0.1", "port": port,
                              "certs": [{"cert": files["cert"], "key": files["key"]}],
                              "client-auth": "required", "ca": [files["ca"]]},
                   "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5}},
                  {"listen": {"address": "127.0.0.1", "port": locked_port,
                              "certs": [{"cert": files["locked cert"],
                                         "key": files["locked key"]}]},
                   "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5}}]}
    files["config"] = str(case / "kelvane.json")
    with open(files["config"], "w") as f:
        json.dump(config, f)
    os.chmod(files["config"], 0o644)

    starter = Command([str(site / "kelvane"), "--show-pid", "--mono", "--config", files["config"]],
                      stdin=subprocess.PIPE, env=dict(os.environ, TMPDIR=str(tmpdir)))
    daemon_pid = None
    try:
        prompt = f"Enter {files['locked key']} pass phrase: ".encode()
        assert starter.wait_for(prompt), starter.stderr
        victim = files[target]
        if action == "replaced":
            replacement = {"config": "{}", "cert": tls_certs.second.pem,
                           "key": open(tls_certs.second.key).read(),
                           "ca": tls_certs.selfsigned.pem}[target]
            with open(victim, "w") as f:
                f.write(replacement)
        elif action == "truncated":
            os.truncate(victim, 0)
        else:
            os.chmod(victim, 0)
        starter.proc.stdin.write(b"opensesame\n")
        starter.proc.stdin.close()
        assert starter.proc.wait(timeout=20) == 0, starter.stderr
        assert starter.wait_for(START_LINE), starter.stderr
        m = re.search(rb"\nKelvane PID: (\d+)\n", starter.stdout)
        assert m, starter.stdout
        daemon_pid = int(m.group(1))
        assert starter.stderr == prompt + b"\n" + START_LINE
        wait_listening(port)

        # The certificate served and the CA that admits the client are the originals.
        ctx = client_context(tls_certs, GOOD_CLIENT(tls_certs))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                assert s.getpeercert(binary_form=True) == tls_certs.server.der
                s.sendall(b"handed over")
                assert s.recv(64) == b"handed over"
        assert os.listdir(tmpdir) == []
    finally:
        if daemon_pid is not None:
            os.kill(daemon_pid, signal.SIGTERM)
            deadline = time.monotonic() + 10
            while running(daemon_pid) and time.monotonic() < deadline:
                time.sleep(0.02)
        starter.kill()
