"""The launch of the daemon end to end: the user, groups and capabilities it runs
with, its command line and environment, the hand-off file from its creation to
its removal, and the failures of the launch with their lines and codes."""

import ctypes
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import (BANNER, Command, connect_when_listening, free_port, plain_tunnel,
                      reachable_directory)

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root to start the daemon as another user")

NOBODY = 65534
USERS_GROUP = 100
BIND_SERVICE = 0x400  # CAP_NET_BIND_SERVICE alone, as /proc shows a capability set
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
AS_NOBODY_IN_USERS = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=users"]
WITHOUT_BIND_SERVICE = ["setpriv", "--bounding-set=-net_bind_service"]
PR_SET_CHILD_SUBREAPER = 36
START_LINE = b"SUCCESS: Start successfully.\n"


class LaunchCommand(Command):
    """A Command whose starting process hands over to a daemon that goes on
    writing to the same pipes."""

    def __init__(self, argv, **kwargs):
        super().__init__(argv, **kwargs)
        self.rc = None
        self.daemon = None

    def wait_for(self, needle, stream="stderr", timeout=10):
        """Waits for `needle` until every writer of the pipes is gone: a daemon
        keeps writing after its starting process has ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in getattr(self, stream):
                return True
            if not self._reader.is_alive():
                break
            time.sleep(0.02)
        return needle in getattr(self, stream)


class Site:
    """A fresh 0755 directory, so that the user nobody can traverse it, with a
    TMPDIR of mode 1777 in tmp/ and room for configurations."""

    def __init__(self, root, exe):
        self.dir = root
        self.bin = os.path.dirname(exe)
        self.exe = exe
        self.tmp = os.path.join(root, "tmp")
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o1777)

    def env(self, **extra):
        env = dict(os.environ, TMPDIR=self.tmp)
        env.update(extra)
        return env

    def config(self, record, name="kelvane.json", where=None):
        path = os.path.join(where or self.dir, name)
        with open(path, "w") as f:
            json.dump(record, f)
        os.chmod(path, 0o644)
        return path


@pytest.fixture
def site(reachable_kelvane):
    root = reachable_directory()
    yield Site(root, reachable_kelvane)
    shutil.rmtree(root, ignore_errors=True)


def set_subreaper(on):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl PR_SET_CHILD_SUBREAPER")


def reap(pid, timeout=10):
    """The exit code of an orphaned daemon that this process adopted, or None
    if it did not end in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    return None


@pytest.fixture
def launch(reachable_kelvane):
    """Runs a starting process to its end and returns it as a LaunchCommand with its
    status in `rc` and its daemon's pid in `daemon`. The test process adopts the
    orphaned daemons, so that their exit codes can be read; every daemon left is
    stopped by its pid at the end."""
    set_subreaper(True)
    daemons = set()

    def daemon_pid(p, argv):
        shows_pid = any(a.startswith(("--show-pid", "-show-pid")) for a in argv)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ended = b"ABORTED" in p.stderr
            if ended:
                p.wait_exit()  # the daemon is gone and closed the pipes: all output is in
            m = PID_LINE.search(p.stdout)
            if m:
                return int(m.group(1))
            if not shows_pid:
                new = set(adopted_daemons(reachable_kelvane)) - daemons
                if new:
                    return new.pop()
            if ended:
                return None  # it aborted before its tunnels started: no PID line
            time.sleep(0.02)
        return None

    def _launch(argv, **kwargs):
        if argv[0] == "setpriv" and shutil.which("setpriv") is None:
            pytest.skip("setpriv is not installed")
        p = LaunchCommand(argv, **kwargs)
        p.rc = p.proc.wait(timeout=20)
        if p.rc != 0:
            p.wait_exit()  # no daemon holds the pipes: all output is in
        else:
            p.daemon = daemon_pid(p, argv)
            if p.daemon is not None:
                daemons.add(p.daemon)
        return p

    def _reap(pid, timeout=10):
        code = reap(pid, timeout)
        if code is not None:
            daemons.discard(pid)
        return code

    _launch.reap = _reap
    yield _launch
    # Daemons whose pid a failed test never saw are this process's children too.
    for pid in {*daemons, *adopted_daemons(reachable_kelvane)}:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            continue
        if reap(pid, 5) is None:
            os.kill(pid, signal.SIGKILL)
            reap(pid, 5)
    set_subreaper(False)


