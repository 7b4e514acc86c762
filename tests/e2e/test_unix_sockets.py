"""Addresses written "unix:/path": a connect side dials a Unix stream socket and a
listen side serves one (its mode from "unix-mode", removed at a clean end, a stale
one replaced, anything else in the way kept), each with a checksummed transfer;
a missing socket is a failed dial that names the path. A relative path is
found beside the configuration file, whatever the working directory."""

import hashlib
import os
import signal
import socket
import ssl
import stat
import time

import pytest

from conftest import (Backend, MemoryBioTls, free_port, read_to_end, recv_all, run,
                      write_config)
from test_daemon import NOBODY, START_LINE, launch, site  # noqa: F401 (fixtures)
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

DEADLINE = 10


class UnixDigestBackend(Backend):
    """A Unix socket server that answers each connection with the length and
    SHA-256 of what it read up to the end of stream."""

    def __init__(self, path):
        self.path = path
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        sock.listen(64)
        super().__init__(self._answer, sock=sock)

    @staticmethod
    def _answer(conn):
        conn.settimeout(DEADLINE)
        total, digest = read_to_end(conn)
        conn.sendall(f"{total} {digest}".encode())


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


def send_over_tls_and_check(raw, tls_certs, payload):
    """Sends `payload` as a TLS client of the test CA over `raw`, ends with
    close_notify, and checks the backend's length and digest of it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(tls_certs.root.cert)
    tls = MemoryBioTls(raw, ctx)
    for at in range(0, len(payload), 16384):
        tls.tls.write(payload[at:at + 16384])
        tls.flush()
    tls.send_close_notify()
    assert tls.read_to_clean_end().decode() == expected(payload)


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
        send_over_tls_and_check(raw, tls_certs, payload)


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


def unix_client(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(DEADLINE)
    s.connect(path)
    return s


def wait_for_socket(path, p=None):
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        try:
            unix_client(path).close()
            return
        except OSError:
            assert p is None or p.proc.poll() is None, p.stderr
            time.sleep(0.02)
    raise AssertionError(f"nothing listens on {path}")


def digest_through(path, payload):
    with unix_client(path) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        return recv_all(s).decode()


@pytest.mark.parametrize("mode", [None, "0660", "600"])
def test_listen_side_serves_a_unix_socket_of_its_mode_and_removes_it_at_a_clean_end(
        start, tmp_path, unix_backend, mode):
    b = unix_backend()
    path = str(tmp_path / "front.sock")
    listen = {"address": f"unix:{path}"}
    if mode:
        listen["unix-mode"] = mode
    config = write_config(tmp_path / "k.json", [{"listen": listen,
                                                 "connect": {"address": f"unix:{b.path}"}}],
                          top={"log-connections": True})
    p = start(["--foreground", "--mono", "--config", config])
    wait_for_socket(path, p)
    made = os.stat(path)
    assert stat.S_ISSOCK(made.st_mode) and made.st_uid == os.geteuid()
    if mode:
        assert stat.S_IMODE(made.st_mode) == int(mode, 8)
    payload = os.urandom(1 << 20)
    assert digest_through(path, payload) == expected(payload)
    assert p.wait_for(f"<unix:{path} -> unix:{b.path}> ".encode()), p.stderr
    assert p.stop() == 0
    assert not os.path.exists(path)


@pytest.mark.parametrize("named", ["absolute", "relative"])
def test_relative_socket_paths_lie_beside_the_configuration(start, tmp_path, unix_backend,
                                                            named):
    conf, elsewhere = tmp_path / "conf", tmp_path / "elsewhere"
    conf.mkdir()
    elsewhere.mkdir()
    b = unix_backend("conf/backend.sock")
    config = write_config(conf / "k.json", [{"listen": {"address": "unix:front.sock"},
                                             "connect": {"address": "unix:./backend.sock"}}],
                          top={"log-connections": True})
    given = config if named == "absolute" else os.path.relpath(config, elsewhere)
    p = start(["--foreground", "--mono", "--config", given], cwd=str(elsewhere))
    path = str(conf / "front.sock")
    wait_for_socket(path, p)
    payload = os.urandom(1 << 16)
    assert digest_through(path, payload) == expected(payload)
    assert p.wait_for(f"<unix:{path} -> unix:{b.path}> ".encode()), p.stderr
    assert os.listdir(elsewhere) == []
    assert p.stop() == 0
    assert not os.path.exists(path)
    # The display shows the file as written, as it does relative certificate names.
    shown = run(["--showcfg", "--mono", "--config", given], cwd=str(elsewhere))
    assert b'"address": "unix:front.sock"' in shown.stdout, shown.stdout
    assert b'"address": "unix:./backend.sock"' in shown.stdout, shown.stdout


def test_a_tls_listen_side_on_a_unix_socket(start, tmp_path, unix_backend, tls_certs):
    b = unix_backend()
    path = str(tmp_path / "tls.sock")
    config = write_config(tmp_path / "k.json", [{
        "listen": {"address": f"unix:{path}", "certs": [key_pair(tls_certs.server)]},
        "connect": {"address": f"unix:{b.path}"}}])
    p = start(["--foreground", "--mono", "--config", config])
    wait_for_socket(path, p)
    payload = os.urandom(200_000)
    with unix_client(path) as raw:
        send_over_tls_and_check(raw, tls_certs, payload)


def stale_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()  # the file stays, and nothing accepts on it: a crashed daemon's


def test_a_stale_socket_file_is_replaced(start, tmp_path, unix_backend):
    b = unix_backend()
    path = str(tmp_path / "front.sock")
    stale_socket(path)
    with pytest.raises(ConnectionRefusedError):
        unix_client(path)
    config = write_config(tmp_path / "k.json", [{"listen": {"address": f"unix:{path}"},
                                                 "connect": {"address": f"unix:{b.path}"}}])
    p = start(["--foreground", "--mono", "--config", config])
    wait_for_socket(path, p)
    assert digest_through(path, b"fresh") == expected(b"fresh")


@pytest.mark.parametrize("in_the_way, error", [
    ("file", "a file that is not a socket is in the way"),
    ("directory", "a file that is not a socket is in the way"),
    ("served", "bind: Address already in use"),
])
def test_what_is_in_the_way_fails_the_tunnel_and_stays(start, tmp_path, in_the_way, error):
    path = str(tmp_path / "front.sock")
    holder = None
    if in_the_way == "file":
        with open(path, "w") as f:
            f.write("precious")
    elif in_the_way == "directory":
        os.mkdir(path)
    else:
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        holder.bind(path)
        holder.listen(1)
    before = os.lstat(path)
    config = write_config(tmp_path / "k.json", [{"listen": {"address": f"unix:{path}"},
                                                 "connect": {"address": "127.0.0.1", "port": 9}}])
    p = start(["--foreground", "--mono", "--config", config])
    assert p.wait_exit() == 4
    assert f"Failed to start tunnel: <unix:{path} -> 127.0.0.1:9>.".encode() in p.stderr
    assert f"listen unix {path}: {error}".encode() in p.stderr, p.stderr
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    if in_the_way == "file":
        assert open(path).read() == "precious"
    if holder:
        holder.close()


def test_a_mode_that_is_not_octal_stops_the_start(start, tmp_path):
    path = str(tmp_path / "front.sock")
    config = write_config(tmp_path / "k.json", [{
        "listen": {"address": f"unix:{path}", "unix-mode": "rw-rw----"},
        "connect": {"address": "127.0.0.1", "port": 9}}])
    p = start(["--foreground", "--mono", "--config", config])
    assert p.wait_exit() == 2
    assert b'listen unix-mode is "rw-rw----", not an octal mode' in p.stderr
    assert not os.path.exists(path)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to start the daemon as nobody")
def test_a_daemon_started_as_nobody_owns_its_socket(site, launch):
    # In the site's 0755 directory, where nobody reaches it.
    b = UnixDigestBackend(os.path.join(site.dir, "backend.sock"))
    os.chmod(b.path, 0o666)
    directory = os.path.join(site.dir, "run")
    os.mkdir(directory)
    os.chown(directory, NOBODY, -1)
    path = os.path.join(directory, "front.sock")
    cfg = site.config({"user": "nobody", "group": "nogroup", "tunnels": [{
        "listen": {"address": f"unix:{path}", "unix-mode": "0666"},
        "connect": {"address": f"unix:{b.path}"}}]})
    r = launch([site.exe, "--show-pid", "--mono", "--config", cfg], env=site.env())
    assert r.rc == 0, r.stderr
    assert r.wait_for(START_LINE), r.stderr
    wait_for_socket(path)
    made = os.stat(path)
    assert (made.st_uid, stat.S_IMODE(made.st_mode)) == (NOBODY, 0o666)
    assert digest_through(path, b"as nobody") == expected(b"as nobody")
    os.kill(r.daemon, signal.SIGTERM)
    assert launch.reap(r.daemon) == 0
    assert not os.path.exists(path)
    b.close()
