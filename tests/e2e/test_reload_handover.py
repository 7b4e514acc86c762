"""What a reload hands over besides the tunnels' listeners: the old daemon's
output and colour choice, its metrics listener and counts, its control socket
and socket files; who may ask for it; and a reload that survives either
side ending on the way."""

import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import (KELVANE, echo_handler, free_port, plain_tunnel, reachable_directory,
                      wait_listening)
from control_support import (KELVANECTL, ControlSite, ctl, daemon_pid, request,  # noqa: F401
                             site, wait_gone)
from test_metrics import prometheus, prometheus_query  # noqa: F401 (fixture)
from test_takeover import unix_echo

ROOT = os.geteuid() == 0


@pytest.fixture
def echo(backend):
    return backend(echo_handler)


def echo_once(port, payload=b"ping"):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.sendall(payload)
        got = b""
        while len(got) < len(payload):
            chunk = c.recv(len(payload) - len(got))
            assert chunk, "closed before the echo"
            got += chunk
        return got


def wait_until(condition, timeout=10, what="the condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"no {what} within {timeout} s"
        time.sleep(0.01)


def children_of(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def test_the_new_daemon_writes_where_the_old_one_wrote_and_keeps_its_colours(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)], **{"log-connections": True})
    first = site.start([port])
    old = first.pid
    # Without --mono, and its output to a pipe that the test reads to its end:
    # it returns once kelvanectl has ended, as `$(kelvanectl reload)` does.
    started = time.monotonic()
    p = subprocess.run([KELVANECTL, "reload", "--config", site.config], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
    took = time.monotonic() - started
    assert p.returncode == 0, p.stderr
    assert took < 10, took
    new = daemon_pid(site.socket)
    site.pids.add(new)
    assert new != old
    plain = re.sub(rb"\x1b\[[0-9;]*m", b"", p.stderr)
    assert f"SUCCESS: Reloaded: daemon {new} took over from daemon {old}.\n".encode() in plain
    before = len(first.stderr) + len(first.stdout)
    client = socket.create_connection(("127.0.0.1", port), timeout=5)
    client.sendall(b"after")
    assert client.recv(5) == b"after"
    local = client.getsockname()[1]
    client.close()
    wait_until(lambda: f"client=127.0.0.1:{local}".encode() in first.stderr + first.stdout,
               what="connection line in the daemon's own log")
    later = (first.stderr + first.stdout)[before:]
    assert b"\x1b[" not in later  # still mono, though kelvanectl ran in colour
    assert b"Took the listeners over from daemon" in first.stderr
    assert f"{local}".encode() not in p.stdout + p.stderr
    assert wait_gone(old)


def test_a_foreground_instance_refuses_a_reload_and_goes_on(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    p = site.start_foreground([port])
    r = site.reload()
    assert r.returncode == 1
    assert (f"ABORTED: The daemon on {site.socket} refused.\n"
            "         Error: this instance runs in the foreground and cannot be reloaded; "
            "restart it.\n") in r.stderr
    assert p.proc.poll() is None
    assert echo_once(port) == b"ping"
    assert daemon_pid(site.socket) == p.proc.pid
    assert b"Handing the listeners over" not in p.stderr


def as_nobody(*argv):
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *argv]


TAKEOVER_PROBE = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(sys.argv[1])
s.sendall(b"takeover\\n")
got, fds = b"", []
while True:
    data, passed, _, _ = socket.recv_fds(s, 4096, 8)
    fds += passed
    if not data:
        break
    got += data
print(len(fds), got.decode(), end="")
"""


@pytest.fixture
def nobody_site():
    """A site whose daemon root starts as nobody, with programs nobody can run."""
    if not ROOT:
        pytest.skip("starting a daemon as another user needs root")
    root = pathlib.Path(reachable_directory())
    for program in (KELVANE, KELVANECTL):
        target = root / os.path.basename(program)
        shutil.copy2(program, target)
        os.chmod(target, 0o755)
    run_dir = root / "run"
    run_dir.mkdir(mode=0o755)
    nobody = pwd.getpwnam("nobody")
    os.chown(run_dir, nobody.pw_uid, nobody.pw_gid)
    s = ControlSite(run_dir)
    s.kelvane, s.kelvanectl = str(root / "kelvane"), str(root / "kelvanectl")
    yield s
    s.close()
    shutil.rmtree(root, ignore_errors=True)


def start_daemon_as_root(s, port):
    """Starts the site's daemon as root starts it, its output in daemon.out and
    daemon.err; its pid once it listens on `port` and its control socket."""
    with open(s.dir / "daemon.out", "wb") as o, open(s.dir / "daemon.err", "wb") as e:
        assert subprocess.run([s.kelvane, "--mono", "--config", s.config], stdout=o, stderr=e,
                              stdin=subprocess.DEVNULL, timeout=20).returncode == 0
    wait_listening(port)
    wait_until(lambda: os.path.exists(s.socket), what="control socket")
    pid = daemon_pid(s.socket)
    s.pids.add(pid)
    return pid


def test_the_daemons_own_user_is_refused_the_takeover_but_keeps_status_drain_and_stop(
        nobody_site, echo):
    s = nobody_site
    port = free_port()
    s.write([plain_tunnel(port, echo.port)], user="nobody", group="nogroup")
    err = s.dir / "daemon.err"
    pid = start_daemon_as_root(s, port)
    assert os.stat(f"/proc/{pid}").st_uid == pwd.getpwnam("nobody").pw_uid
    probe = subprocess.run(as_nobody("/usr/bin/python3", "-c", TAKEOVER_PROBE, s.socket),
                           capture_output=True, text=True, timeout=20)
    assert probe.stdout == ("0 error: only root takes the listeners over "
                            "(kelvanectl reload as root)\n"), probe.stderr
    assert b"Handing the listeners over" not in err.read_bytes()
    assert echo_once(port) == b"ping"
    mine = ["--socket", s.socket]
    status = subprocess.run(as_nobody(s.kelvanectl, "--mono", "status", *mine),
                            capture_output=True, text=True, timeout=20)
    assert status.returncode == 0 and status.stdout.startswith(f"daemon {pid}\n"), status.stderr
    drain = subprocess.run(as_nobody(s.kelvanectl, "--mono", "drain", "--timeout", "5", *mine),
                           capture_output=True, text=True, timeout=30)
    assert drain.returncode == 0, drain.stderr
    assert wait_gone(pid)
    nobody = pwd.getpwnam("nobody").pw_uid
    # And a stop from that user, on a daemon started anew.
    pid = start_daemon_as_root(s, port)
    stop = subprocess.run(as_nobody(s.kelvanectl, "--mono", "stop", *mine),
                          capture_output=True, text=True, timeout=20)
    assert stop.returncode == 0, stop.stderr
    assert wait_gone(pid)
    assert re.search(rf"SUCCESS: Stopping, as process \d+ of user id {nobody} asked.\n".encode(),
                     err.read_bytes())


def test_a_daemon_with_no_privilege_beyond_its_user_lets_that_user_reload_it(nobody_site, echo):
    s = nobody_site
    port = free_port()
    s.write([plain_tunnel(port, echo.port)])  # user "": whoever starts it
    err = s.dir / "daemon.err"
    with open(err, "wb") as e:
        start = subprocess.run(as_nobody(s.kelvane, "--mono", "--config", s.config),
                               stdout=e, stderr=e, stdin=subprocess.DEVNULL, timeout=20,
                               cwd=str(s.dir))
    assert start.returncode == 0, err.read_text()
    wait_listening(port)
    wait_until(lambda: os.path.exists(s.socket), what="control socket")
    old = daemon_pid(s.socket)
    s.pids.add(old)
    r = subprocess.run(as_nobody(s.kelvanectl, "--mono", "reload", "--config", s.config),
                       capture_output=True, text=True, timeout=60, cwd=str(s.dir))
    assert r.returncode == 0, r.stderr + err.read_text()
    new = daemon_pid(s.socket)
    s.pids.add(new)
    assert new != old and wait_gone(old)
    assert echo_once(port) == b"ping"


def test_a_new_daemon_that_dies_early_is_reported_at_once_and_its_hand_off_removed(
        site, echo, tmp_path):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    first = site.start([port])
    # kelvanectl starts the kelvane beside it: here one that is killed before
    # it reads anything, as a crash at start would.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shutil.copy2(KELVANECTL, bin_dir / "kelvanectl")
    (bin_dir / "kelvane").write_text("#!/bin/sh\nkill -KILL $$\n")
    os.chmod(bin_dir / "kelvane", 0o755)
    handoff_dir = tmp_path / "handoff"
    handoff_dir.mkdir(mode=0o700)
    started = time.monotonic()
    r = subprocess.run([str(bin_dir / "kelvanectl"), "--mono", "reload", "--config", site.config],
                       capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, TMPDIR=str(handoff_dir)))
    assert time.monotonic() - started < 10  # not the 60 s a reload may wait
    assert r.returncode == 1
    assert (f"ABORTED: Reload failed; daemon {first.pid} goes on.\n") in r.stderr
    assert "did not take over: it ended with signal 9." in r.stderr
    assert os.listdir(handoff_dir) == []
    assert first.wait_for(b"failed: the new daemon ")
    assert daemon_pid(site.socket) == first.pid
    assert echo_once(port) == b"ping"


def pending_connections(path):
    """Connections waiting in the accept queue of the Unix socket at `path`."""
    out = subprocess.run(["ss", "-xlnH"], capture_output=True, text=True, timeout=10).stdout
    for line in out.splitlines():
        fields = line.split()
        if path in fields:
            return int(fields[2])
    return 0


class Churn(threading.Thread):
    """One client after another to the port until stopped, counting the
    connections refused once `since` is set (the new daemon is up by then)."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.ok, self.refused_after = port, 0, 0
        self.since = None
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                echo_once(self.port)
                self.ok += 1
            except ConnectionRefusedError:
                if self.since is not None:
                    self.refused_after += 1
            except (OSError, AssertionError):
                # Cut by the old daemon's end, which is the point of the test.
                pass


@pytest.mark.parametrize("point", ["before it answers", "after it handed over"])
def test_an_old_daemon_killed_mid_handover_leaves_the_new_one_listening_on_every_port(
        site, echo, point):
    ports = [free_port() for _ in range(3)]
    site.write([plain_tunnel(p, echo.port) for p in ports])
    first = site.start(ports)
    old = first.pid
    churn = Churn(ports[0])
    churn.start()
    try:
        if point == "before it answers":
            os.kill(old, signal.SIGSTOP)
            reload = subprocess.Popen([KELVANECTL, "--mono", "reload", "--config", site.config],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            wait_until(lambda: pending_connections(site.socket) > 0,
                       what="kelvanectl waiting on the stopped daemon")
            os.kill(old, signal.SIGKILL)
        else:
            reload = subprocess.Popen([KELVANECTL, "--mono", "reload", "--config", site.config],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            wait_until(lambda: b"Handing the listeners over" in first.stderr, timeout=10,
                       what="hand-over")
            os.kill(old, signal.SIGSTOP)
            wait_until(lambda: children_of(reload.pid) or reload.poll() is not None,
                       what="new daemon")
            os.kill(old, signal.SIGKILL)
        out, err = reload.communicate(timeout=60)
        assert reload.returncode == 0, err
        new = daemon_pid(site.socket)
        site.pids.add(new)
        assert new != old
        if point == "before it answers":
            # Nothing came, not even its pid: the new daemon opened all three
            # tunnels and the control socket itself.
            assert (f"WARNING: Reload went on without the daemon on {site.socket}, which ended "
                    "during the handover") in err
            assert f"daemon {new} opened 4 listeners itself.\n" in err
            assert (f"SUCCESS: Reloaded: daemon {new} took over from the daemon on "
                    f"{site.socket}.\n") in err
        else:
            assert f"SUCCESS: Reloaded: daemon {new} took over from daemon {old}.\n" in err
        churn.since = time.monotonic()
        for port in ports:
            assert echo_once(port) == b"ping"
        wait_until(lambda: churn.ok > 20, what="clients after the reload")
    finally:
        churn.stop.set()
        churn.join(timeout=20)
    assert churn.refused_after == 0


def test_stop_and_drain_remove_the_control_socket_and_a_reload_keeps_it(site, echo):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    first = site.start([port])
    inode = os.lstat(site.socket).st_ino
    assert site.reload().returncode == 0
    assert first.wait_exit() == 0
    assert os.lstat(site.socket).st_ino == inode  # served by the new daemon
    new = daemon_pid(site.socket)
    stop = ctl(["stop", "--config", site.config])
    assert stop.returncode == 0, stop.stderr
    assert wait_gone(new)
    assert not os.path.lexists(site.socket)
    assert re.search(rb"SUCCESS: Stopping, as process \d+ of user id %d asked.\n" % os.geteuid(),
                     first.stderr)  # the new daemon wrote to the same file
    again = site.start([port])
    drain = ctl(["drain", "--config", site.config])
    assert drain.returncode == 0, drain.stderr
    assert again.wait_exit() == 0
    assert not os.path.lexists(site.socket)


def test_a_unix_tunnel_dropped_by_a_reload_loses_its_socket_file_and_a_kept_one_serves(site,
                                                                                       echo):
    kept, dropped = str(site.dir / "kept.sock"), str(site.dir / "dropped.sock")

    def unix_tunnel(path):
        return {"listen": {"address": "unix:" + path},
                "connect": {"address": "127.0.0.1", "port": echo.port, "timeout": 5}}

    site.write([unix_tunnel(kept), unix_tunnel(dropped)])
    first = site.start()
    assert unix_echo(kept, b"ping") == b"ping" and unix_echo(dropped, b"ping") == b"ping"
    kept_inode = os.lstat(kept).st_ino
    site.write([unix_tunnel(kept)])
    assert site.reload().returncode == 0
    assert first.wait_exit() == 0
    assert not os.path.lexists(dropped)
    assert os.lstat(kept).st_ino == kept_inode
    assert unix_echo(kept, b"ping") == b"ping"


def test_prometheus_sees_the_target_up_and_no_counter_fall_across_five_reloads(site, echo,
                                                                              prometheus):
    port, metrics = free_port(), free_port()
    site.write([plain_tunnel(port, echo.port)], metrics=f"127.0.0.1:{metrics}")
    site.start([port])
    prom = prometheus(f"127.0.0.1:{metrics}")
    wait_until(lambda: prometheus_query(prom, "up") and
               prometheus_query(prom, "up")[0]["value"][1] == "1", timeout=20,
               what="first scrape")
    began = time.time()
    served = 0
    for _ in range(5):
        for _ in range(5):
            echo_once(port)
            served += 1
        r = site.reload()
        assert r.returncode == 0, r.stderr
        time.sleep(1.5)  # pacing between reloads, so that each is scraped around
    window = f"[{int(time.time() - began) + 5}s]"

    def scraped_accepts():
        result = prometheus_query(prom, "kelvane_connections_accepted_total")
        return int(float(result[0]["value"][1])) if result else -1

    # The start's own probes of the listener are counted too: at least ours.
    wait_until(lambda: scraped_accepts() >= served, timeout=10, what="the counts scraped")
    ups = prometheus_query(prom, f"min_over_time(up{window})")
    assert ups and ups[0]["value"][1] == "1", ups
    samples = prometheus_query(prom, f"count_over_time(up{window})")
    assert int(samples[0]["value"][1]) >= 5, samples
    resets = prometheus_query(prom, f"resets(kelvane_connections_accepted_total{window})")
    assert resets and all(r["value"][1] == "0" for r in resets), resets
    bytes_resets = prometheus_query(prom, f"resets(kelvane_bytes_total{window})")
    assert all(r["value"][1] == "0" for r in bytes_resets), bytes_resets


def test_a_reload_whose_metrics_address_is_taken_fails_and_the_old_daemon_goes_on(site, echo):
    port, metrics, taken = free_port(), free_port(), socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    site.write([plain_tunnel(port, echo.port)], metrics=f"127.0.0.1:{metrics}")
    first = site.start([port])
    wait_listening(metrics)
    busy = taken.getsockname()[1]
    site.write([plain_tunnel(port, echo.port)], metrics=f"127.0.0.1:{busy}")
    r = site.reload()
    taken.close()
    assert r.returncode == 1, r.stderr
    assert f"ABORTED: Reload failed; daemon {first.pid} goes on.\n" in r.stderr
    assert f"the metrics endpoint on 127.0.0.1:{busy} did not start" in r.stderr
    assert daemon_pid(site.socket) == first.pid
    assert echo_once(port) == b"ping"
    with socket.create_connection(("127.0.0.1", metrics), timeout=5) as scrape:
        scrape.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        assert scrape.recv(12).endswith(b" 200")


IMPOSTOR = """
import os, socket, sys
path, announce = sys.argv[1], sys.argv[2]
os.rename(path, path + ".real")
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(1)
print("listening", flush=True)
c, _ = s.accept()
c.settimeout(20)
c.recv(4096)
pid = os.getpid() if announce == "self" else int(announce)
c.sendall(f"pid {pid}\\nmono 1\\nend\\n".encode())
while c.recv(4096):
    pass
"""


@pytest.mark.parametrize("announce", ["self", "the daemon"])
def test_root_hands_the_service_only_to_the_daemon_root_started_not_to_its_users_impostor(
        nobody_site, echo, announce):
    s = nobody_site
    port = free_port()
    s.write([plain_tunnel(port, echo.port)], user="nobody", group="nogroup")
    pid = start_daemon_as_root(s, port)
    # The daemon's user owns the run directory: it can put a socket of its own
    # where root's reload looks.
    impostor = subprocess.Popen(
        as_nobody("/usr/bin/python3", "-c", IMPOSTOR, s.socket,
                  "self" if announce == "self" else str(pid)), stdout=subprocess.PIPE)
    try:
        assert impostor.stdout.readline() == b"listening\n"
        r = subprocess.run([s.kelvanectl, "--mono", "reload", "--config", s.config],
                           capture_output=True, text=True, timeout=60)
    finally:
        impostor.kill()
        impostor.wait(timeout=10)
    assert r.returncode == 1, r.stderr
    assert f"ABORTED: Refused the control socket {s.socket}.\n" in r.stderr
    why = ("holds no privilege that root gave it" if announce == "self"
           else f"it names itself daemon {pid} but is process {impostor.pid}")
    assert why in r.stderr
    assert "Reloaded" not in r.stderr
    # The daemon root started is untouched, and root reloads it once its socket is back.
    os.replace(s.socket + ".real", s.socket)
    assert echo_once(port) == b"ping"
    r = subprocess.run([s.kelvanectl, "--mono", "reload", "--config", s.config],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    new = daemon_pid(s.socket)
    s.pids.add(new)
    assert new != pid and wait_gone(pid)
    assert echo_once(port) == b"ping"


STRACE = shutil.which("strace")


def pids_listening(port):
    """The processes that hold the listening socket of `port`."""
    out = subprocess.run(["ss", "-tlpnH", f"sport = :{port}"], capture_output=True, text=True,
                         timeout=10).stdout
    return {int(pid) for pid in re.findall(r"pid=(\d+)", out)}


# kelvanectl's sends, in order: the takeover request to the old daemon,
# "committed" to the new one, the commit to the old one, the counts and
# "counted" to the new one. Killed on each, the service goes on.
@pytest.mark.skipif(STRACE is None, reason="strace is not installed (make test installs it)")
@pytest.mark.parametrize("send", [2, 3, 4, 5])
def test_kelvanectl_killed_at_any_step_of_the_commit_leaves_the_port_served(site, echo, send):
    port = free_port()
    site.write([plain_tunnel(port, echo.port)])
    first = site.start([port])
    r = subprocess.run([STRACE, "-o", "/dev/null", "-e", "trace=sendmsg", "-e",
                        f"inject=sendmsg:signal=SIGKILL:when={send}",
                        KELVANECTL, "--mono", "reload", "--config", site.config],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    # Ended with the rest, whichever of the two daemons serve now.
    site.pids.update(pids_listening(port))
    # Whichever daemons serve now, the port answers and keeps answering.
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        assert echo_once(port) == b"ping"
        time.sleep(0.05)
    serving = daemon_pid(site.socket)
    site.pids.add(serving)
    assert os.path.exists(site.socket)
    assert echo_once(port) == b"ping"
    if serving != first.pid:
        assert f"Took the listeners over from daemon {first.pid}".encode() in first.stderr
