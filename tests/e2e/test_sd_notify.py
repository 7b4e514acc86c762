"""Readiness for a service manager: the datagrams of sd_notify(3) on the
socket that NOTIFY_SOCKET names, received here as systemd would."""

import os
import socket

import pytest

from conftest import Process, echo_handler, free_port, plain_tunnel
from control_support import ControlSite, ctl, daemon_pid, site, wait_gone  # noqa: F401


class Manager:
    """A datagram socket standing in for the service manager."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(10)

    def env(self):
        return dict(os.environ, NOTIFY_SOCKET=self.path)

    def next(self):
        return self.sock.recv(4096).decode()

    def close(self):
        self.sock.close()


@pytest.fixture
def manager(tmp_path):
    m = Manager(tmp_path / "notify.sock")
    yield m
    m.close()


@pytest.fixture
def echo(backend):
    return backend(echo_handler)


def test_start_names_the_daemon_then_it_is_ready_once_it_listens(manager, echo, tmp_path):
    s = ControlSite(tmp_path)
    port = free_port()
    s.write([plain_tunnel(port, echo.port)])
    # The ordinary start, which hands over to a daemon and ends.
    starter = Process(["--mono", "--config", s.config], env=manager.env())
    assert starter.wait_exit() == 0
    try:
        announced = manager.next()
        assert announced.startswith("MAINPID=")
        daemon = int(announced[len("MAINPID="):])
        ready = manager.next()
        assert ready == f"MAINPID={daemon}\nREADY=1"
        # Ready means listening: a connection goes through at once.
        with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
            c.sendall(b"up")
            assert c.recv(2) == b"up"
        assert daemon_pid(s.socket) == daemon
    finally:
        s.pids.add(daemon)
        s.close()


@pytest.mark.parametrize("reloader_env", ["systemctl reload", "by hand"])
def test_reload_is_framed_by_reloading_and_ready_and_the_old_one_stops(site, manager, echo,
                                                                       reloader_env):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    site.start([port], env=manager.env())
    old = daemon_pid(site.socket)
    assert [manager.next() for _ in range(2)] == [f"MAINPID={old}", f"MAINPID={old}\nREADY=1"]
    # systemctl reload hands the unit's NOTIFY_SOCKET to kelvanectl; a reload
    # run by hand has none: the new daemon takes the old one's either way.
    env = manager.env() if reloader_env == "systemctl reload" else \
        {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    p = site.reload(env=env)
    assert p.returncode == 0, p.stderr
    new = daemon_pid(site.socket)
    # The old daemon, still the main process, names its successor before it says
    # anything itself.
    assert [manager.next() for _ in range(3)] == [
        "RELOADING=1", f"MAINPID={new}", f"MAINPID={new}\nREADY=1"]
    # The old daemon drains and ends without a word: the service goes on.
    assert wait_gone(old)
    manager.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        manager.next()
    manager.sock.settimeout(10)
    d = ctl(["drain", "--config", site.config], env=env)
    assert d.returncode == 0, d.stderr
    assert manager.next() == "STOPPING=1"
