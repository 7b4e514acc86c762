"""One daemon under load: 10,000 plain and 2,000 TLS-terminating connections
held at once, each carrying its own bytes there and back and checked by digest;
the daemon's threads stay as they were, no connection is left open in it, and
each round reuses the memory of the one before. The daemon runs with the
environment the packaged service gives it (its allocator settings).

The load runs in rounds, one after the other, so that what the allocator keeps
after the first is told apart from what a leak would add in each later one."""

import asyncio
import hashlib
import os
import random
import ssl
import time

import pytest

from harness import (START_LINE, Daemon, EchoBackend, free_port, raise_descriptor_limit,
                     wait_until)
# harness has put tests/e2e on the path
from tls_certs import TlsCerts, key_pair, write_handoff  # noqa: E402

# The load asked for; scaled down (same mix) where the daemon's descriptors
# cannot hold it, see `load_that_fits`.
PLAIN = int(os.environ.get("KELVANE_LOAD_PLAIN", "10000"))
TLS = int(os.environ.get("KELVANE_LOAD_TLS", "2000"))
# Below this many connections the run would show nothing about load.
SMALLEST_LOAD = 1000
ROUNDS = int(os.environ.get("KELVANE_LOAD_ROUNDS", "3"))
# Connection attempts in flight at once, below the listen backlogs.
CONNECTING = 500
# Connections moving their bytes at the same moment, all others held open and
# quiet: each of these may hold two splice pipes (four descriptors).
EXCHANGING = 500
# Clients spread over a few loopback addresses, so that their ports (and the
# TIME_WAIT entries the first round leaves) do not crowd one address.
CLIENT_ADDRESSES = [f"127.0.0.{n}" for n in range(2, 10)]
# Pipes each daemon thread keeps for later relays (two descriptors each).
POOLED_PIPES_PER_THREAD = 64
# OpenSSL's server keeps up to 20,480 sessions by default; each TLS connection
# of a round may add one of a few KiB.
SESSION_CACHE_ENTRY = 4096
# What the allocator's arenas may still add from one round to the next: with
# malloc_trim called from a debugger, plain rounds stay flat and TLS rounds
# grow only by their sessions, but untrimmed RSS moves by a few MiB more.
ALLOCATOR_NOISE = 8 * 1024 * 1024
# The smallest leak the round-to-round check is meant to catch.
LEAK_PER_CONNECTION = 1024


def payload(i):
    """The bytes of connection `i`: 4 to 44 KiB, different for every connection."""
    return random.Random(i).randbytes(4096 + (i * 7919) % (40 * 1024))


def descriptors_needed(plain, tls, threads):
    """The daemon's descriptors for a load: two sockets per connection, the
    pipes of the relays moving bytes and those its threads keep, and room for
    its own few."""
    return 2 * (plain + tls) + 4 * EXCHANGING + 2 * POOLED_PIPES_PER_THREAD * threads + 256


def load_that_fits(limit, threads):
    """The (plain, TLS) load asked for, or the largest one of the same mix whose
    descriptors fit under `limit`."""
    if descriptors_needed(PLAIN, TLS, threads) <= limit:
        return PLAIN, TLS
    room = (limit - descriptors_needed(0, 0, threads)) // 2
    tls = room * TLS // (PLAIN + TLS)
    return room - tls, tls


# --- The clients -------------------------------------------------------------------------------

async def open_all(plain, tls, plain_port, tls_port, tls_ctx):
    gate = asyncio.Semaphore(CONNECTING)

    async def open_one(i):
        async with gate:
            port, ctx = (plain_port, None) if i < plain else (tls_port, tls_ctx)
            local = (CLIENT_ADDRESSES[i % len(CLIENT_ADDRESSES)], 0)
            return await asyncio.wait_for(asyncio.open_connection(
                "127.0.0.1", port, ssl=ctx, local_addr=local,
                server_hostname="localhost" if ctx else None), 60)

    return await asyncio.gather(*(open_one(i) for i in range(plain + tls)))


async def exchange_all(connections):
    """Sends every connection's bytes and checks what comes back by digest;
    returns the indices whose echo differed or failed, with the reason."""
    gate = asyncio.Semaphore(EXCHANGING)

    async def exchange(i, reader, writer):
        data = payload(i)
        async with gate:
            writer.write(data)
            await writer.drain()
            back = await asyncio.wait_for(reader.readexactly(len(data)), 120)
        return None if hashlib.sha256(back).digest() == hashlib.sha256(data).digest() else "differs"

    results = await asyncio.gather(*(exchange(i, r, w) for i, (r, w) in enumerate(connections)),
                                   return_exceptions=True)
    return [(i, r) for i, r in enumerate(results) if r is not None]


async def close_all(connections):
    for _, writer in connections:
        writer.close()
    await asyncio.gather(*(w.wait_closed() for _, w in connections), return_exceptions=True)


# --- The test ----------------------------------------------------------------------------------

class Rounds:
    """What the load showed, round by round."""

    def __init__(self):
        self.plain = self.tls = 0
        self.threads_at_start = 0
        self.threads_seen = set()
        self.start_rss = 0
        self.held_rss = []
        self.settled_rss = []
        self.held_sockets = []
        self.backend_peaks = []
        self.failures = []
        self.expected_bytes = 0
        self.echoed = []
        self.accepted = []
        self.left_open = []
        self.stderr = b""
        self.stop_status = None


