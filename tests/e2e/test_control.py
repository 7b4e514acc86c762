"""The control socket: who may use it, what it answers, and status, stop and
drain through kelvanectl."""

import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import (echo_handler, free_port, plain_tunnel, reachable_directory, wait_listening,
                      write_config)
from control_support import ControlSite, ctl, daemon_pid, request, site  # noqa: F401
from tls_certs import key_pair, tls_certs  # noqa: F401 (fixture)


@pytest.fixture
def echo(backend):
    return backend(echo_handler)


def test_without_the_setting_no_socket_exists_and_sighup_still_ends(start, tmp_path, echo):
    port = free_port()
    config = write_config(tmp_path / "k.json", [plain_tunnel(port, echo.port)])
    p = start(["--foreground", "--mono", "--config", config])
    assert p.wait_for(b"SUCCESS: Start successfully.\n")
    wait_listening(port)
    assert sorted(os.listdir(tmp_path)) == ["k.json"]
    p.proc.send_signal(signal.SIGHUP)
    assert p.proc.wait(timeout=10) == -signal.SIGHUP


def test_sighup_with_the_setting_is_logged_and_the_daemon_goes_on(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    p = site.start([port])
    os.kill(p.pid, signal.SIGHUP)
    assert p.wait_for(b"WARNING: SIGHUP ignored: a reload is done with kelvanectl reload")
    assert p.running()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.sendall(b"ping")
        assert c.recv(4) == b"ping"


def test_socket_is_private_and_status_lists_tunnels_connections_and_days(site, echo, tls_certs):
    plain, secured = free_port(), free_port()
    tls = plain_tunnel(secured, echo.port)
    tls["listen"]["certs"] = [key_pair(tls_certs.server), key_pair(tls_certs.second)]
    site.write([plain_tunnel(plain, echo.port), tls])
    site.start([plain, secured])
    mode = os.lstat(site.socket)
    assert stat.S_ISSOCK(mode.st_mode) and stat.S_IMODE(mode.st_mode) == 0o600
    held = [socket.create_connection(("127.0.0.1", plain), timeout=5) for _ in range(3)]
    for c in held:  # each relayed, so counted
        c.sendall(b"x")
        assert c.recv(1) == b"x"
    p = ctl(["status", "--config", site.config])
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == f"daemon {daemon_pid(site.socket)}"
    plain_line = (f"<127.0.0.1:{plain} -> 127.0.0.1:{echo.port}>  listen 127.0.0.1:{plain}  "
                  "connections {}  certificates: no certificate  counts: ")
    assert any(line.startswith(plain_line.format(3)) for line in lines), lines
    # The test PKI's certificates live 7 days from their making: 7 whole days
    # left within the second they were made (the notAfter has whole seconds), 6
    # after it.
    tls_line = re.compile(re.escape(f"<127.0.0.1:{secured} -> 127.0.0.1:{echo.port}>  listen "
                                    f"127.0.0.1:{secured}  connections 0  certificates: ") +
                          r"([67]) days left, \1 days left  counts: accepted=")
    assert any(tls_line.match(line) for line in lines), lines

    def counts(lines, open_now):
        line = next(line for line in lines if line.startswith(plain_line.format(open_now)))
        return {k: int(v) for k, v in (f.split("=") for f in line.split("counts: ")[1].split())}

    # The start's probes of the listener are counted too: compare from here.
    before = counts(lines, 3)
    for c in held:
        c.shutdown(socket.SHUT_WR)
        assert c.recv(1) == b""
        c.close()
    # Ended connections show by outcome with the bytes they moved.
    deadline = time.monotonic() + 10
    while True:
        lines = ctl(["status", "--config", site.config]).stdout.splitlines()
        if any(line.startswith(plain_line.format(0)) for line in lines):
            after = counts(lines, 0)
            if after.get("closed", 0) - before.get("closed", 0) == 3 or \
                    time.monotonic() > deadline:
                break
        assert time.monotonic() < deadline, lines
        time.sleep(0.05)
    assert after["accepted"] == before["accepted"]
    assert (after["closed"] - before.get("closed", 0), after["up"] - before["up"],
            after["down"] - before["down"]) == (3, 3, 3)


def test_stop_ends_the_daemon_at_once(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    p = site.start([port])
    held = socket.create_connection(("127.0.0.1", port), timeout=5)
    started = time.monotonic()
    s = ctl(["stop", "--config", site.config])
    assert s.returncode == 0, s.stderr
    assert s.stderr.startswith("SUCCESS: Daemon ") and s.stderr.endswith(" stopped.\n")
    assert p.wait_exit(timeout=5) == 0
    assert time.monotonic() - started < 3
    held.settimeout(5)
    assert held.recv(1) == b""  # cut, not drained
    held.close()


def test_drain_refuses_new_clients_finishes_open_ones_then_exits(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    p = site.start([port])
    held = socket.create_connection(("127.0.0.1", port), timeout=5)
    held.sendall(b"a")
    assert held.recv(1) == b"a"
    result = {}
    t = threading.Thread(target=lambda: result.update(
        p=ctl(["drain", "--timeout", "20", "--config", site.config])))
    t.start()
    assert p.wait_for(b"SUCCESS: Draining 1 open connections for at most 20 seconds.\n")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5)
    held.sendall(b"b")  # the open one still relays
    assert held.recv(1) == b"b"
    assert p.running()
    held.close()
    assert p.wait_exit(timeout=10) == 0
    t.join(timeout=15)
    assert result["p"].returncode == 0, result["p"].stderr
    assert result["p"].stderr.endswith("SUCCESS: Drained and ended.\n")


def test_drain_is_bounded_by_its_timeout(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)], **{"drain-timeout": 1})
    p = site.start([port])
    held = socket.create_connection(("127.0.0.1", port), timeout=5)
    held.sendall(b"a")
    assert held.recv(1) == b"a"
    started = time.monotonic()
    d = ctl(["drain", "--config", site.config])
    assert d.returncode == 0, d.stderr
    assert p.wait_exit(timeout=5) == 0
    assert 0.8 < time.monotonic() - started < 4
    assert b"WARNING: Drain time over: 1 connections cut." in p.stderr
    held.close()


