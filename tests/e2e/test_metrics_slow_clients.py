"""Clients that hold the metrics endpoint cannot keep scrapes out: 64 of each
kind that ties a connection up (silent, a partial request, a byte a second, a
whole request whose answer is never read, an answer read but the connection
never closed), alone and all together, leave every one of 90 quick scrapes
answered, by curl and by a real Prometheus, and the tunnels go on relaying.

As root the daemon and every client run in a network namespace of their own
whose TCP send buffers are small, so that an answer nobody reads stays unsent
in the daemon, as over a real network; otherwise on this machine's loopback."""

import ctypes
import fcntl
import json
import os
import selectors
import socket
import subprocess
import termios
import threading
import time

import pytest

from conftest import KELVANE, Backend, Command, echo_handler, free_port, wait_listening
from test_metrics import CURL, echo_through, plain, prometheus, prometheus_query  # noqa: F401

HOLDERS = 64
SCRAPES = 90
REQUEST = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
# Four tunnels make a page of about 20 KiB: more than a client that never
# reads and a small send buffer leave room for.
TUNNELS = 4
# A holder cut off connects again, no sooner than this after its last try.
RECONNECT_SECONDS = 0.02
CLONE_NEWNET = 0x40000000


class HostLoopback:
    """Runs commands and calls on this machine's own loopback."""

    def command(self, argv):
        return argv

    def enter(self):
        pass

    def call(self, fn, *args):
        return fn(*args)

    def close(self):
        pass


class SmallBufferNamespace:
    """A network namespace with its loopback up and TCP send buffers of 8 KiB,
    held by a process of its own; commands run in it through nsenter, and
    calls in a thread that has joined it."""

    SETUP = ("ip link set lo up && sysctl -q -w net.ipv4.tcp_wmem='4096 8192 8192' && "
             "echo ready && exec sleep 3600")

    def __init__(self):
        self.keeper = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", self.SETUP],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
        ready = self.keeper.stdout.readline()
        if ready != b"ready\n":
            self.close()
            raise OSError(self.keeper.stderr.read().decode())
        self.path = f"/proc/{self.keeper.pid}/ns/net"

    def command(self, argv):
        return ["nsenter", f"--net={self.path}", *argv]

    def enter(self):
        """Moves the calling thread, and the sockets it makes from then on, into it."""
        libc = ctypes.CDLL(None, use_errno=True)
        with open(self.path, "rb") as ns:
            if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")

    def call(self, fn, *args):
        outcome = {}

        def run():
            try:
                self.enter()
                outcome["value"] = fn(*args)
            except BaseException as e:  # handed back to the caller's thread
                outcome["error"] = e

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        thread.join(timeout=60)
        assert outcome, f"{fn.__name__} did not return within 60 s"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    def close(self):
        self.keeper.kill()
        self.keeper.wait(timeout=10)


@pytest.fixture
def site():
    if os.geteuid() != 0:
        yield HostLoopback()
        return
    try:
        ns = SmallBufferNamespace()
    except OSError:
        yield HostLoopback()  # no namespaces here (a container that forbids them)
        return
    yield ns
    ns.close()


class Holders:
    """`count` connections of one `kind` to `port`, kept open from a thread of
    their own; a holder that sees its connection closed opens a new one, so
    the pressure lasts until `stop`."""

    # What each kind sends at once.
    KINDS = {
        "silent": b"",
        "partial": REQUEST[:-2],
        "trickle": REQUEST[:1],
        "unread": REQUEST,
        "unclosed": REQUEST,
    }

    def __init__(self, site, kind, count, port):
        self.site, self.kind, self.count, self.port = site, kind, count, port
        self.first_bytes = self.KINDS[kind]
        self.selector = selectors.DefaultSelector()
        self.holders = {}  # socket -> what it has sent and received
        self.launched = 0  # connections that got their first bytes out
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open(self):
        s = socket.socket()
        if self.kind == "unread":
            # A small window: the answer cannot sit whole in the kernels' buffers.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        self.holders[s] = {"sent": 0, "answer": b"", "last_byte": 0.0}
        self.selector.register(s, selectors.EVENT_WRITE)

    def _drop(self, s):
        self.selector.unregister(s)
        s.close()
        del self.holders[s]

    def _connected(self, s, state):
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
            return False
        try:
            s.send(self.first_bytes)
        except OSError:
            return False
        state["sent"] = len(self.first_bytes)
        state["last_byte"] = time.monotonic()
        self.launched += 1
        self.selector.modify(s, selectors.EVENT_READ)
        return True

    def _readable(self, s, state):
        if self.kind == "unread":
            if _bytes_waiting(s) == 0:
                return False  # closed without an answer
            self.selector.unregister(s)  # answered: never read, held open
            return True
        try:
            chunk = s.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            if self.kind == "unclosed" and b"\r\n\r\n" in state["answer"]:
                self.selector.unregister(s)  # answered: held open, never closed
                return True
            return False
        state["answer"] += chunk
        return True

    def _trickle(self, now):
        for s, state in self.holders.items():
            if 0 < state["sent"] < len(REQUEST) and now - state["last_byte"] >= 1:
                try:
                    s.send(REQUEST[state["sent"]:state["sent"] + 1])
                except OSError:
                    continue
                state["sent"] += 1
                state["last_byte"] = now

    def _run(self):
        self.site.enter()
        give_up = time.monotonic() + 120
        last_open = 0.0
        while not self.done.is_set() and time.monotonic() < give_up:
            now = time.monotonic()
            # The first `count` at once, then each one cut off at a bounded pace.
            if len(self.holders) < self.count and (
                    self.launched < self.count or now - last_open >= RECONNECT_SECONDS):
                self._open()
                last_open = now
            for key, events in self.selector.select(timeout=0.005):
                s = key.fileobj
                state = self.holders[s]
                kept = (self._connected(s, state) if events & selectors.EVENT_WRITE
                        else self._readable(s, state))
                if not kept:
                    self._drop(s)
            if self.kind == "trickle":
                self._trickle(now)
        for s in list(self.holders):
            s.close()

    def start(self, timeout=20):
        """Returns once every one of the `count` has connected and sent its bytes."""
        self.thread.start()
        deadline = time.monotonic() + timeout
        while self.launched < self.count:
            assert time.monotonic() < deadline, f"{self.kind} holders did not connect"
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=10)


