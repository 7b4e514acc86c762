"""Standard error as the journal's stream: when JOURNAL_STREAM names the file
that standard error is (its device and inode number, as systemd sets it),
every line of a status line and of a connection line starts with its syslog
priority, so the journal files each under it; otherwise nothing changes. The
same holds for kelvanectl's lines (check in ExecStartPre, reload in ExecReload)."""

import os
import socket
import subprocess
import time

import pytest

from conftest import (KELVANE, Backend, connect_when_listening, echo_handler, free_port,
                      recv_all, write_config)
from control_support import KELVANECTL

DEADLINE = 10


def journal_stream_of(path):
    st = os.stat(path)
    return f"{st.st_dev}:{st.st_ino}"


def run_daemon(config, stderr_path, journal, mono=True, exits=False, drive=None):
    """Runs kelvane in the foreground with standard error in `stderr_path` and
    JOURNAL_STREAM set to `journal` (None: unset); `drive` runs once it has
    started. Returns what it wrote to standard error."""
    env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
    with open(stderr_path, "wb") as err:
        if journal == "this file":
            env["JOURNAL_STREAM"] = journal_stream_of(stderr_path)
        elif journal == "another file":
            env["JOURNAL_STREAM"] = journal_stream_of(config)
        elif journal is not None:
            env["JOURNAL_STREAM"] = journal
        args = [KELVANE, "--foreground", "--config", config] + (["--mono"] if mono else [])
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=err, env=env)
        try:
            if exits:
                p.wait(timeout=DEADLINE)
            else:
                deadline = time.monotonic() + DEADLINE
                while b"Start successfully." not in open(stderr_path, "rb").read():
                    assert time.monotonic() < deadline and p.poll() is None
                    time.sleep(0.02)
                if drive:
                    drive()
                p.terminate()
                p.wait(timeout=DEADLINE)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    with open(stderr_path, "rb") as f:
        return f.read()


def wait_for_file(path, needle, count=1):
    deadline = time.monotonic() + DEADLINE
    while open(path, "rb").read().count(needle) < count and time.monotonic() < deadline:
        time.sleep(0.02)