@pytest.mark.parametrize("payload,answer", [
    (b"x" * (1 << 20), "error: request too long\n"),
    (b"\x00\xff garbage\n", "error: unknown request\n"),
    (b"drain soon\n", "error: bad argument for drain\n"),
    (b"status please\n", "error: bad argument for status\n"),
], ids=["1 MiB", "garbage", "drain soon", "status please"])
def test_bad_requests_get_an_error_and_nothing_changes(site, echo, payload, answer):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    p = site.start([port])
    got = {}

    def send():
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(site.socket)
            try:
                s.sendall(payload)
            except (BrokenPipeError, ConnectionResetError):
                pass
            got["answer"] = s.recv(4096).decode()

    t = threading.Thread(target=send)
    t.start()
    t.join(timeout=15)
    assert got.get("answer") == answer
    assert p.running()
    assert request(site.socket, b"status\n").endswith("ok\n")
    wait_listening(port)


def test_a_silent_client_is_answered_and_dropped_after_5_seconds(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    site.start([port])
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(site.socket)
        started = time.monotonic()
        assert s.recv(4096) == b"error: no request within 5 seconds\n"
        assert 4 < time.monotonic() - started < 8
        assert s.recv(4096) == b""
    assert request(site.socket, b"status\n").endswith("ok\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="connecting as another user needs root")
def test_other_users_are_refused_by_their_credentials(echo):
    site = ControlSite(pathlib.Path(reachable_directory()))
    try:
        refused_by_credentials(site, echo)
    finally:
        site.close()
        shutil.rmtree(site.dir, ignore_errors=True)


def refused_by_credentials(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    site.start([port])
    # Open the mode, so that only the peer check stands in the way.
    os.chmod(site.socket, 0o666)
    probe = ("import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); "
             "s.sendall(b'stop\\n'); print(s.recv(4096).decode(), end='')")
    out = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                          "/usr/bin/python3", "-c", probe, site.socket],
                         capture_output=True, text=True, timeout=20)
    assert out.stdout == "error: only the daemon's own user and root may use this socket\n", \
        out.stderr
    assert request(site.socket, b"status\n").endswith("ok\n")


@pytest.mark.parametrize("kind", ["regular file", "directory", "fifo", "symlink to a file"])
def test_control_path_of_another_kind_stops_the_start_and_stays(start, tmp_path, echo, kind):
    s = ControlSite(tmp_path)
    path = s.socket
    if kind == "regular file":
        with open(path, "w") as f:
            f.write("keep me")
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        target = tmp_path / "target"
        target.write_text("keep me")
        os.symlink(target, path)
    before = os.lstat(path)
    port = free_port()
    s.write([plain_tunnel(port, echo.port)])
    p = start(["--foreground", "--mono", "--config", s.config])
    assert p.wait_exit() == 4
    assert (f"ABORTED: Failed to open the control socket {path}.\n"
            "         Error: it exists and is not a socket.\n").encode() in p.stderr
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2)


