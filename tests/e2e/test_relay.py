"""Plain tunnels end to end: bytes relayed exactly, half-close, failures and
their warnings, signals."""

import hashlib
import os
import signal
import socket
import threading
import time

import pytest

from conftest import (BANNER, connect_when_listening, digest_after_eof_handler, free_port, plain_tunnel, recv_all,
                      wait_listening, write_config)


def test_large_transfer_with_half_close_arrives_whole(tunnel, backend):
    b = backend(digest_after_eof_handler)
    port = free_port()
    tunnel([plain_tunnel(port, b.port)], wait_ports=[port])
    payload = os.urandom(32 * 1024 * 1024)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)  # the reply comes only after this end
        reply = recv_all(s)
    assert reply == f"{len(payload)} {hashlib.sha256(payload).hexdigest()}".encode()


def test_many_concurrent_connections_echo_exactly(tunnel, backend):
    b = backend()
    port = free_port()
    tunnel([plain_tunnel(port, b.port)], wait_ports=[port])
    failures = []

    def client(i):
        data = os.urandom(64 * 1024 + i)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                sender = threading.Thread(target=s.sendall, args=(data,))
                sender.start()
                got = bytearray()
                while len(got) < len(data):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got.extend(chunk)
                sender.join()
                if bytes(got) != data:
                    failures.append(i)
        except OSError as e:
            failures.append((i, e))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert failures == []


def test_backend_closing_first_ends_the_client(tunnel, backend):
    def greet_and_close(conn):
        conn.sendall(b"bye")

    b = backend(greet_and_close)
    port = free_port()
    tunnel([plain_tunnel(port, b.port)], wait_ports=[port])
    with socket.create_connection(("127.0.0.1", port)) as s:
        assert recv_all(s, timeout=10) == b"bye"


def test_refused_backend_warns_closes_client_and_keeps_accepting(tunnel):
    port, dead = free_port(), free_port()
    p = tunnel([plain_tunnel(port, dead)])
    line = (f"WARNING: Failed to dial to backend server: <127.0.0.1:{port} -> 127.0.0.1:{dead}>.\n"
            f"         Error: dial tcp 127.0.0.1:{dead}: connect: Connection refused.\n").encode()
    for attempt in range(1, 3):
        with connect_when_listening(port) as s:
            assert recv_all(s, timeout=10) == b""
        deadline = time.monotonic() + 5
        while p.stderr.count(line) < attempt and time.monotonic() < deadline:
            time.sleep(0.02)
        assert p.stderr.count(line) == attempt


def test_dial_time_out_warns(tunnel):
    # A backend whose accept queue is full drops further connection attempts.
    stuck = socket.socket()
    stuck.bind(("127.0.0.1", 0))
    stuck.listen(0)
    fillers = []
    for _ in range(3):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(stuck.getsockname())
        fillers.append(f)
    time.sleep(0.2)
    port = free_port()
    p = tunnel([plain_tunnel(port, stuck.getsockname()[1], timeout=1)], wait_ports=[port])
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        assert recv_all(s, timeout=15) == b""
    assert time.monotonic() - started < 8
    assert p.wait_for(b": i/o timeout.\n")
    for f in fillers:
        f.close()
    stuck.close()


def test_busy_port_fails_one_tunnel_and_the_other_serves(tunnel, backend):
    b = backend()
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    good = free_port()
    p = tunnel([plain_tunnel(busy.getsockname()[1], b.port), plain_tunnel(good, b.port)],
               wait_ports=[good])
    assert p.wait_for(f"WARNING: Failed to start tunnel: <127.0.0.1:{busy.getsockname()[1]} -> "
                      f"127.0.0.1:{b.port}>.\n         Error: listen tcp ".encode())
    assert b"Address already in use" in p.stderr
    with socket.create_connection(("127.0.0.1", good)) as s:
        s.sendall(b"ping")
        assert s.recv(4) == b"ping"
    assert b"No tunnels were activated." not in p.stderr
    busy.close()