def one_closed_then_one_undialled(tmp_path, backend_port, dead_port):
    port, dead = free_port(), free_port()
    tunnels = [{"listen": {"address": "127.0.0.1", "port": port},
                "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}},
               {"listen": {"address": "127.0.0.1", "port": dead},
                "connect": {"address": "127.0.0.1", "port": dead_port, "timeout": 5}}]
    config = write_config(tmp_path / "kelvane.json", tunnels, top={"log-connections": True})

    def drive():
        with connect_when_listening(port) as s:
            s.sendall(b"hi")
            s.shutdown(socket.SHUT_WR)
            assert recv_all(s, timeout=DEADLINE) == b"hi"
        # The client sees the end before the relay's line is out, and the next
        # connection may run on another loop: keep the lines in order.
        wait_for_file(tmp_path / "err", b"outcome=", 1)
        with connect_when_listening(dead) as s:
            recv_all(s, timeout=DEADLINE)
        wait_for_file(tmp_path / "err", b"outcome=", 2)

    return config, drive


@pytest.mark.parametrize("journal,marked", [
    ("this file", True),
    (None, False),
    ("another file", False),
    ("not-a-device", False),
], ids=["journal", "unset", "another-file", "malformed"])
def test_each_line_carries_its_priority_only_in_the_journal(tmp_path, journal, marked):
    b = Backend(echo_handler)
    try:
        config, drive = one_closed_then_one_undialled(tmp_path, b.port, free_port())
        out = run_daemon(config, tmp_path / "err", journal, drive=drive).decode()
    finally:
        b.close()
    lines = out.splitlines()
    kinds = [line for line in lines if "Start successfully" in line or "outcome=" in line
             or "Failed to dial" in line or "Error: " in line]
    # Start, the closed connection, the failed dial's two lines, its connection line.
    assert len(kinds) == 5, out
    expected = ["<6>SUCCESS: Start successfully.", "<6>SUCCESS: <", "<4>WARNING: Failed to dial",
                "<4>         Error: dial tcp", "<4>WARNING: <"]
    for line, start in zip(kinds, expected):
        if marked:
            assert line.startswith(start), (line, start)
        else:
            assert line.startswith(start[3:]), (line, start)
            assert not line.startswith("<")


def test_an_abort_is_an_error_in_the_journal_and_colour_follows_the_prefix(tmp_path):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    port = busy.getsockname()[1]
    config = write_config(tmp_path / "kelvane.json",
                          [{"listen": {"address": "127.0.0.1", "port": port},
                            "connect": {"address": "127.0.0.1", "port": 9, "timeout": 5}}])
    try:
        mono = run_daemon(config, tmp_path / "err", "this file", exits=True).decode()
        colour = run_daemon(config, tmp_path / "err2", "this file", mono=False,
                            exits=True).decode()
    finally:
        busy.close()
    assert mono.endswith(
        f"<4>WARNING: Failed to start tunnel: <127.0.0.1:{port} -> 127.0.0.1:9>.\n"
        f"<4>         Error: listen tcp 127.0.0.1:{port}: bind: Address already in use.\n"
        "<3>ABORTED: No tunnels were activated.\n"), mono
    assert colour.startswith("<6>\x1b[38;5;22;1mSUCCESS: "), colour
    assert "\n<4>\x1b[38;5;166;1mWARNING: " in colour
    assert "\n<4>         \x1b[38;5;1;1mError: " in colour
    assert colour.endswith("\n<3>\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mNo tunnels were "
                           "activated.\x1b[0m\n"), colour


def run_ctl(args, stderr_path, journal):
    """Runs kelvanectl to its end with standard error in `stderr_path` and
    JOURNAL_STREAM as run_daemon sets it; returns its status and standard error."""
    env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
    with open(stderr_path, "wb") as err:
        if journal == "this file":
            env["JOURNAL_STREAM"] = journal_stream_of(stderr_path)
        elif journal == "another file":
            env["JOURNAL_STREAM"] = journal_stream_of(KELVANECTL)
        p = subprocess.run([KELVANECTL, "--mono", *args], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=err, env=env, timeout=DEADLINE * 3)
    with open(stderr_path, "rb") as f:
        return p.returncode, f.read().decode()


def port_zero(tmp_path, top=None):
    return write_config(tmp_path / "kelvane.json",
                        [{"listen": {"address": "127.0.0.1"},
                          "connect": {"address": "127.0.0.1", "port": 9}}], top=top)


PORT_ZERO = ("<4>", "WARNING: Tunnel <127.0.0.1:0 -> 127.0.0.1:9> listens on port 0: the system "
             "picks a different port at each start.")

# (id, command, configuration maker, status, the lines as (priority, start of the
# text); reload's own texts are left to its tests).
CTL_CASES = [
    ("check-warns-and-succeeds", "check", port_zero, 0,
     [PORT_ZERO, ("<6>", "SUCCESS: Configuration checked: a start would succeed.")]),
    ("check-aborts", "check",
     lambda d: write_config(d / "kelvane.json", [{
         "listen": {"address": "127.0.0.1", "port": free_port(),
                    "certs": [{"cert": str(d / "no.pem"), "key": str(d / "no.key")}]},
         "connect": {"address": "127.0.0.1", "port": 9}}]), 2,
     [("<4>", "WARNING: Failed to read server certificate file: {d}/no.pem."),
      ("<4>", "         Error: open {d}/no.pem: No such file or directory."),
      ("<4>", "WARNING: Failed to read server private key file: {d}/no.key."),
      ("<4>", "         Error: open {d}/no.key: No such file or directory."),
      ("<4>", "WARNING: Failed to load server certificate: {d}/no.pem."),
      ("<4>", "         Error: tls: the certificate text holds no CERTIFICATE block."),
      ("<3>", "ABORTED: Failed read certiticate or private key files.")]),
    ("reload-without-control-socket", "reload", port_zero, 1,
     [PORT_ZERO, ("<3>", "ABORTED: ")]),
    ("reload-without-daemon", "reload",
     lambda d: port_zero(d, top={"control": str(d / "control.sock")}), 4,
     [PORT_ZERO, ("<3>", "ABORTED: "), ("<3>", "         Error: ")]),
]


@pytest.mark.parametrize("journal", ["this file", None, "another file"],
                         ids=["journal", "unset", "another-file"])
@pytest.mark.parametrize("command,make,code,lines", [c[1:] for c in CTL_CASES],
                         ids=[c[0] for c in CTL_CASES])
def test_kelvanectl_lines_carry_their_priority_only_in_the_journal(tmp_path, journal, command,
                                                                    make, code, lines):
    config = make(tmp_path)
    status, out = run_ctl([command, "--config", str(config)], tmp_path / "err", journal)
    assert status == code, out
    marked = journal == "this file"
    assert out.endswith("\n") and len(out.splitlines()) == len(lines), out
    for line, (priority, start) in zip(out.splitlines(), lines):
        assert line.startswith((priority if marked else "") + start.format(d=tmp_path)), out
        if not marked:
            assert not line.startswith("<"), out
