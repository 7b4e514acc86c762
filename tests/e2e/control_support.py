"""Helpers for the tests of kelvanectl and the control socket: the binary,
raw requests, and a site whose daemons end with the test."""

import ctypes
import json
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import KELVANE, Process, wait_listening

KELVANECTL = os.environ.get("KELVANECTL_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "kelvanectl")


PR_SET_CHILD_SUBREAPER = 36


def ctl(args, timeout=30, **kwargs):
    """Runs kelvanectl to its end and returns the completed process (text)."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([KELVANECTL, "--mono", *args], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def request(path, text, timeout=10):
    """Sends one raw request line to a control socket and returns all it answers."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(text)
        chunks = []
        while True:
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                break
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks).decode()


def daemon_pid(path):
    """The pid of the daemon answering on a control socket."""
    answer = request(path, b"status\n")
    first = answer.splitlines()[0]
    assert first.startswith("pid "), answer
    return int(first[4:])


def wait_gone(pid, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:  # reap it when it is a child of this process
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        time.sleep(0.02)
    return False


# Daemons that their starter leaves behind become this process's children,
# so that a test can read their exit status.
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


class Daemon:
    """A daemon started in the background, whose standard output and error
    go to files, as an administrator's start with a log would."""

    def __init__(self, pid, out_path, err_path):
        self.pid, self.out_path, self.err_path = pid, out_path, err_path
        self.status = None

    @property
    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    @property
    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def running(self):
        if self.status is not None:
            return False
        try:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            return os.path.exists(f"/proc/{self.pid}")
        if pid == 0:
            return True
        self.status = os.waitstatus_to_exitcode(status)
        return False

    def wait_for(self, needle, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.stderr:
                return True
            time.sleep(0.02)
        return needle in self.stderr

    def wait_exit(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.running():
            assert time.monotonic() < deadline, f"daemon {self.pid} still runs"
            time.sleep(0.02)
        return self.status


class ControlSite:
    """A configuration with a control socket in a private directory, the
    daemons started from it, and their end when the test is over."""

    def __init__(self, tmp_path):
        self.dir = tmp_path
        self.socket = str(tmp_path / "control.sock")
        self.config = str(tmp_path / "kelvane.json")
        self.pids = set()
        self.processes = []

    def write(self, tunnels, **extra):
        doc = {"user": "", "control": self.socket, "tunnels": tunnels}
        doc.update(extra)
        with open(self.config, "w") as f:
            json.dump(doc, f)
        return self.config

    def start(self, ports=(), env=None, args=()):
        """The first daemon, started in the background with its output to
        files, once it listens on `ports`."""
        out, err = str(self.dir / "daemon.out"), str(self.dir / "daemon.err")
        with open(out, "wb") as o, open(err, "wb") as e:
            starter = subprocess.run([KELVANE, "--mono", *args, "--config", self.config],
                                     stdin=subprocess.DEVNULL, stdout=o, stderr=e, env=env,
                                     timeout=20)
        assert starter.returncode == 0, open(err).read()
        deadline = time.monotonic() + 10
        while b"SUCCESS: Start successfully.\n" not in open(err, "rb").read():
            assert time.monotonic() < deadline, open(err).read()
            time.sleep(0.02)
        for port in ports:
            wait_listening(port)
        deadline = time.monotonic() + 10
        while True:
            try:
                pid = daemon_pid(self.socket)
                break
            except OSError:
                assert time.monotonic() < deadline, open(err).read()
                time.sleep(0.02)
        self.pids.add(pid)
        return Daemon(pid, out, err)

    def start_foreground(self, ports=(), env=None):
        """The first daemon in the foreground, its output read through pipes."""
        p = Process(["--foreground", "--mono", "--config", self.config], env=env)
        self.processes.append(p)
        assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
        for port in ports:
            wait_listening(port)
        self.pids.add(daemon_pid(self.socket))
        return p

    def reload(self, *args, timeout=60, env=None):
        """kelvanectl reload with its output to pipes: it returns once the new
        daemon serves, leaving nothing of its own to the daemon."""
        p = subprocess.run([KELVANECTL, "--mono", "reload", "--config", self.config, *args],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=timeout, env=env)
        try:
            self.pids.add(daemon_pid(self.socket))
        except OSError:
            pass
        return p

    def close(self):
        for p in self.processes:
            p.kill()
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            wait_gone(pid, timeout=5)


@pytest.fixture
def site(tmp_path):
    s = ControlSite(tmp_path)
    yield s
    s.close()