PID_LINE = re.compile(rb"\n(?:\x1b\[38;5;27;1m)?Kelvane PID: (?:\x1b\[0m\x1b\[38;5;13m)?(\d+)"
                      rb"(?:\x1b\[0m)?\n")


def adopted_daemons(exe):
    """The children of this process that run `exe` or, ended and not yet reaped,
    ran a program of its name: once their starter has ended, the daemons it left."""
    me = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                comm, rest = f.read().split(" (", 1)[1].rsplit(")", 1)
            state, parent = rest.split()[:2]
            if parent != me:
                continue
            if (comm == os.path.basename(exe) if state == "Z"
                    else os.readlink(f"/proc/{entry}/exe") == exe):
                found.append(int(entry))
        except OSError:
            continue
    return found


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


def capabilities(fields):
    return {k: int(fields[k][0], 16) for k in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}


def proc_strings(pid, name):
    with open(f"/proc/{pid}/{name}", "rb") as f:
        return [s.decode() for s in f.read().split(b"\0")[:-1]]


def assert_outputs_interleaved(stdout, starter, daemon):
    """The starting process's last newline may come after the daemon's first
    lines on the shared pipe; everything before the daemon's start may not."""
    assert stdout.startswith(BANNER + b"\n")
    text = daemon.strip(b"\n")
    assert stdout.count(text) == 1, stdout
    assert stdout.replace(text, b"") == (starter + daemon).replace(text, b""), stdout


def low_port():
    """A port below 1024 that nothing on the loopback listens on."""
    for port in random.sample(range(600, 1024), 424):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    pytest.skip("no free port below 1024")


def user_with_other_primary_group():
    for entry in pwd.getpwall():
        if entry.pw_uid not in (0, NOBODY) and entry.pw_gid not in (0, entry.pw_uid):
            return entry
    pytest.skip("no user whose primary group id differs from its user id")


def echo_once(port, payload):
    with connect_when_listening(port) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            data = s.recv(65536)
            if not data:
                return got
            got += data


def config(user, group, port, connect=9):
    return {"user": user, "group": group, "tunnels": [plain_tunnel(port, connect)]}


HANDOFF = r"kelvane-[^/\s]+"


def test_root_launch_as_nobody_hands_over_the_listed_attributes(site, launch, backend, tmp_path):
    b = backend()
    port = low_port()
    # A 0700 directory of root: the daemon can only work from the hand-off.
    cfg = site.config(config("nobody", "nogroup", port, b.port), where=str(tmp_path))
    marker = tmp_path / "inherited"
    marker.write_text("")
    env = site.env(KELVANE_E2E_MARKER=os.urandom(8).hex())
    with open(marker) as f:
        r = launch([site.exe, "--show-pid", "--passphrase", "--mono", "--config", cfg], env=env,
                   pass_fds=(f.fileno(),))
    assert r.rc == 0, r.stderr
    assert r.daemon is not None, r.stdout
    assert r.wait_for(START_LINE), r.stderr
    assert r.stderr == START_LINE
    starter, daemon_lines = BANNER + b"\n\n", b"\n\nKelvane PID: %d\n" % r.daemon
    # The reader thread may not have taken the last newline off the pipe yet.
    deadline = time.monotonic() + 5
    while len(r.stdout) < len(starter + daemon_lines) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert_outputs_interleaved(r.stdout, starter, daemon_lines)

    status = proc_status(r.daemon)
    assert status["Uid"] == [str(NOBODY)] * 4
    assert status["Gid"] == [str(NOBODY)] * 4
    assert status["Groups"] == [str(NOBODY)]
    caps = capabilities(status)
    assert (caps["CapEff"], caps["CapPrm"], caps["CapAmb"]) == (BIND_SERVICE,) * 3

    argv = proc_strings(r.daemon, "cmdline")
    assert argv[:3] == [site.exe, "--daemon", "--config"]
    assert re.fullmatch(re.escape(site.tmp + "/") + HANDOFF, argv[3]), argv
    assert argv[4:] == ["--mono", "--show-pid"]
    assert sorted(proc_strings(r.daemon, "environ")) == sorted(f"{k}={v}" for k, v in env.items())
    assert os.getsid(r.daemon) == os.getsid(0)
    assert os.getpgid(r.daemon) == os.getpgid(0)
    assert os.listdir(site.tmp) == []
    fds = os.listdir(f"/proc/{r.daemon}/fd")
    assert str(marker) not in [os.readlink(f"/proc/{r.daemon}/fd/{fd}") for fd in fds]

    assert echo_once(port, b"below 1024") == b"below 1024"


