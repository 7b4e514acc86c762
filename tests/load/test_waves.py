"""Ten waves of plain connections through one tunnel: each wave is opened and
held at once, carries a byte each way, then closes. The daemon's memory after
the last wave is near what it was after the first: each wave reuses what the
ones before it left rather than adding to it."""

import asyncio
import os
import time

import pytest

from harness import Daemon, EchoBackend, free_port, raise_descriptor_limit, wait_until
# harness has put tests/e2e on the path
from tls_certs import write_handoff  # noqa: E402

CONNECTIONS = int(os.environ.get("KELVANE_WAVE_CONNECTIONS", "10000"))
WAVES = 10
SMALLEST_WAVE = 1000
# Connection attempts in flight at once, below the listen backlogs.
CONNECTING = 500
CLIENT_ADDRESSES = [f"127.0.0.{n}" for n in range(2, 10)]
# The daemon's own descriptors beside two sockets per connection: its loops,
# the pipes its threads keep for splicing, and a margin.
DAEMON_OWN = 2048
# Each wave, opened, held and closed, within this many seconds.
WAVE_SECONDS = 120
# A generous bound on the growth from the first wave to the last.
GROWTH = 0.10


async def one_wave(port, count):
    gate = asyncio.Semaphore(CONNECTING)

    async def open_one(i):
        async with gate:
            local = (CLIENT_ADDRESSES[i % len(CLIENT_ADDRESSES)], 0)
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, local_addr=local), 30)
            writer.write(b"x")
            await writer.drain()
            assert await asyncio.wait_for(reader.readexactly(1), 30) == b"x"
            return writer

    return await asyncio.gather(*(open_one(i) for i in range(count)))


async def close_all(writers):
    for writer in writers:
        writer.close()
    await asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True)


class Waves:
    def __init__(self):
        self.held_rss = []
        self.settled_rss = []
        self.held_backend = []
        self.left_open = []


@pytest.fixture(scope="module")
def waves(tmp_path_factory):
    limit = raise_descriptor_limit(2 * CONNECTIONS + DAEMON_OWN)
    count = min(CONNECTIONS, (limit - DAEMON_OWN) // 2)
    if count < SMALLEST_WAVE:
        pytest.skip(f"the hard limit of open files, {limit}, cannot be raised here and leaves "
                    f"room for only {count} connections in one daemon")
    if count < CONNECTIONS:
        print(f"\nthe hard limit of open files is {limit} and cannot be raised here: "
              f"waves of {count} connections instead of {CONNECTIONS}")
    backend = EchoBackend()
    port = free_port()
    tunnels = [{"listen": {"address": "127.0.0.1", "port": port},
                "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 30}}]
    tmpdir = tmp_path_factory.mktemp("tmp")
    daemon = Daemon(write_handoff(tmpdir / "kelvane-waves", tunnels), tmpdir)
    w = Waves()
    try:
        assert wait_until(lambda: daemon.sockets() == 1, 10)
        for n in range(WAVES):
            began = time.monotonic()
            loop = asyncio.new_event_loop()
            try:
                writers = loop.run_until_complete(
                    asyncio.wait_for(one_wave(port, count), WAVE_SECONDS))
                w.held_backend.append(backend.open_now.value)
                w.held_rss.append(daemon.rss())
                loop.run_until_complete(close_all(writers))
                del writers
            finally:
                loop.close()
            wait_until(lambda: daemon.sockets() == 1 and backend.open_now.value == 0,
                       WAVE_SECONDS)
            w.left_open.append((daemon.sockets() - 1, backend.open_now.value))
            # Freed memory is handed back once a housekeeping look finds few ends.
            w.settled_rss.append(daemon.settled_rss())
            print(f"wave {n + 1}: {count} plain connections held at once, "
                  f"{time.monotonic() - began:.1f} s; daemon RSS held {w.held_rss[-1] >> 10} KiB, "
                  f"settled {w.settled_rss[-1] >> 10} KiB")
        w.count = count
        yield w
    finally:
        daemon.stop()
        backend.close()


def test_every_wave_is_held_at_once_and_closed(waves):
    assert waves.held_backend == [waves.count] * WAVES
    assert waves.left_open == [(0, 0)] * WAVES


@pytest.mark.parametrize("figure", ["held_rss", "settled_rss"])
def test_memory_after_the_last_wave_is_near_the_first(waves, figure):
    first, last = getattr(waves, figure)[0], getattr(waves, figure)[-1]
    assert abs(last - first) <= GROWTH * first, getattr(waves, figure)
