"""What the load tests share: an echo backend in a process of its own, the
daemon started as the packaged service starts it, and the descriptor limit."""

import asyncio
import multiprocessing
import os
import resource
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from unit_file import unit_environment, unit_settings  # noqa: E402
from proc_fds import open_sockets  # noqa: E402

KELVANE = os.environ.get("KELVANE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "kelvane")
START_LINE = b"SUCCESS: Start successfully.\n"
# A look that moves the resident size by no more than this changed nothing.
SETTLED_WITHIN = 64 * 1024
SERVICE_UNIT = os.path.join(os.path.dirname(__file__), "..", "..", "packaging",
                            "kelvane.service.in")


def raise_descriptor_limit(needed):
    """Raises this process's limit, which the backend and the daemon inherit,
    as far as it may go towards `needed`; returns the hard limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            return needed
        except (ValueError, OSError):
            pass  # raising the hard limit takes CAP_SYS_RESOURCE
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# --- The backend: an echo server in a process of its own ---------------------------------------

def run_backend(port_value, open_now, peak, accepted, echoed, ready):
    async def handle(reader, writer):
        accepted.value += 1
        open_now.value += 1
        peak.value = max(peak.value, open_now.value)
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                echoed.value += len(data)
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            open_now.value -= 1
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096,
                                            reuse_address=True)
        port_value.value = server.sockets[0].getsockname()[1]
        ready.set()
        await server.serve_forever()

    asyncio.run(main())


class EchoBackend:
    def __init__(self):
        ctx = multiprocessing.get_context("fork")
        self.port_value = ctx.Value("i", 0, lock=False)
        self.open_now = ctx.Value("q", 0, lock=False)
        self.peak = ctx.Value("q", 0, lock=False)
        self.accepted = ctx.Value("q", 0, lock=False)
        self.echoed = ctx.Value("q", 0, lock=False)
        ready = ctx.Event()
        self.process = ctx.Process(target=run_backend, daemon=True, args=(
            self.port_value, self.open_now, self.peak, self.accepted, self.echoed, ready))
        self.process.start()
        assert ready.wait(20)
        self.port = self.port_value.value

    def close(self):
        self.process.kill()
        self.process.join(10)


# --- The daemon --------------------------------------------------------------------------------

class Daemon:
    def __init__(self, handoff, tmpdir):
        with open(SERVICE_UNIT) as f:
            service = unit_environment(unit_settings(f.read()))
        env = dict(os.environ, **service, TMPDIR=str(tmpdir))
        self.proc = subprocess.Popen([KELVANE, "--daemon", "--mono", "--config", handoff],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
        os.set_blocking(self.proc.stderr.fileno(), False)
        self.err = b""
        deadline = time.monotonic() + 20
        while START_LINE not in self.read_stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert START_LINE in self.err, self.err

    def read_stderr(self):
        try:
            data = os.read(self.proc.stderr.fileno(), 1 << 20)
            self.err += data or b""
        except BlockingIOError:
            pass
        return self.err

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def threads(self):
        return self.status("Threads")

    def first_loop_wakes(self):
        """How often the thread of the first loop (the process's own, the one
        that hands freed memory back) has gone back to waiting."""
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
        raise KeyError("voluntary_ctxt_switches")

    def settled_rss(self, looks=3, timeout=30):
        """The resident size once the first loop has woken `looks` times since
        the call (on an idle daemon, each a housekeeping look that may hand
        freed memory back) and its last look changed it by no more than
        SETTLED_WITHIN; after `timeout` seconds, the size then."""
        deadline = time.monotonic() + timeout
        first = seen = self.first_loop_wakes()
        sizes = []
        while time.monotonic() < deadline:
            wakes = self.first_loop_wakes()
            if wakes != seen:
                seen = wakes
                sizes.append(self.rss())
                if (wakes - first >= looks and len(sizes) >= 2
                        and abs(sizes[-1] - sizes[-2]) <= SETTLED_WITHIN):
                    return sizes[-1]
            time.sleep(0.05)
        return self.rss()

    def rss(self):
        return self.status("VmRSS") * 1024

    def sockets(self):
        return open_sockets(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.proc.wait(10)


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