OTHER_PRIMARY = "user with another primary group"

ID_CASES = [
    # (id, wrapper, user, group, uid, gid, groups, capabilities of the daemon)
    ("nobody-nogroup", [], "nobody", "nogroup", NOBODY, NOBODY, [NOBODY], BIND_SERVICE),
    ("empty-user-stays-root", [], "", "", 0, 0, [0], "unchanged"),
    ("empty-group-is-primary", [], OTHER_PRIMARY, "", None, None, None, BIND_SERVICE),
    ("unprivileged-keeps-its-groups", AS_NOBODY_IN_USERS, "nobody", "nogroup", NOBODY, NOBODY,
     [USERS_GROUP], 0),
    ("root-without-bind-capability", WITHOUT_BIND_SERVICE, "nobody", "nogroup", NOBODY, NOBODY,
     [NOBODY], 0),
]


@pytest.mark.parametrize("wrapper,user,group,uid,gid,groups,caps",
                         [c[1:] for c in ID_CASES], ids=[c[0] for c in ID_CASES])
def test_daemon_runs_under_the_configured_ids(site, launch, wrapper, user, group, uid, gid, groups,
                                              caps):
    if user == OTHER_PRIMARY:
        entry = user_with_other_primary_group()
        user, uid, gid, groups = entry.pw_name, entry.pw_uid, entry.pw_gid, [entry.pw_gid]
    port = free_port()
    cfg = site.config(config(user, group, port))
    r = launch([*wrapper, site.exe, "--show-pid", "--mono", "--config", cfg], env=site.env())
    assert r.rc == 0, r.stderr
    assert r.wait_for(START_LINE), r.stderr
    status = proc_status(r.daemon)
    assert status["Uid"] == [str(uid)] * 4
    assert status["Gid"] == [str(gid)] * 4
    assert status["Groups"] == [str(g) for g in groups]
    daemon_caps = capabilities(status)
    if caps == "unchanged":
        assert daemon_caps == capabilities(proc_status(os.getpid()))
    else:
        assert (daemon_caps["CapEff"], daemon_caps["CapPrm"], daemon_caps["CapAmb"]) == (caps,) * 3
    assert os.listdir(site.tmp) == []


# Started as the daemon ("--daemon --config FILE ..."), keeps a copy of the hand-off
# and a line of its owner, group and mode, then runs the daemon under the same name.
COPYING_WRAPPER = """#!/bin/bash
if [ "$1" = --daemon ]; then
    name=$(basename -- "$3")
    stat -c '%u %g %a' -- "$3" > "{copies}/$name.stat"
    cat -- "$3" > "{copies}/$name"
fi
exec -a "$0" {exe} "$@"
"""


class HandOffCopies:
    """A wrapper in front of the site's binary that copies each hand-off file as the
    daemon's user reads it, before the daemon reads and removes it."""

    def __init__(self, site):
        self.dir = os.path.join(site.dir, "copies")
        os.mkdir(self.dir)
        os.chmod(self.dir, 0o1777)
        bindir = os.path.join(site.dir, "wrapper")
        os.mkdir(bindir)
        os.chmod(bindir, 0o755)
        self.exe = os.path.join(bindir, "kelvane")
        with open(self.exe, "w") as f:
            f.write(COPYING_WRAPPER.format(copies=self.dir, exe=site.exe))
        os.chmod(self.exe, 0o755)

    def names(self):
        return sorted(n for n in os.listdir(self.dir) if not n.endswith(".stat"))

    def read(self, name):
        with open(os.path.join(self.dir, name + ".stat")) as f:
            owner = f.read().split()
        with open(os.path.join(self.dir, name), "rb") as f:
            return owner, f.read()


@pytest.fixture
def hand_off_copies(site):
    return HandOffCopies(site)


