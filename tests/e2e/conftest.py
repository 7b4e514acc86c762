"""Fixtures shared by the end-to-end tests: the binary, free ports, backends and
a running tunnel process whose output is read with deadlines."""

import errno
import fcntl
import hashlib
import json
import os
import random
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import pytest

KELVANE = os.environ.get("KELVANE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "kelvane")

BANNER = b"\nKelvane (version 1.1, build 6137)\n"


# Ports handed to tests come from below the kernel's ephemeral range, so the
# outgoing connections of tests running side by side never take one before the
# daemon binds it, and a shared ledger keeps two test processes from being
# handed the same port while neither has bound it yet.
PORT_LEDGER = os.path.join(tempfile.gettempdir(), "kelvane-test-ports")
PORT_HOLD_SECONDS = 300
PORT_FLOOR = 10000


def _ephemeral_floor():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _free_on_both_families(port):
    """Whether a listener on "" could take the port: it takes both families, and
    tests running side by side must not meet there."""
    for family, host in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind((host, port))
            return True
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return False
            # No IPv6 on this machine: try the IPv4 form.
    return False


def _kernel_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def free_port(family=socket.AF_INET):
    """A port that is free on both families and handed to no other test in the
    last few minutes. `family` is kept for callers that name the one they use."""
    del family
    ceiling = _ephemeral_floor()
    if ceiling - PORT_FLOOR < 2000:
        return _kernel_port()
    try:
        ledger = os.open(PORT_LEDGER, os.O_RDWR | os.O_CREAT, 0o600)
    except OSError:
        return _kernel_port()
    with os.fdopen(ledger, "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        now = time.time()
        held = {}
        for line in f.read().split():
            port, _, since = line.partition(":")
            try:
                if now - float(since) < PORT_HOLD_SECONDS:
                    held[int(port)] = float(since)
            except ValueError:
                continue
        for _ in range(200):
            port = random.randrange(PORT_FLOOR, ceiling)
            if port not in held and _free_on_both_families(port):
                break
        else:
            port = _kernel_port()
        held[port] = now
        f.seek(0)
        f.truncate()
        f.write("".join(f"{p}:{t}\n" for p, t in held.items()))
    return port


def reachable_directory(mode=0o755):
    """A fresh directory under /tmp with `mode`, outside the build tree, which may
    lie where other users cannot enter (a 0700 home or temporary folder)."""
    path = tempfile.mkdtemp(prefix="kelvane-e2e-", dir="/tmp")
    os.chmod(path, mode)
    return path


@pytest.fixture(scope="module")
def reachable_kelvane():
    """The binary copied into a 0755 directory: a daemon started for another user
    runs the path that its starter ran, so that user must reach and execute it."""
    root = reachable_directory()
    os.mkdir(os.path.join(root, "bin"), 0o755)
    exe = os.path.join(root, "bin", "kelvane")
    shutil.copy2(KELVANE, exe)
    os.chmod(exe, 0o755)
    yield exe
    shutil.rmtree(root, ignore_errors=True)


def run(args, timeout=20, **kwargs):
    """Runs kelvane to its end and returns the completed process (bytes)."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([KELVANE, *args], capture_output=True, timeout=timeout, **kwargs)


def write_config(path, tunnels, user="", group="", top=None):
    """A configuration file of `tunnels`; `top` adds members at the top level."""
    path.write_text(json.dumps({"user": user, "group": group, "tunnels": tunnels, **(top or {})}))
    return str(path)


def plain_tunnel(listen_port, connect_port, listen_address="127.0.0.1",
                 connect_address="127.0.0.1", timeout=5):
    return {"listen": {"address": listen_address, "port": listen_port},
            "connect": {"address": connect_address, "port": connect_port,
                        "timeout": timeout}}


class Command:
    """A process for a whole command line (a wrapper such as setpriv in front
    of the binary, or the binary at another path) whose standard error and
    output are collected in the background, so a test can wait for a line with
    a deadline."""

    def __init__(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     **kwargs)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ, self._out)
        sel.register(self.proc.stderr, selectors.EVENT_READ, self._err)
        open_streams = 2
        while open_streams:
            for key, _ in sel.select(timeout=0.5):
                data = os.read(key.fileobj.fileno(), 65536)
                if not data:
                    sel.unregister(key.fileobj)
                    open_streams -= 1
                    continue
                with self._lock:
                    key.data.extend(data)

    @property
    def stdout(self):
        with self._lock:
            return bytes(self._out)

    @property
    def stderr(self):
        with self._lock:
            return bytes(self._err)

    def wait_for(self, needle, stream="stderr", timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in getattr(self, stream):
                return True
            if self.proc.poll() is not None:
                self._reader.join(timeout=2)
                return needle in getattr(self, stream)
            time.sleep(0.02)
        return False

    def wait_exit(self, timeout=10):
        rc = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return rc

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)




class Process(Command):
    """A kelvane process started with these arguments."""

    def __init__(self, args, **kwargs):
        super().__init__([KELVANE, *args], **kwargs)


@pytest.fixture
def start():
    """Starts kelvane processes and kills whatever is left at the end."""
    started = []

    def _start(args, **kwargs):
        p = Process(args, **kwargs)
        started.append(p)
        return p

    yield _start
    for p in started:
        p.kill()


@pytest.fixture
def tunnel(start, tmp_path):
    """Runs a foreground tunnel process for a list of tunnels and waits until
    its listeners accept connections."""

    def _tunnel(tunnels, extra=(), wait_ports=(), top=None):
        config = write_config(tmp_path / "kelvane.json", tunnels, top=top)
        p = start(["--foreground", "--mono", "--config", config, *extra])
        assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
        for port in wait_ports:
            wait_listening(port)
        return p

    return _tunnel


def wait_listening(port, host="127.0.0.1", timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"nothing listens on {host}:{port}")


def connect_when_listening(port, host="127.0.0.1", timeout=10):
    """A connection to a port that may only start listening in a moment."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


class Backend:
    """A loopback TCP server (or the listening socket `sock`, a Unix one for
    example); each connection is served by `handler(conn)` on a thread of its
    own."""

    def __init__(self, handler, host="127.0.0.1", family=socket.AF_INET, sock=None):
        if sock is None:
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((host, 0))
            sock.listen(512)
        self.sock = sock
        self.port = sock.getsockname()[1] if sock.family != socket.AF_UNIX else None
        self.handler = handler
        self.accepted = 0
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            self.accepted += 1
            conn.settimeout(30)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self.sock.close()


def echo_handler(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def read_to_end(conn):
    """Reads to the end of the stream: its length and SHA-256 digest."""
    h = hashlib.sha256()
    total = 0
    while True:
        data = conn.recv(65536)
        if not data:
            return total, h.hexdigest()
        h.update(data)
        total += len(data)


def digest_after_eof_handler(conn):
    """Reads to the end of the stream, then answers with its length and digest."""
    total, digest = read_to_end(conn)
    conn.sendall(f"{total} {digest}".encode())


def assert_aborts_before_listening(start, config_path, tunnel, side, error):
    """A tunnel whose `side` ("listen" or "connect") settings are invalid ends
    the run with status 2 before its port opens. The port is held by the test:
    a listener opened first would fail with "Failed to start tunnel" instead."""
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    port = busy.getsockname()[1]
    config = write_config(config_path, [tunnel(port)])
    p = start(["--foreground", "--mono", "--config", config])
    assert p.wait_exit() == 2
    assert p.stderr.endswith(f"settings is invalid.\n         Error: {error}.\n".encode())
    assert f"ABORTED: Tunnel <127.0.0.1:{port} -> ".encode() in p.stderr
    assert f" {side} settings is invalid.".encode() in p.stderr
    assert b"Failed to start tunnel" not in p.stderr
    assert p.stdout.endswith(b"\n\n\n")  # banner, "\n", and "\n" after the abort line
    busy.close()


@pytest.fixture
def backend():
    made = []

    def _backend(handler=echo_handler, **kwargs):
        b = Backend(handler, **kwargs)
        made.append(b)
        return b

    yield _backend
    for b in made:
        b.close()


def recv_all(sock, timeout=30):
    sock.settimeout(timeout)
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def echo_rounds(conn, size, rounds):
    """Sends `rounds` messages of `size` random bytes, each once the one before
    has come back whole; the seconds it all took."""
    started = time.monotonic()
    for _ in range(rounds):
        payload = os.urandom(size)
        conn.sendall(payload)
        got = b""
        while len(got) < size:
            chunk = conn.recv(size - len(got))
            assert chunk, f"closed after {len(got)} of {size} bytes"
            got += chunk
        assert got == payload
    return time.monotonic() - started


class MemoryBioTls:
    """A TLS client over a plain socket through memory buffers, so that the
    test decides when each byte goes out and comes in. Sending close_notify
    reads nothing here: unwrap() on a socket makes CPython call SSL_shutdown a
    second time, which reads what has arrived by then and fails the
    connection (APPLICATION_DATA_AFTER_CLOSE_NOTIFY) on a reply that came
    that fast."""

    def __init__(self, raw, ctx, server_hostname="localhost"):
        self.raw = raw
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname=server_hostname)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                data = raw.recv(65536)
                if not data:
                    raise ConnectionError("TCP end during the handshake")
                self.incoming.write(data)
        self.flush()

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.raw.sendall(data)

    def send_close_notify(self):
        try:
            self.tls.unwrap()
            raise AssertionError("the peer's close_notify came before ours was answered")
        except ssl.SSLWantReadError:
            self.flush()

    def read(self):
        """The next plain bytes; b"" at the peer's close_notify."""
        while True:
            try:
                return self.tls.read(65536)
            except ssl.SSLWantReadError:
                data = self.raw.recv(65536)
                if not data:
                    raise ConnectionError("TCP end without close_notify")
                self.incoming.write(data)
            except ssl.SSLZeroReturnError:
                return b""

    def read_to_clean_end(self):
        """Everything up to the peer's close_notify."""
        chunks = []
        while data := self.read():
            chunks.append(data)
        return b"".join(chunks)