@pytest.mark.skipif(os.geteuid() != 0, reason="a socket of another user needs root to make")
def test_socket_of_another_user_is_refused_by_daemon_and_kelvanectl(start, tmp_path, echo):
    s = ControlSite(tmp_path)
    nobody = pwd.getpwnam("nobody").pw_uid
    foreign = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    foreign.bind(s.socket)
    foreign.listen()
    os.chown(s.socket, nobody, -1)
    port = free_port()
    s.write([plain_tunnel(port, echo.port)])
    p = start(["--foreground", "--mono", "--config", s.config])
    assert p.wait_exit() == 4
    assert (f"ABORTED: Failed to open the control socket {s.socket}.\n"
            f"         Error: it belongs to user id {nobody}.\n").encode() in p.stderr
    assert os.path.exists(s.socket)
    foreign.close()


def test_a_stale_socket_left_by_an_ended_daemon_is_replaced(site, echo):
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(site.socket)
    stale.close()  # the file stays, nothing listens
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    site.start([port])
    assert request(site.socket, b"status\n").endswith("ok\n")


def test_commands_without_a_daemon_or_setting_fail_clearly(tmp_path, echo):
    s = ControlSite(tmp_path)
    s.write([plain_tunnel(free_port(), echo.port)])
    for verb in ("status", "stop", "drain"):
        p = ctl([verb, "--config", s.config])
        assert p.returncode == 4
        assert p.stderr.startswith(
            f"ABORTED: No daemon answers on the control socket {s.socket}.\n")
    plain = write_config(tmp_path / "plain.json", [plain_tunnel(free_port(), echo.port)])
    p = ctl(["status", "--config", plain])
    assert p.returncode == 1
    assert p.stderr.startswith(f"ABORTED: The configuration {plain} sets no control socket.")


@pytest.mark.skipif(os.geteuid() != 0, reason="a listener of another user needs root to start")
def test_kelvanectl_refuses_a_socket_served_by_another_user(echo):
    root = pathlib.Path(reachable_directory())
    try:
        os.chmod(root, 0o777)
        s = ControlSite(root)
        s.write([plain_tunnel(free_port(), echo.port)])  # the user "" is root here
        listener = ("import socket,sys,time; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]);"
                    " s.listen(); c,_=s.accept(); c.recv(100); c.sendall(b'pid 1\\nok\\n');"
                    " time.sleep(5)")
        fake = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "/usr/bin/python3", "-c", listener, s.socket])
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(s.socket) and time.monotonic() < deadline:
                time.sleep(0.02)
            p = ctl(["status", "--config", s.config])
            assert p.returncode == 1
            assert p.stderr == (f"ABORTED: Refused the control socket {s.socket}.\n"
                                f"         Error: it is served by user id "
                                f"{pwd.getpwnam('nobody').pw_uid}.\n")
            assert p.stdout == "\n"
        finally:
            fake.kill()
            fake.wait(timeout=10)
    finally:
        shutil.rmtree(root, ignore_errors=True)