def test_hand_off_reaches_the_daemon_as_its_own_file_in_the_written_form(site, launch, backend,
                                                                           hand_off_copies):
    b = backend()
    port = free_port()
    record = config("nobody", "nogroup", port, b.port)
    cfg = site.config(record)
    r = launch([hand_off_copies.exe, "--show-pid", "--mono", "--config", cfg], env=site.env())
    assert r.rc == 0, r.stderr
    assert r.wait_for(START_LINE), r.stderr
    assert r.stderr == START_LINE
    assert echo_once(port, b"runs on") == b"runs on"
    assert os.listdir(site.tmp) == []
    [name] = hand_off_copies.names()
    assert re.fullmatch(HANDOFF, name)
    owner, text = hand_off_copies.read(name)
    assert owner == [str(NOBODY), str(NOBODY), "600"]
    written = json.loads(text)
    # One space per level, no final newline: the form json.dumps gives for indent=1.
    assert text.decode() == json.dumps(written, indent=1, ensure_ascii=False)
    assert written["user"] == "nobody" and written["group"] == "nogroup"
    for mine, theirs in zip(record["tunnels"], written["tunnels"], strict=True):
        for side in ("listen", "connect"):
            assert mine[side].items() <= theirs[side].items()

    # Read back by a second daemon, the record is written out again unchanged.
    assert launch.reap(r.daemon, timeout=0.2) is None
    os.kill(r.daemon, signal.SIGTERM)
    assert launch.reap(r.daemon) == 0
    again = site.config(written, "again.json")
    r2 = launch([hand_off_copies.exe, "--show-pid", "--mono", "--config", again],
                env=site.env())
    assert r2.rc == 0, r2.stderr
    assert r2.wait_for(START_LINE), r2.stderr
    [second] = set(hand_off_copies.names()) - {name}
    assert hand_off_copies.read(second)[1] == text


def test_daemon_that_cannot_remove_its_hand_off_warns_and_runs_on(site, backend):
    # The launch refuses such a directory now (tests/e2e/test_handoff_dir.py); a
    # file given by hand that the daemon cannot remove is still only a warning.
    b = backend()
    port = free_port()
    tmpdir = os.path.join(site.dir, "root-only")
    os.mkdir(tmpdir, 0o755)  # nobody may read in it, not remove from it
    path = site.config(config("nobody", "nogroup", port, b.port), "kelvane-by-hand",
                       where=tmpdir)
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, 0o600)
    p = LaunchCommand([*AS_NOBODY, site.exe, "--daemon", "--mono", "--config", path],
                      env=site.env(TMPDIR=tmpdir))
    try:
        assert p.wait_for(START_LINE), p.stderr
        warning = (f"WARNING: Failed to delete temporary configuration file {path}.\n"
                   f"         Error: remove {path}: Permission denied.\n")
        assert p.stderr == warning.encode() + START_LINE
        assert echo_once(port, b"runs on") == b"runs on"
        assert p.stop() == 0
    finally:
        p.kill()
    assert os.listdir(tmpdir) == ["kelvane-by-hand"]


def test_hand_off_is_created_private_and_changed_through_its_descriptor(site, launch, tmp_path):
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    if subprocess.run([strace, "-f", "-o", os.devnull, "true"], capture_output=True,
                      timeout=20).returncode != 0:
        pytest.skip("ptrace is refused here")
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    port = busy.getsockname()[1]
    # The daemon's only tunnel cannot listen, so it ends by itself and so does strace.
    cfg = site.config(config("nobody", "nogroup", port))
    log = tmp_path / "strace.log"
    r = launch([strace, "-f", "-o", str(log), "-e",
                "trace=openat,chmod,fchmodat,chown,fchownat,fchmod,fchown",
                site.exe, "--show-pid", "--mono", "--config", cfg], env=site.env())
    busy.close()
    assert r.rc == 0, r.stderr
    calls = log.read_text().splitlines()
    creations = [c for c in calls if "O_CREAT" in c and "/kelvane-" in c]
    assert len(creations) == 1, calls
    m = re.fullmatch(r"(\d+) +openat\(AT_FDCWD, \"" + re.escape(site.tmp + "/") + HANDOFF +
                     r"\", ([A-Z_|]+), 0600\) = (\d+)", creations[0])
    assert m, creations[0]
    pid, flags, fd = m.group(1), m.group(2), m.group(3)
    assert set(flags.split("|")) == {"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC"}
    assert re.search(rf"^{pid} +fchmod\({fd}, 0600\) += 0$", "\n".join(calls), re.M), calls
    assert re.search(rf"^{pid} +fchown\({fd}, {NOBODY}, {NOBODY}\) += 0$", "\n".join(calls),
                     re.M), calls
    by_path = [c for c in calls if re.search(r"\b(chmod|fchmodat|chown|fchownat|lchown)\(", c)]
    assert by_path == []
    assert os.listdir(site.tmp) == []


