"""Bounded waits, and what a running process does while the test waits: the
system calls it makes over a window, counted by strace, which a process that
spins makes by the thousand and a waiting one by the handful."""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

import pytest


def wait_until(condition, timeout=10, interval=0.02):
    """Whether `condition()` held within `timeout` seconds (looked at once more
    at the end)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()


# Each thread of an idle daemon wakes once a second for its housekeeping, and
# each wake is a few calls; a spinning thread makes thousands in that time,
# even when strace's stops slow it a hundredfold.
CALLS_PER_THREAD_SECOND = 25


def quiet_bound(pid, seconds):
    """The most system calls that a daemon doing nothing but its housekeeping
    makes in `seconds`: far below what one spinning thread makes."""
    return int(CALLS_PER_THREAD_SECOND * len(os.listdir(f"/proc/{pid}/task")) * seconds) + 100


class SyscallCount:
    """The system calls of every thread of `pid` from entering the block to
    leaving it, counted by strace: `total`, and `calls[name]` for each."""

    def __init__(self, pid):
        self.pid = pid
        self.total = 0
        self.calls = {}
        self._strace = None
        self._out = None

    def __enter__(self):
        strace = shutil.which("strace")
        if strace is None:
            pytest.skip("strace is not installed (apt-get install strace)")
        fd, self._out = tempfile.mkstemp(prefix="kelvane-strace-")
        os.close(fd)
        threads = len(os.listdir(f"/proc/{self.pid}/task"))
        self._strace = subprocess.Popen([strace, "-c", "-f", "-p", str(self.pid), "-o", self._out],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # strace names the threads it attached to on its first line.
        first = ""
        if select.select([self._strace.stderr], [], [], 20)[0]:
            first = self._strace.stderr.readline().decode()
        attached = re.match(r"(?:\S*/)?strace: Process \d+ attached(?: with (\d+) threads)?", first)
        if attached is None:
            self._strace.kill()
            self._strace.wait()
            os.unlink(self._out)
            pytest.skip(f"strace cannot attach here: {first.strip() or 'nothing said in 20 s'}")
        assert int(attached.group(1) or 1) >= threads, first
        return self

    def __exit__(self, *exc):
        self._strace.send_signal(signal.SIGINT)
        try:
            self._strace.wait(timeout=20)
        finally:
            if self._strace.poll() is None:
                self._strace.kill()
                self._strace.wait()
            self._strace.stderr.close()
        with open(self._out) as f:
            report = f.read()
        os.unlink(self._out)
        self.calls = parse_summary(report)
        self.total = sum(self.calls.values())
        return False

    def __repr__(self):
        busiest = sorted(self.calls.items(), key=lambda kv: -kv[1])[:6]
        return f"{self.total} system calls ({', '.join(f'{n} {c}' for n, c in busiest)})"


def parse_summary(report):
    """{system call: calls} from the table that `strace -c` writes."""
    calls = {}
    for line in report.splitlines():
        words = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(words) in (5, 6) and words[3].isdigit() and words[-1] != "total":
            calls[words[-1]] = int(words[3])
    return calls


def calls_over(pid, seconds):
    """The system calls that `pid` makes over the next `seconds`."""
    with SyscallCount(pid) as count:
        time.sleep(seconds)  # the window measured, not a wait for anything
    return count
