"""What a daemon holding private keys must keep to itself: no pass phrase or
key on a command line, in its environment or in any output; no raw hand-off
text left in its memory; every thread under the configured ids; and a binary
hardened as distributions build daemons."""

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import KELVANE, Command, free_port, wait_listening
from test_faults import running
from tls_certs import tls_certs  # noqa: F401 (a fixture)

START_LINE = b"SUCCESS: Start successfully.\n"
PROMPTED = "prompted-Phrase-7d1c"     # typed at the prompt only
CONFIGURED = "configured-Phrase-93b0"  # written in the configuration
WRONG = "wrong-Answer-5e2a"            # typed, and wrong
NOBODY = 65534
BIND_SERVICE = 0x400


# --- The hardened build ------------------------------------------------------------------------

def readelf(*args):
    return subprocess.run(["readelf", "-W", *args, KELVANE], check=True, capture_output=True,
                          text=True, timeout=60).stdout


def sanitized():
    return re.search(r"\b__(a|t)san_\w+", readelf("--dyn-syms")) is not None


HARDENING = [
    # (id, readelf options, what the output must hold, whether sanitizer builds have it)
    ("position-independent executable", ["-h"], r"Type:\s+DYN \(Position-Independent", True),
    ("PIE flag", ["-d"], r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", True),
    ("bound at load (-z now)", ["-d"], r"\(FLAGS\)\s+.*\bBIND_NOW\b", True),
    ("read-only relocations (RELRO)", ["-l"], r"^\s*GNU_RELRO\s", True),
    ("no executable stack", ["-l"], r"^\s*GNU_STACK\s.*\sRW\s+0x", True),
    ("stack protector", ["--dyn-syms"], r"\b__stack_chk_fail\b", True),
    # Sanitizer builds leave _FORTIFY_SOURCE out: the sanitizers check those calls.
    ("fortified calls", ["--dyn-syms"], r"\b__(?!stack_chk)\w+_chk\b", False),
]


@pytest.mark.parametrize("options,pattern,sanitizers_too", [c[1:] for c in HARDENING],
                         ids=[c[0] for c in HARDENING])
def test_binary_is_hardened(options, pattern, sanitizers_too):
    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed")
    if not sanitizers_too and sanitized():
        pytest.skip("a sanitizer build")
    output = readelf(*options)
    assert re.search(pattern, output, re.M), output


# --- Secrets -----------------------------------------------------------------------------------

def encrypted_key(key_path, target, passphrase):
    subprocess.run(["openssl", "pkey", "-in", key_path, "-traditional", "-aes128", "-passout",
                    f"pass:{passphrase}", "-out", str(target)], check=True, capture_output=True,
                   timeout=60)
    return str(target)


@pytest.fixture
def site(tls_certs):
    """A directory every user can traverse, with the binary, a TMPDIR of mode
    1777 and a configuration whose listen key is asked for at the prompt and
    whose client key's pass phrase is written in it."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-e2e-", dir="/tmp"))
    os.chmod(root, 0o755)
    exe = root / "kelvane"
    shutil.copy2(KELVANE, exe)
    os.chmod(exe, 0o755)
    tmp = root / "tmp"
    tmp.mkdir()
    os.chmod(tmp, 0o1777)
    private = root / "private"
    private.mkdir(mode=0o700)
    listen_key = encrypted_key(tls_certs.server.key, private / "server.key", PROMPTED)
    client_key = encrypted_key(tls_certs.client.key, private / "client.key", CONFIGURED)
    port = free_port()
    as_root = os.geteuid() == 0
    config = {"user": "nobody" if as_root else "", "group": "nogroup" if as_root else "",
              "tunnels": [{
                  "listen": {"address": "127.0.0.1", "port": port,
                             "certs": [{"cert": tls_certs.server.chain, "key": listen_key}]},
                  "connect": {"address": "127.0.0.1", "port": free_port(), "timeout": 5,
                              "tls": True, "server-verify": "skip",
                              "certs": [{"cert": tls_certs.client.chain, "key": client_key,
                                         "passphrase": CONFIGURED}]}}]}
    cfg = private / "kelvane.json"
    cfg.write_text(json.dumps(config))
    secrets = [PROMPTED, CONFIGURED, WRONG]
    for path in (tls_certs.server.key, tls_certs.client.key, listen_key, client_key):
        # Every base64 line of every key, plain or encrypted.
        secrets += [line for line in pathlib.Path(path).read_text().splitlines()
                    if len(line) >= 40 and not line.startswith("-----")]
    yield {"exe": str(exe), "tmp": str(tmp), "config": str(cfg), "port": port,
           "listen_key": listen_key, "secrets": secrets}
    shutil.rmtree(root, ignore_errors=True)


def assert_no_secret(where, data, secrets):
    text = data if isinstance(data, bytes) else data.encode()
    for secret in secrets:
        assert secret.encode() not in text, f"{secret!r} in {where}"


def proc_bytes(pid, name):
    with open(f"/proc/{pid}/{name}", "rb") as f:
        return f.read()


# Mappings larger than this are a sanitizer's shadow or reserve, not data.
LARGEST_MAPPING = 1 << 30
CHUNK = 1 << 20


def memory_holds(pid, needles):
    """Which of `needles` occur in the readable private memory of `pid`."""
    found = set()
    overlap = max(len(n) for n in needles)
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if "r" not in fields[1] or (len(fields) > 5 and fields[5].startswith("/")):
                continue
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if high - low > LARGEST_MAPPING:
                continue
            tail = b""
            for start in range(low, high, CHUNK):
                try:
                    mem.seek(start)
                    data = tail + mem.read(min(CHUNK, high - start))
                except (OSError, ValueError, OverflowError):
                    break
                found |= {n for n in needles if n in data}
                tail = data[-overlap:]
    return found


def stop_daemon(pid):
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.02)


def test_launch_keeps_pass_phrases_and_keys_to_itself(site):
    starter = Command([site["exe"], "--show-pid", "--mono", "--config", site["config"]],
                      stdin=subprocess.PIPE, env=dict(os.environ, TMPDIR=site["tmp"]))
    daemon = None
    try:
        prompt = f"Enter {site['listen_key']} pass phrase: ".encode()
        assert starter.wait_for(prompt), starter.stderr
        # No hand-off file exists while the starting process waits for input.
        assert os.listdir(site["tmp"]) == []
        assert_no_secret("the starting process's command line",
                         proc_bytes(starter.proc.pid, "cmdline"), site["secrets"])
        starter.proc.stdin.write(f"{PROMPTED}\n".encode())
        starter.proc.stdin.close()
        assert starter.proc.wait(timeout=20) == 0, starter.stderr
        assert starter.wait_for(START_LINE), starter.stderr
        m = re.search(rb"\nKelvane PID: (\d+)\n", starter.stdout)
        assert m, starter.stdout
        daemon = int(m.group(1))
        # The daemon got the prompted pass phrase: its TLS listener opened.
        wait_listening(site["port"])
        assert starter.stderr == prompt + b"\n" + START_LINE

        assert os.listdir(site["tmp"]) == []
        assert_no_secret("the daemon's command line", proc_bytes(daemon, "cmdline"),
                         site["secrets"])
        assert_no_secret("the daemon's environment", proc_bytes(daemon, "environ"),
                         site["secrets"])
        assert_no_secret("the output", starter.stdout + starter.stderr, site["secrets"])
        if os.geteuid() == 0:
            # The hand-off's own text (JSON escapes, the pass phrase beside its
            # key) is wiped once decoded; the decoded records stay, as they must.
            key_text = pathlib.Path(site["listen_key"]).read_text()
            raw_forms = {json.dumps(key_text)[1:81].encode(),
                         f'"passphrase": "{PROMPTED}"'.encode(),
                         f'"passphrase": "{CONFIGURED}"'.encode()}
            assert memory_holds(daemon, raw_forms) == set()
            assert memory_holds(daemon, {key_text.splitlines()[3].encode()})
    finally:
        if daemon is not None:
            stop_daemon(daemon)
        starter.kill()


OTHER_RUNS = [
    # (id, switches, what is typed at the prompts, exit status or None for a running tunnel)
    ("foreground", ["--foreground"], f"{PROMPTED}\n", None),
    ("showcfg", ["--showcfg"], "", 0),
    ("wrong answers", [], f"{WRONG}\n{WRONG}\n", 2),
]


@pytest.mark.parametrize("switches,typed,status", [c[1:] for c in OTHER_RUNS],
                         ids=[c[0] for c in OTHER_RUNS])
def test_no_output_shows_a_secret(site, switches, typed, status):
    p = Command([site["exe"], *switches, "--mono", "--config", site["config"]],
                stdin=subprocess.PIPE, env=dict(os.environ, TMPDIR=site["tmp"]))
    try:
        p.proc.stdin.write(typed.encode())
        p.proc.stdin.close()
        if status is None:
            assert p.wait_for(START_LINE), p.stderr
            assert p.stop() == 0
        else:
            assert p.wait_exit(timeout=20) == status, p.stderr
        assert_no_secret("the output", p.stdout + p.stderr, site["secrets"])
        assert os.listdir(site["tmp"]) == []
    finally:
        p.kill()


# --- Ids ---------------------------------------------------------------------------------------

def task_status(pid):
    tasks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        fields = {}
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.split()
        tasks[tid] = fields
    return tasks


def test_every_daemon_thread_runs_as_the_configured_user_only(site):
    if os.geteuid() != 0:
        pytest.skip("needs root to start the daemon as another user")
    starter = Command([site["exe"], "--show-pid", "--mono", "--config", site["config"]],
                      stdin=subprocess.PIPE, env=dict(os.environ, TMPDIR=site["tmp"]))
    daemon = None
    try:
        starter.proc.stdin.write(f"{PROMPTED}\n".encode())
        starter.proc.stdin.close()
        assert starter.proc.wait(timeout=20) == 0, starter.stderr
        assert starter.wait_for(START_LINE), starter.stderr
        daemon = int(re.search(rb"\nKelvane PID: (\d+)\n", starter.stdout).group(1))
        wait_listening(site["port"])  # the pool threads run by now
        tasks = task_status(daemon)
        assert len(tasks) > 1
        for tid, status in tasks.items():
            assert status["Uid"] == [str(NOBODY)] * 4, tid
            assert status["Gid"] == [str(NOBODY)] * 4, tid
            assert status["Groups"] == [str(NOBODY)], tid
            assert [int(status[k][0], 16) for k in ("CapEff", "CapPrm", "CapAmb")] == \
                [BIND_SERVICE] * 3, tid
    finally:
        if daemon is not None:
            stop_daemon(daemon)
        starter.kill()
