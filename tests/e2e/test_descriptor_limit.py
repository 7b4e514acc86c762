"""A low limit on open files: the daemon runs fewer event loops while one still
fits beside what it keeps for its signals, listeners and connections, and below
that ends with an abort line that names the limit, never with a signal."""

import os
import resource
import socket
import ssl
import subprocess
import time

import pytest

from conftest import BANNER, KELVANE, Command, free_port, plain_tunnel, wait_listening, write_config
from tls_certs import tls_certs, write_handoff  # noqa: F401 (tls_certs is a fixture)

START_LINE = b"SUCCESS: Start successfully.\n"

# What the daemon with one tunnel holds besides its event loops: the three
# standard streams, the signal set's pipe (two), the listener, and sixteen
# kept for connections. Each loop holds three more.
BESIDE_LOOPS = 3 + 2 + 1 + 16
PER_LOOP = 3
LOWEST_RUNNING = BESIDE_LOOPS + PER_LOOP

CORES = len(os.sched_getaffinity(0))
HARD = resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def loops_within(limit):
    """The event loops the daemon runs under `limit`: one per core while they fit."""
    return min(CORES, (limit - BESIDE_LOOPS) // PER_LOOP)


def too_few(limit, needed=LOWEST_RUNNING):
    return (f"ABORTED: Too few file descriptors: the limit is {limit}, "
            f"at least {needed} are needed.\n").encode()


@pytest.fixture
def limited(tmp_path):
    """Starts kelvane under a limit on open files, soft and hard: prlimit sets
    both and then becomes kelvane, so nothing of the test's threads runs
    between a fork and an exec."""
    started = []

    def _start(soft, hard, args, **kwargs):
        p = Command(["prlimit", f"--nofile={soft}:{hard}", KELVANE, "--mono", *args], **kwargs)
        started.append(p)
        return p

    yield _start
    for p in started:
        p.kill()


def foreground(tmp_path, tunnels):
    return ["--foreground", "--config", write_config(tmp_path / "kelvane.json", tunnels)]


def echo_once(port, message, wrap=None):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        s = wrap(raw) if wrap else raw
        s.sendall(message)
        got = b""
        while len(got) < len(message):
            data = s.recv(65536)
            assert data, got
            got += data
        return got


def wait_for_threads(pid, count, timeout=10):
    """The loops' threads start once the start line is out."""
    deadline = time.monotonic() + timeout
    while len(os.listdir(f"/proc/{pid}/task")) != count and time.monotonic() < deadline:
        time.sleep(0.02)
    return len(os.listdir(f"/proc/{pid}/task"))


# (soft, hard): limits too low for one loop per core on 15 cores (48 runs out
# at the signal set's pipe, 30 at a loop's eventfd), the highest and the lowest
# with one loop, and a low soft limit that the daemon raises to the hard one,
# where every core has its loop.
@pytest.mark.parametrize("soft,hard", [
    (48, 48),
    (30, 30),
    (LOWEST_RUNNING + PER_LOOP - 1, LOWEST_RUNNING + PER_LOOP - 1),
    (LOWEST_RUNNING, LOWEST_RUNNING),
    (20, HARD),
])
def test_runs_the_loops_that_fit_and_relays(limited, backend, tmp_path, soft, hard):
    b = backend()
    port = free_port()
    p = limited(soft, hard, foreground(tmp_path, [plain_tunnel(port, b.port)]))
    assert p.wait_for(START_LINE), (p.proc.poll(), p.stderr)
    wait_listening(port)
    assert wait_for_threads(p.proc.pid, loops_within(hard)) == loops_within(hard)
    for message in (b"a few bytes", b"and a few more, on a second connection"):
        assert echo_once(port, message) == message
    assert p.stderr == START_LINE
    assert p.stop() == 0


# Below the lowest that runs, down to one descriptor beside the standard
# streams: enough to read the configuration, too few for a loop. (With none
# beside them the dynamic loader cannot open the libraries, with or without
# AddressSanitizer; with one, both builds get this far.)
@pytest.mark.parametrize("limit", [LOWEST_RUNNING - 1, 20, 12, 4])
def test_aborts_naming_the_limit_when_not_one_loop_fits(limited, tmp_path, limit):
    p = limited(limit, limit, foreground(tmp_path, [plain_tunnel(free_port(), free_port())]))
    assert p.wait_exit() == 4, p.stderr
    assert p.stderr == too_few(limit)
    assert p.stdout == BANNER + b"\n\n"  # banner, "\n", and "\n" after the abort line


def test_each_listener_counts_towards_the_lowest(limited, tmp_path):
    tunnels = [plain_tunnel(free_port(), free_port()) for _ in range(2)]
    p = limited(LOWEST_RUNNING, LOWEST_RUNNING, foreground(tmp_path, tunnels))
    assert p.wait_exit() == 4, p.stderr
    assert p.stderr == too_few(LOWEST_RUNNING, LOWEST_RUNNING + 1)


def test_daemon_aborts_naming_the_limit(limited, tmp_path):
    handoff = write_handoff(tmp_path / "kelvane-handoff", [plain_tunnel(free_port(), free_port())])
    p = limited(20, 20, ["--daemon", "--config", handoff],
                env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert p.wait_exit() == 4, p.stderr
    assert p.stderr == too_few(20)
    assert not os.path.exists(handoff)


def tls_tunnel_behind_a_prompt(tls_certs, tmp_path, port, backend_port):  # noqa: F811
    """A TLS tunnel whose key asks for its pass phrase, with the answer in a
    file for standard input; the prompt line it prints."""
    key = str(tmp_path / "server-aes128.key")
    subprocess.run(["openssl", "pkey", "-in", tls_certs.server.key, "-traditional", "-aes128",
                    "-passout", "pass:low-limit", "-out", key], check=True, capture_output=True)
    tunnel = plain_tunnel(port, backend_port)
    tunnel["listen"]["certs"] = [{"cert": tls_certs.server.chain, "key": key}]
    answer = tmp_path / "answer"
    answer.write_text("low-limit\n")
    return tunnel, str(answer), f"Enter {key} pass phrase: \n".encode()


# Loading the certificates and asking for the key's pass phrase work under a
# limit this low as well: the abort comes only where the loops would start.
def test_loads_and_prompts_before_aborting(limited, tls_certs, tmp_path):  # noqa: F811
    tunnel, answer, prompt = tls_tunnel_behind_a_prompt(tls_certs, tmp_path, free_port(),
                                                        free_port())
    with open(answer) as stdin:
        p = limited(4, 4, foreground(tmp_path, [tunnel]), stdin=stdin)
    assert p.wait_exit() == 4, p.stderr
    assert p.stderr == prompt + too_few(4)


def test_serves_tls_at_the_lowest_limit(limited, backend, tls_certs, tmp_path):  # noqa: F811
    b = backend()
    port = free_port()
    tunnel, answer, prompt = tls_tunnel_behind_a_prompt(tls_certs, tmp_path, port, b.port)
    with open(answer) as stdin:
        p = limited(LOWEST_RUNNING, LOWEST_RUNNING, foreground(tmp_path, [tunnel]), stdin=stdin)
    assert p.wait_for(START_LINE), (p.proc.poll(), p.stderr)
    wait_listening(port)
    ctx = ssl.create_default_context(cafile=tls_certs.root.cert)
    wrap = lambda raw: ctx.wrap_socket(raw, server_hostname="localhost")  # noqa: E731
    assert echo_once(port, b"through TLS", wrap) == b"through TLS"
    assert p.stderr == prompt + START_LINE
    assert p.stop() == 0