FAILURES = [
    # (id, wrapper, mode, user, group, arrangement, expected standard error); the
    # arrangement is "tmp" (the site's TMPDIR), "PATH=." (a relative invocation found
    # through it), "missing" or "root-only" (a TMPDIR that is missing or root's 0755),
    # or "private-binary" (the program in a directory of mode 0700)
    ("unknown-user", [], [], "kelvane-no-such-user", "", "tmp",
     "ABORTED: Failed to get user kelvane-no-such-user information.\n"
     "         Error: user: unknown user kelvane-no-such-user.\n"),
    ("unknown-user-foreground", [], ["--foreground"], "kelvane-no-such-user", "", "tmp",
     "ABORTED: Failed to get user kelvane-no-such-user information.\n"
     "         Error: user: unknown user kelvane-no-such-user.\n"),
    ("unknown-group", [], [], "nobody", "kelvane-no-such-group", "tmp",
     "ABORTED: Failed to get user nobody information.\n"
     "         Error: group: unknown group kelvane-no-such-group.\n"),
    ("unknown-group-foreground", [], ["--foreground"], "nobody", "kelvane-no-such-group", "tmp",
     "ABORTED: Failed to get user nobody information.\n"
     "         Error: group: unknown group kelvane-no-such-group.\n"),
    ("unprivileged-naming-root", AS_NOBODY, [], "root", "", "tmp",
     "ABORTED: Failed to create temporary file.\n"
     "         Error: chown {tmp}/{handoff}: Operation not permitted.\n"),
    ("unprivileged-naming-a-group-it-cannot-switch-to", AS_NOBODY_IN_USERS, [], "nobody", "users",
     "tmp",
     "ABORTED: Failed to start daemon process.\n"
     "         Error: fork/exec {exe}: setgid: Operation not permitted.\n"),
    ("executable-found-relative-to-the-working-directory", [], [], "nobody", "nogroup", "PATH=.",
     "ABORTED: Failed to fetch kelvane exectable path.\n"
     "         Error: exec: \"kelvane\": cannot run executable found relative to current"
     " directory.\n"),
    ("numeric-user-is-a-name", [], [], str(NOBODY), "", "tmp",
     f"ABORTED: Failed to get user {NOBODY} information.\n"
     f"         Error: user: unknown user {NOBODY}.\n"),
    ("current-user-unknown", ["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"], [],
     "", "", "tmp",
     "ABORTED: Failed to get current user.\n"
     "         Error: user: unknown userid 54321.\n"),
    ("program-out-of-the-daemon-user's-reach", [], [], "nobody", "nogroup", "private-binary",
     "ABORTED: Failed to start daemon process.\n"
     "         Error: fork/exec {exe}: Permission denied.\n"),
    ("missing-tmpdir", [], [], "nobody", "nogroup", "missing",
     "ABORTED: Failed to create temporary file.\n"
     "         Error: open {tmp}/{handoff}: No such file or directory.\n"),
    ("tmpdir-read-only-for-the-starter", AS_NOBODY, [], "nobody", "nogroup", "root-only",
     "ABORTED: Failed to create temporary file.\n"
     "         Error: open {tmp}/{handoff}: Permission denied.\n"),
]