def _bytes_waiting(s):
    try:
        return int.from_bytes(fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0\0\0\0"), "little")
    except OSError:
        return 0


def scrape(site, port):
    """Whether curl gets the whole page within a bound, as a readiness probe would."""
    done = subprocess.run(site.command([CURL, "-sS", "--max-time", "3", "-D", "-",
                                        f"http://127.0.0.1:{port}/metrics"]),
                          capture_output=True, timeout=20)
    if done.returncode != 0:
        return False
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return (lines[0] == "HTTP/1.1 200 OK" and int(headers.get("content-length", -1)) == len(body)
            and b"kelvane_connections_accepted_total{" in body)


@pytest.fixture
def besieged(site, tmp_path):
    """A daemon with a few echo tunnels and a metrics port; `hold(kinds)` puts
    64 holders of each kind on that port, released at the end."""
    if not CURL:
        pytest.skip("curl is not installed (make test installs it)")
    echo = site.call(Backend, echo_handler)
    ports = [free_port() for _ in range(TUNNELS)]
    metrics = free_port()
    config = tmp_path / "kelvane.json"
    config.write_text(json.dumps({"user": "", "group": "", "metrics": f"127.0.0.1:{metrics}",
                                  "tunnels": [plain(port, echo.port) for port in ports]}))
    p = Command(site.command([KELVANE, "--foreground", "--mono", "--config", str(config)]))
    groups = []

    def hold(kinds):
        for kind in kinds:
            group = Holders(site, kind, HOLDERS, metrics)
            groups.append(group)
            group.start()

    try:
        assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
        site.call(wait_listening, metrics)
        yield {"site": site, "metrics": metrics, "tunnel": ports[0], "hold": hold, "process": p}
    finally:
        for group in groups:
            group.stop()
        p.kill()
        echo.close()


KIND_SETS = [[kind] for kind in Holders.KINDS] + [list(Holders.KINDS)]


@pytest.mark.parametrize("kinds", KIND_SETS, ids=["+".join(k) for k in KIND_SETS])
def test_holding_clients_leave_every_scrape_answered(besieged, kinds):
    site = besieged["site"]
    besieged["hold"](kinds)
    started = time.monotonic()
    answered = sum(scrape(site, besieged["metrics"]) for _ in range(SCRAPES))
    took = time.monotonic() - started
    assert answered == SCRAPES, f"{answered} of {SCRAPES} scrapes answered in {took:.1f} s"
    # The endpoint shares its loop with tunnel clients: they are relayed still.
    site.call(echo_through, besieged["tunnel"], b"relayed beside the holders")
    assert besieged["process"].proc.poll() is None


def test_prometheus_finds_the_daemon_up_while_clients_hold_it(besieged, prometheus):
    site = besieged["site"]
    besieged["hold"](list(Holders.KINDS))
    port = prometheus(f"127.0.0.1:{besieged['metrics']}", site)
    deadline = time.monotonic() + 40
    while True:
        result = site.call(prometheus_query, port, 'count_over_time(up{job="kelvane"}[1m])')
        scrapes = float(result[0]["value"][1]) if result else 0
        if scrapes >= 10:
            break
        assert time.monotonic() < deadline, f"only {scrapes} scrapes recorded"
        time.sleep(0.5)
    worst = site.call(prometheus_query, port, 'min_over_time(up{job="kelvane"}[1m])')
    assert float(worst[0]["value"][1]) == 1, f"down in some of {scrapes:.0f} scrapes"
