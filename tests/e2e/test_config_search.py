"""Where the configuration comes from and how a bad one is reported."""

import json
import os
import shutil
import subprocess

import pytest

from conftest import KELVANE, run, write_config


@pytest.fixture
def layout(tmp_path):
    """A home directory and a copy of the binary in a directory of its own, so
    the three candidates are under the test's control."""
    home = tmp_path / "home"
    bindir = tmp_path / "bin"
    home.mkdir()
    bindir.mkdir()
    shutil.copy(KELVANE, bindir / "kelvane")
    env = dict(os.environ, HOME=str(home), PATH=f"{bindir}:/usr/bin:/bin")

    def run_search(*args):
        return subprocess.run(["kelvane", "--mono", *args], env=env, capture_output=True,
                              timeout=20, stdin=subprocess.DEVNULL, cwd=str(tmp_path))

    return home, bindir, run_search


# The daemon mode without --config searches and reads like any run, then stops
# with status 1: a cheap way to see that a candidate was read and decoded.
FOUND = (1, b"ABORTED: The --config option is required.\n")


def outcome(r):
    return r.returncode, r.stderr


def test_home_candidate_comes_first(layout):
    home, bindir, run_search = layout
    write_config(home / "kelvane.json", [])
    (bindir / "kelvane.json").write_text("not json")
    assert outcome(run_search("--daemon")) == FOUND


def test_missing_home_candidate_moves_on_to_executable_directory(layout):
    home, bindir, run_search = layout
    write_config(bindir / "kelvane.json", [])
    assert outcome(run_search("--daemon")) == FOUND


@pytest.mark.parametrize("make_home_candidate,error", [
    (lambda p: p.write_text("{ broken"), b"invalid JSON"),
    (lambda p: p.mkdir(), b" isn't a file"),
    (lambda p: p.write_text("   \n"), b"invalid JSON"),
])
def test_broken_home_candidate_stops_the_search(layout, make_home_candidate, error):
    home, bindir, run_search = layout
    make_home_candidate(home / "kelvane.json")
    write_config(bindir / "kelvane.json", [])
    r = run_search("--daemon")
    assert r.returncode == 3
    assert r.stderr.startswith(
        f"ABORTED: Failed to read configuration file: {home}/kelvane.json.\n"
        "         Error: ".encode())
    assert error in r.stderr


def test_unreadable_candidate_is_reported_not_skipped(layout):
    if os.geteuid() == 0:
        pytest.skip("root reads files whatever their mode")
    home, bindir, run_search = layout
    write_config(home / "kelvane.json", [])
    os.chmod(home / "kelvane.json", 0)
    assert run_search("--daemon").returncode == 3


def test_no_candidate_at_all(layout):
    if os.path.exists("/etc/kelvane/config.json"):
        pytest.skip("/etc/kelvane/config.json exists on this machine")
    _, _, run_search = layout
    r = run_search("--daemon")
    assert (r.returncode, r.stdout, r.stderr) == (
        2, b"\n\n", b"ABORTED: Cannot find configuration file.\n")


def test_relative_config_is_reported_with_its_absolute_path(tmp_path):
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "k.json").write_text('{"tunnels": [{"listen": {"port": "443"}}]}')
    r = run(["--foreground", "--mono", "--config", "conf/./k.json"], cwd=str(tmp_path))
    assert r.returncode == 3
    assert r.stderr.startswith(
        f"ABORTED: Failed to read configuration file: {tmp_path}/conf/k.json.\n".encode())
    assert b"tunnels[0].listen.port" in r.stderr


def test_config_naming_a_directory(tmp_path):
    r = run(["--foreground", "--mono", "--config", str(tmp_path) + "/"])
    assert r.returncode == 3
    assert r.stderr == (f"ABORTED: Failed to read configuration file: {tmp_path}.\n"
                        f"         Error: {tmp_path} isn't a file.\n").encode()


def test_missing_config_keeps_the_system_reason(tmp_path):
    r = run(["--foreground", "--mono", "--config", str(tmp_path / "absent.json")])
    assert r.returncode == 3
    assert b"No such file or directory" in r.stderr


@pytest.mark.parametrize("text", [
    '{"tunnels": [{"listen": {"port": 443.0}}]}',
    '{"tunnels": [{"connect": {"tls": "yes"}}]}',
    '{"tunnels": [{"listen": {"port": 99999999999}}]}',
    '["not", "an", "object"]',
    '{"user": "a"} trailing',
    "",
])
def test_values_the_records_cannot_hold_are_refused(tmp_path, text):
    path = tmp_path / "k.json"
    path.write_text(text)
    r = run(["--foreground", "--mono", "--config", str(path)])
    assert r.returncode == 3
    assert r.stderr.startswith(b"ABORTED: Failed to read configuration file: ")


def test_case_insensitive_keys_and_null_tunnels_start(tmp_path, start):
    path = tmp_path / "k.json"
    path.write_text(json.dumps({"USER": "", "Tunnels": None}))
    p = start(["--foreground", "--mono", "--config", str(path)])
    assert p.wait_for(b"SUCCESS: Start successfully.\n")
    assert p.stop() == 0
