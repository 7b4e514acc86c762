"""Idle connections hold no copy buffer and no pipe: the daemon's resident
memory grows by a small, bounded amount per idle connection."""

import os
import resource
import socket
import ssl

import pytest

from conftest import free_port, plain_tunnel
from tls_certs import tls_certs  # noqa: F401  (fixture)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads")


# A sanitizer's shadow memory and quarantine make resident sizes mean nothing.
pytestmark = pytest.mark.skipif(
    any(name in os.environ for name in ("ASAN_OPTIONS", "TSAN_OPTIONS")),
    reason="memory per connection is not measured under a sanitizer")


@pytest.fixture
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 9000:
        pytest.skip(f"needs 9000 open files, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_idle(port, count, wrap=None):
    """Connections that have each carried one byte both ways, then stay open."""
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if wrap:
            s = wrap(s)
        s.sendall(b"x")
        assert s.recv(1) == b"x"
        conns.append(s)
    return conns


# Per idle connection, generously above what the relay needs (about 2 KiB plain
# and 25 KiB TLS when measured) and far below one copy buffer per direction
# (2 x 16 KiB) plus a pipe, which is what a leak of either would cost.
@pytest.mark.parametrize("count,limit_kib", [(2000, 12)])
def test_idle_plain_connections_hold_no_buffers(tunnel, backend, many_descriptors, count,
                                                limit_kib):
    b = backend()
    port = free_port()
    p = tunnel([plain_tunnel(port, b.port)], wait_ports=[port])
    warm = open_idle(port, 50)
    before, threads_before = rss_kib(p.proc.pid), threads(p.proc.pid)
    conns = open_idle(port, count)
    grown = rss_kib(p.proc.pid) - before
    assert grown / count < limit_kib, f"{grown / count:.1f} KiB per idle connection"
    assert threads(p.proc.pid) == threads_before
    for s in conns + warm:
        s.close()


def test_idle_tls_connections_hold_no_buffers(tunnel, backend, tls_certs, many_descriptors):  # noqa: F811
    b = backend()
    port = free_port()
    leaf = tls_certs.server
    p = tunnel([{"listen": {"address": "127.0.0.1", "port": port,
                            "certs": [{"cert": leaf.chain, "key": leaf.key}]},
                 "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5}}],
               wait_ports=[port])
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    wrap = lambda s: context.wrap_socket(s, server_hostname="localhost")  # noqa: E731
    warm = open_idle(port, 20, wrap)
    before = rss_kib(p.proc.pid)
    count = 500
    conns = open_idle(port, count, wrap)
    grown = rss_kib(p.proc.pid) - before
    # An idle TLS connection keeps its SSL object but no record buffers.
    assert grown / count < 64, f"{grown / count:.1f} KiB per idle TLS connection"
    for s in conns + warm:
        s.close()
