"""Helpers for the tests of kelvanectl and the control socket: the binary,
raw requests, and a site whose daemons end with the test."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import Process, wait_listening

KELVANECTL = os.environ.get("KELVANECTL_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "kelvanectl")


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

    def start(self, ports=(), env=None):
        """The first daemon, in the foreground, once it listens on `ports`."""
        p = Process(["--foreground", "--mono", "--config", self.config], env=env)
        self.processes.append(p)
        assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
        for port in ports:
            wait_listening(port)
        self.pids.add(daemon_pid(self.socket))
        return p

    def reload(self, *args, timeout=60, env=None):
        """kelvanectl reload, its output read from files: the daemon it starts
        inherits them and keeps them open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.run([KELVANECTL, "--mono", "reload", "--config", self.config, *args],
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                  timeout=timeout, env=env)
            out.seek(0)
            err.seek(0)
            p = subprocess.CompletedProcess(proc.args, proc.returncode, out.read().decode(),
                                            err.read().decode())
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