def test_every_tunnel_failing_aborts_once_with_status_4(start, tmp_path):
    from conftest import write_config
    tunnels = [plain_tunnel(port, 1, listen_address=address)
               for port, address in [(-1, "127.0.0.1"), (70000, "127.0.0.1"), (1, "[::1]")]]
    p = start(["--foreground", "--mono", "--config", write_config(tmp_path / "k.json", tunnels)])
    assert p.wait_exit() == 4
    err = p.stderr
    assert err.count(b"WARNING: Failed to start tunnel: ") == 3
    assert err.count(b"ABORTED: No tunnels were activated.\n") == 1
    assert err.index(b"SUCCESS: Start successfully.\n") < err.index(b"ABORTED")
    assert p.stdout.endswith(b"\n\n")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
def test_stop_signals_end_with_status_0_even_while_relaying(tunnel, backend, sig):
    b = backend()
    port = free_port()
    p = tunnel([plain_tunnel(port, b.port)], wait_ports=[port])
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"x")
        assert s.recv(1) == b"x"
        assert p.stop(sig) == 0
    assert p.stdout == BANNER + b"\n\n"


def test_no_tunnels_waits_for_a_signal(tunnel):
    p = tunnel([])
    time.sleep(0.3)
    assert p.proc.poll() is None
    assert p.stop(signal.SIGINT) == 0


@pytest.mark.parametrize("mono,line", [
    (True, b"\nKelvane PID: %d\n"),
    (False, b"\n\x1b[38;5;27;1mKelvane PID: \x1b[0m\x1b[38;5;13m%d\x1b[0m\n"),
])
def test_pid_line(start, tmp_path, mono, line):
    from conftest import write_config
    config = write_config(tmp_path / "k.json", [])
    p = start(["--foreground", "--show-pid", "--config", config] + (["--mono"] if mono else []))
    assert p.wait_for(b"Start successfully.")
    assert p.wait_for(line % p.proc.pid, stream="stdout")


@pytest.mark.parametrize("family,host", [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")])
def test_empty_listen_address_serves_both_families(tunnel, backend, family, host):
    b = backend()
    port = free_port(socket.AF_INET6)
    tunnel([plain_tunnel(port, b.port, listen_address="")])
    wait_listening(port, host=host)
    with socket.socket(family) as s:
        s.settimeout(10)
        s.connect((host, port))
        s.sendall(b"both")
        assert s.recv(4) == b"both"


def test_ipv6_literal_on_both_sides(tunnel, backend):
    b = backend(host="::1", family=socket.AF_INET6)
    port = free_port(socket.AF_INET6)
    p = tunnel([plain_tunnel(port, b.port, listen_address="::1", connect_address="::1")])
    wait_listening(port, host="::1")
    with socket.create_connection(("::1", port)) as s:
        s.sendall(b"six")
        assert s.recv(3) == b"six"
    assert p.proc.poll() is None


def test_client_reset_mid_stream_leaves_the_tunnel_serving(tunnel, backend):
    b = backend()
    port = free_port()
    tunnel([plain_tunnel(port, b.port)], wait_ports=[port])
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(os.urandom(100000))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()  # RST
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"still")
        assert s.recv(5) == b"still"


def test_one_event_loop_per_processor_it_may_run_on(start, tmp_path, backend):
    """A daemon pinned to some processors (taskset, a cpuset) runs one thread
    per processor of its mask, not per processor of the machine, and relays."""
    allowed = sorted(os.sched_getaffinity(0))
    b = backend()
    for cpus in (allowed[:1], allowed[:2]):
        port = free_port()
        config = write_config(tmp_path / f"kelvane-{len(cpus)}.json", [plain_tunnel(port, b.port)])
        p = start(["--foreground", "--mono", "--config", config],
                  preexec_fn=lambda cpus=cpus: os.sched_setaffinity(0, cpus))
        assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
        wait_listening(port)
        # ThreadSanitizer starts a thread of its own along with the daemon's first.
        sanitizer = 1 if "TSAN_OPTIONS" in os.environ and len(cpus) > 1 else 0
        assert len(os.listdir(f"/proc/{p.proc.pid}/task")) == len(cpus) + sanitizer
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"ping")
            assert s.recv(4) == b"ping"
        p.kill()