@pytest.mark.parametrize("wrapper,mode,user,group,arrangement,expected",
                         [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_launch_failure_reports_its_line_and_leaves_no_file(site, launch, wrapper, mode, user,
                                                            group, arrangement, expected):
    if "--reuid=54321" in wrapper and 54321 in {e.pw_uid for e in pwd.getpwall()}:
        pytest.skip("user id 54321 exists here")
    cfg = site.config(config(user, group, free_port()))
    args = [*mode, "--show-pid", "--mono", "--config", cfg]
    tmp, exe = site.tmp, site.exe
    if arrangement == "PATH=.":
        argv, env, cwd = ["kelvane", *args], {"PATH": ".", "TMPDIR": tmp}, site.bin
    else:
        if arrangement == "missing":
            tmp = os.path.join(site.dir, "missing")
        elif arrangement == "root-only":
            tmp = os.path.join(site.dir, "root-only")
            os.mkdir(tmp, 0o755)
        elif arrangement == "private-binary":
            os.mkdir(os.path.join(site.dir, "private"), 0o700)
            exe = shutil.copy2(site.exe, os.path.join(site.dir, "private", "kelvane"))
        argv, env, cwd = [*wrapper, exe, *args], site.env(TMPDIR=tmp), None
    r = launch(argv, env=env, cwd=cwd)
    pattern = re.escape(expected).replace(re.escape("{tmp}"), re.escape(tmp)).replace(
        re.escape("{exe}"), re.escape(exe)).replace(re.escape("{handoff}"), HANDOFF)
    assert re.fullmatch(pattern.encode(), r.stderr), r.stderr
    assert r.rc == 4
    assert r.stdout == BANNER + b"\n\n"
    if arrangement == "missing":
        assert not os.path.exists(tmp)
    else:
        assert os.listdir(tmp) == []


VARIANTS = [
    # (id, invocation, working directory, TMPDIR, directory the hand-off is in)
    ("relative-invocation", "./kelvane", "bin", "{tmp}", "{tmp}/"),
    ("tmpdir-with-trailing-slashes", "{exe}", None, "{tmp}//", "{tmp}//"),
    ("relative-tmpdir", "{exe}", "site", "tmp", "tmp/"),
    ("empty-tmpdir-means-/tmp", "{exe}", None, "", "/tmp/"),
    ("unset-tmpdir-means-/tmp", "{exe}", None, None, "/tmp/"),
]


@pytest.mark.parametrize("invocation,cwd,tmpdir,handoff_dir",
                         [c[1:] for c in VARIANTS], ids=[c[0] for c in VARIANTS])
def test_daemon_gets_an_absolute_program_and_removes_its_hand_off(site, launch, invocation, cwd,
                                                                  tmpdir, handoff_dir):
    def fill(text):
        return text.replace("{tmp}", site.tmp).replace("{exe}", site.exe)

    cfg = site.config(config("nobody", "nogroup", free_port()))
    env = site.env()
    if tmpdir is None:
        env.pop("TMPDIR")
    else:
        env["TMPDIR"] = fill(tmpdir)
    cwd = {"bin": site.bin, "site": site.dir, None: None}[cwd]
    r = launch([fill(invocation), "--show-pid", "--mono", "--config", cfg], env=env, cwd=cwd)
    assert r.rc == 0, r.stderr
    assert r.wait_for(START_LINE), r.stderr
    assert r.stderr == START_LINE
    argv = proc_strings(r.daemon, "cmdline")
    assert argv[0] == site.exe
    assert re.fullmatch(re.escape(fill(handoff_dir)) + HANDOFF, argv[3]), argv
    path = argv[3] if os.path.isabs(argv[3]) else os.path.join(cwd, argv[3])
    assert not os.path.exists(path)


PASSED_ON = [
    # (switches of the starting process, the daemon's arguments after the hand-off path)
    (["--show-pid", "--mono"], ["--mono", "--show-pid"]),
    (["-mono=1", "-show-pid=true", "--passphrase"], ["--mono", "--show-pid"]),
    (["--show-pid"], ["--show-pid"]),
    (["--mono"], ["--mono"]),
    ([], []),
]


@pytest.mark.parametrize("switches,passed", PASSED_ON)
def test_daemon_gets_only_mono_and_show_pid(site, launch, switches, passed):
    cfg = site.config(config("nobody", "nogroup", free_port()))
    r = launch([site.exe, *switches, "--config", cfg], env=site.env())
    assert r.rc == 0, r.stderr
    assert r.daemon is not None, r.stdout
    assert r.wait_for(b"Start successfully."), r.stderr
    argv = proc_strings(r.daemon, "cmdline")
    assert argv[:3] == [site.exe, "--daemon", "--config"]
    assert argv[4:] == passed
    assert (PID_LINE.search(r.stdout) is not None) == ("--show-pid" in passed)


def test_foreground_prepares_but_stays_in_the_starting_process(site, start):
    cfg = site.config(config("nobody", "nogroup", free_port()))
    p = start(["--foreground", "--mono", "--config", cfg], env=site.env())
    assert p.wait_for(START_LINE), p.stderr
    status = proc_status(p.proc.pid)
    assert status["Uid"] == ["0"] * 4
    assert os.listdir(site.tmp) == []
    assert p.stop() == 0


DAEMON_CONFIGS = [
    # (--config relative to the site, whether the daemon removes it)
    ("tmp/handoff.json", True),
    ("tmp//./handoff.json", True),
    ("outside.json", False),
    ("tmp/../outside.json", False),
]


@pytest.mark.parametrize("given,removed", DAEMON_CONFIGS)
def test_daemon_mode_removes_only_a_config_inside_tmpdir(site, given, removed):
    name = os.path.basename(given)
    where = site.tmp if name == "handoff.json" else site.dir
    path = site.config(config("", "", free_port()), name, where=where)
    p = LaunchCommand([site.exe, "--daemon", "--mono", "--config", os.path.join(site.dir, given)],
                env=site.env())
    try:
        assert p.wait_for(START_LINE), p.stderr
        assert p.stderr == START_LINE
        assert os.path.exists(path) != removed
        assert p.stop() == 0
    finally:
        p.kill()


def test_config_without_tunnels_starts_a_daemon_that_waits(site, launch):
    cfg = site.config({"user": "nobody", "group": "nogroup"})
    r = launch([site.exe, "--show-pid", "--mono", "--config", cfg], env=site.env())
    assert r.rc == 0, r.stderr
    assert r.wait_for(START_LINE), r.stderr
    assert r.stderr == START_LINE
    assert os.listdir(site.tmp) == []
    assert launch.reap(r.daemon, timeout=0.5) is None  # still waiting for a stop signal
    os.kill(r.daemon, signal.SIGTERM)
    assert launch.reap(r.daemon) == 0


def test_daemon_without_any_tunnel_ends_with_4_after_the_starter_ended_with_0(site, launch):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    port = busy.getsockname()[1]
    try:
        cfg = site.config(config("nobody", "nogroup", port))
        r = launch([site.exe, "--show-pid", "--mono", "--config", cfg], env=site.env())
        assert r.rc == 0, r.stderr
        assert r.wait_for(b"ABORTED: No tunnels were activated.\n"), r.stderr
        assert launch.reap(r.daemon) == 4
    finally:
        busy.close()
    label = f"<127.0.0.1:{port} -> 127.0.0.1:9>"
    assert (f"WARNING: Failed to start tunnel: {label}.\n"
            f"         Error: listen tcp 127.0.0.1:{port}: bind: Address already in use.\n"
            ).encode() in r.stderr
    assert r.stderr.endswith(b"ABORTED: No tunnels were activated.\n")
    assert_outputs_interleaved(r.stdout, BANNER + b"\n\n",
                               b"\n\nKelvane PID: %d\n\n" % r.daemon)


def test_daemon_that_cannot_read_its_hand_off_reports_it_itself(site):
    # The launch refuses such a directory now (tests/e2e/test_handoff_dir.py); a
    # file given by hand is still read, or failed, by the daemon alone.
    tmpdir = os.path.join(site.dir, "root-only")
    os.mkdir(tmpdir, 0o700)  # nobody cannot even look inside
    path = site.config(config("nobody", "nogroup", free_port()), "kelvane-by-hand", where=tmpdir)
    p = LaunchCommand([*AS_NOBODY, site.exe, "--daemon", "--mono", "--config", path],
                      env=site.env(TMPDIR=tmpdir))
    try:
        assert p.wait_exit() == 3
    finally:
        p.kill()
    assert p.stderr == (f"ABORTED: Failed to read configuration file: {path}.\n"
                        f"         Error: stat {path}: Permission denied.\n").encode()
    assert os.listdir(tmpdir) == ["kelvane-by-hand"]