def run_rounds(daemon, backend, plain_port, tls_port, tls_ctx, limit):
    r = Rounds()
    assert wait_until(lambda: daemon.sockets() == 2, 10)
    r.threads_at_start = daemon.threads()
    r.plain, r.tls = load_that_fits(limit, r.threads_at_start)
    if r.plain + r.tls < SMALLEST_LOAD:
        pytest.skip(f"the hard limit of open files, {limit}, leaves room for only "
                    f"{r.plain + r.tls} connections in one daemon")
    if (r.plain, r.tls) != (PLAIN, TLS):
        print(f"\nthe hard limit of open files is {limit} and cannot be raised here: "
              f"{r.plain} plain + {r.tls} TLS connections instead of {PLAIN} + {TLS}")
    total = r.plain + r.tls
    r.expected_bytes = sum(len(payload(i)) for i in range(total))
    r.start_rss = daemon.rss()
    for round_ in range(ROUNDS):
        began = time.monotonic()
        accepted_before, echoed_before = backend.accepted.value, backend.echoed.value
        backend.peak.value = 0
        loop = asyncio.new_event_loop()
        try:
            connections = loop.run_until_complete(
                open_all(r.plain, r.tls, plain_port, tls_port, tls_ctx))
            # Every client is relayed once the backend holds them all at once.
            wait_until(lambda: backend.open_now.value == total, 60)
            r.backend_peaks.append(backend.peak.value)
            r.held_sockets.append(daemon.sockets())
            r.held_rss.append(daemon.rss())
            r.threads_seen.add(daemon.threads())
            r.failures += [(round_, i, e) for i, e in
                           loop.run_until_complete(exchange_all(connections))]
            r.threads_seen.add(daemon.threads())
            loop.run_until_complete(close_all(connections))
            del connections
        finally:
            loop.close()
        wait_until(lambda: daemon.sockets() == 2 and backend.open_now.value == 0, 60)
        r.left_open.append((daemon.sockets() - 2, backend.open_now.value))
        r.echoed.append(backend.echoed.value - echoed_before)
        r.accepted.append(backend.accepted.value - accepted_before)
        r.threads_seen.add(daemon.threads())
        # Freed memory is handed back once a housekeeping look finds few ends.
        r.settled_rss.append(daemon.settled_rss())
        print(f"round {round_ + 1}: {r.plain} plain + {r.tls} TLS connections held at once "
              f"({r.held_sockets[-1]} daemon sockets), {r.echoed[-1]} bytes each way checked, "
              f"{time.monotonic() - began:.1f} s; daemon RSS at start {r.start_rss >> 20} MiB, "
              f"held {r.held_rss[-1] >> 20} MiB, settled {r.settled_rss[-1] >> 20} MiB; "
              f"threads {sorted(r.threads_seen)}")
    r.stderr = daemon.read_stderr()
    r.stop_status = daemon.stop()
    return r


@pytest.fixture(scope="module")
def load(tmp_path_factory):
    limit = raise_descriptor_limit(descriptors_needed(PLAIN, TLS, len(os.sched_getaffinity(0))))
    certs = TlsCerts(tmp_path_factory.mktemp("certs"))
    backend = EchoBackend()
    plain_port, tls_port = free_port(), free_port()
    tunnels = [
        {"listen": {"address": "127.0.0.1", "port": plain_port},
         "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 30}},
        {"listen": {"address": "127.0.0.1", "port": tls_port, "certs": [key_pair(certs.server)]},
         "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 30}},
    ]
    tmpdir = tmp_path_factory.mktemp("tmp")
    daemon = Daemon(write_handoff(tmpdir / "kelvane-load", tunnels), tmpdir)
    tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls_ctx.load_verify_locations(certs.root.cert)
    try:
        yield run_rounds(daemon, backend, plain_port, tls_port, tls_ctx, limit)
    finally:
        if daemon.proc.poll() is None:
            daemon.proc.kill()
        backend.close()


def test_every_connection_is_held_at_once_and_its_bytes_come_back_whole(load):
    total = load.plain + load.tls
    assert load.backend_peaks == [total] * ROUNDS
    assert load.held_sockets == [2 + 2 * total] * ROUNDS
    assert load.failures == [], load.failures[:10]
    assert load.accepted == [total] * ROUNDS
    assert load.echoed == [load.expected_bytes] * ROUNDS


def test_threads_stay_as_they_were(load):
    assert load.threads_seen == {load.threads_at_start}


def test_no_connection_is_left_open(load):
    assert load.left_open == [(0, 0)] * ROUNDS


def test_daemon_serves_on_silently_and_stops_cleanly(load):
    assert load.stderr == START_LINE
    assert load.stop_status == 0


def test_memory_does_not_grow_from_round_to_round(load):
    # Once the earlier rounds have filled the allocator's arenas and the relays'
    # pools, the last may add its TLS sessions to the server's cache and noise,
    # but not a leak of LEAK_PER_CONNECTION for each of its connections.
    total = load.plain + load.tls
    bound = (load.tls * SESSION_CACHE_ENTRY + total * LEAK_PER_CONNECTION + ALLOCATOR_NOISE)
    assert load.settled_rss[-1] - load.settled_rss[-2] < bound, (load.settled_rss, bound)


def test_held_memory_is_reused_from_round_to_round(load):
    # The last round holds its connections in the memory the first one left, give
    # or take a tenth; only its TLS sessions may add to the server's cache.
    first, last = load.held_rss[0], load.held_rss[-1]
    sessions = (ROUNDS - 1) * load.tls * SESSION_CACHE_ENTRY
    assert abs(last - first) <= first / 10 + sessions, (load.held_rss, sessions)
