"""kelvanectl check: everything a start does short of switching users and
listening, with warnings about what a start accepts but means less than it seems."""

import grp
import json
import os
import pwd
import shutil
import subprocess

import pytest

from conftest import free_port, plain_tunnel, reachable_directory, run
from control_support import KELVANECTL, ctl
from test_daemon import START_LINE, launch, site  # noqa: F401 (fixtures)
from tls_certs import key_pair, tls_certs  # noqa: F401 (fixture)

OK = "SUCCESS: Configuration checked: a start would succeed.\n"


def tls_tunnel(pki, **listen):
    side = {"address": "127.0.0.1", "port": free_port(), "certs": [key_pair(pki.server)]}
    side.update(listen)
    return {"listen": side, "connect": {"address": "127.0.0.1", "port": 9}}


def write(tmp_path, doc, name="kelvane.json"):
    path = tmp_path / name
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return str(path)


@pytest.fixture(scope="module")
def long_lived(tmp_path_factory):
    """A self-signed pair valid for 90 days, far from any expiry warning."""
    d = tmp_path_factory.mktemp("long")
    cert, key = str(d / "c.pem"), str(d / "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "90", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, timeout=60)
    return {"cert": cert, "key": key}


def test_clean_configuration_passes_without_warnings(tmp_path, tls_certs, long_lived):
    config = write(tmp_path, {"tunnels": [tls_tunnel(tls_certs, certs=[long_lived])]})
    p = ctl(["check", "--config", config])
    assert p.returncode == 0, p.stderr
    assert p.stderr == OK


# What a start accepts and --showcfg shows, but that check must stop: each case
# gives the start's exit status and line.
FAILURES = [
    ("missing certificate",
     lambda c, d: {"tunnels": [tls_tunnel(c, certs=[{"cert": d + "/none.pem", "key": c.server.key}])]},
     2, "ABORTED: Failed read certiticate or private key files."),
    ("unknown user",
     lambda c, d: {"user": "no-such-user-kv", "tunnels": [tls_tunnel(c)]},
     4, "ABORTED: Failed to get user no-such-user-kv information."),
    ("invalid listen custom text",
     lambda c, d: {"tunnels": [tls_tunnel(c, custom="Frobnicate: 1")]},
     2, "settings is invalid."),
    ("invalid connect custom text",
     lambda c, d: {"tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port()},
                                "connect": {"port": 9, "tls": True, "custom": "Frobnicate: 1"}}]},
     2, "connect settings is invalid."),
]


@pytest.mark.parametrize("name,doc,code,line", FAILURES, ids=[f[0] for f in FAILURES])
def test_fails_where_a_start_would(tmp_path, tls_certs, name, doc, code, line):
    del name
    config = write(tmp_path, doc(tls_certs, str(tmp_path)))
    shown = run(["--showcfg", "--mono", "--config", config])
    assert shown.returncode == 0  # the display parses only
    p = ctl(["check", "--config", config])
    assert p.returncode == code, p.stderr
    assert line in p.stderr
    assert OK not in p.stderr


def test_misspelt_keys_are_named_with_file_and_line(tmp_path, tls_certs):
    port = free_port()
    write(tmp_path, '"connect": {"address": "127.0.0.1", "prot": 9}\n', "part.json")
    config = write(tmp_path, "\n".join([
        "# a comment line still counts",
        '{"tunnels": [{"listen": {"address": "127.0.0.1",',
        f'   "Port": {port}, "adress": "x"}},',
        "%part.json",
        '}], "Contrl": "/run/x.sock"}',
    ]))
    p = ctl(["check", "--config", config])
    assert p.returncode == 0, p.stderr
    warnings = [line for line in p.stderr.splitlines() if line.startswith("WARNING")]
    assert warnings == [
        f"WARNING: The key tunnels[0].listen.adress names no setting and is ignored: "
        f"line 3 of file {config}.",
        f"WARNING: The key tunnels[0].connect.prot names no setting and is ignored: "
        f"line 1 of file {tmp_path}/part.json.",
        f"WARNING: The key Contrl names no setting and is ignored: line 5 of file {config}.",
    ]


@pytest.mark.parametrize("auth,verify,expected", [
    ("required ", "", ['client-auth "required " is none of any, required, request and optional']),
    ("require", "cert", ['client-auth "require" is none of',
                         'client-verify "cert" has no effect']),
    ("", "cert", ['client-verify "cert" has no effect']),
    ("REQUIRED", "cert", []),
    ("request", "cert", []),
    ("none", "", []),
])
def test_policies_that_ask_for_less_than_they_seem(tmp_path, tls_certs, auth, verify, expected):
    tunnel = tls_tunnel(tls_certs, **{"client-auth": auth, "client-verify": verify,
                                      "ca": [tls_certs.root.cert]})
    p = ctl(["check", "--config", write(tmp_path, {"tunnels": [tunnel]})])
    assert p.returncode == 0, p.stderr
    warnings = [line for line in p.stderr.splitlines()
                if line.startswith("WARNING") and "expires in" not in line]
    assert len(warnings) == len(expected), warnings
    for text, line in zip(expected, warnings):
        assert text in line


def test_expired_and_expiring_certificates_warn(tmp_path, tls_certs):
    # The test PKI's server certificate lives 7 days, the expired one none.
    tunnels = [tls_tunnel(tls_certs), tls_tunnel(tls_certs, certs=[key_pair(tls_certs.expired)])]
    p = ctl(["check", "--config", write(tmp_path, {"tunnels": tunnels})])
    assert p.returncode == 0, p.stderr
    assert f"certificate {tls_certs.server.chain} expires in 6 days." in p.stderr
    assert f"certificate {tls_certs.expired.chain} has expired." in p.stderr


def test_port_zero_warns(tmp_path):
    doc = {"tunnels": [{"listen": {"address": "127.0.0.1"}, "connect": {"port": 9}}]}
    p = ctl(["check", "--config", write(tmp_path, doc)])
    assert p.returncode == 0
    assert "listens on port 0" in p.stderr


def keys_file(path, mode):
    path.write_bytes(os.urandom(80))
    os.chmod(path, mode)
    return str(path)


def plain_listen(**listen):
    side = {"address": "127.0.0.1", "port": free_port()}
    side.update(listen)
    return {"listen": side, "connect": {"address": "127.0.0.1", "port": 9}}


# (id, the tunnel made of the test PKI, a long-lived pair and a keys file of the
# given mode (None: no file), the warnings expected, "{keys}" and "{label}"
# standing for the file and the tunnel's label).
WARNINGS = [
    ("private-keys-file", lambda pki, pair, keys: tls_tunnel(pki, certs=[pair],
                                                             **{"ticket-keys": keys}),
     0o600, []),
    ("keys-file-read-by-the-group", lambda pki, pair, keys: tls_tunnel(pki, certs=[pair],
                                                                       **{"ticket-keys": keys}),
     0o640, ["WARNING: Tunnel {label} ticket-keys file {keys} is open to its group or others "
             "(mode 0640): whoever reads it can decrypt the sessions its keys protect."]),
    ("keys-file-read-by-all", lambda pki, pair, keys: tls_tunnel(pki, certs=[pair],
                                                                 **{"ticket-keys": keys}),
     0o604, ["WARNING: Tunnel {label} ticket-keys file {keys} is open to its group or others "
             "(mode 0604): whoever reads it can decrypt the sessions its keys protect."]),
    ("keys-on-a-plain-listener", lambda pki, pair, keys: plain_listen(**{"ticket-keys": keys}),
     0o600, ["WARNING: Tunnel {label} ticket-keys has no effect: its listen side has no "
             "certificates, no TLS."]),
    ("unix-listener-without-port", lambda pki, pair, keys: {
        "listen": {"address": "unix:" + os.path.join(os.path.dirname(keys), "front.sock")},
        "connect": {"address": "127.0.0.1", "port": 9}}, None, []),
    ("tcp-listener-on-port-0", lambda pki, pair, keys: plain_listen(port=0), None,
     ["WARNING: Tunnel {label} listens on port 0: the system picks a different port at each "
      "start."]),
]


@pytest.mark.parametrize("make,mode,expected", [w[1:] for w in WARNINGS],
                         ids=[w[0] for w in WARNINGS])
def test_warnings_about_what_means_less_than_it_seems(tmp_path, tls_certs, long_lived, make,
                                                      mode, expected):
    keys = keys_file(tmp_path / "tickets.key", mode) if mode is not None else str(tmp_path / "k")
    tunnel = make(tls_certs, long_lived, keys)
    p = ctl(["check", "--config", write(tmp_path, {"tunnels": [tunnel]})])
    assert p.returncode == 0, p.stderr
    side = tunnel["listen"]
    label = (f"<{side['address']} -> 127.0.0.1:9>" if side["address"].startswith("unix:")
             else f"<127.0.0.1:{side['port']} -> 127.0.0.1:9>")
    assert p.stderr == "".join(line.format(label=label, keys=keys) + "\n"
                               for line in expected) + OK


@pytest.mark.parametrize("tls, after, warns", [(False, True, True), (True, True, False),
                                               (False, False, False)])
def test_dial_after_handshake_without_a_handshake_warns(tmp_path, tls_certs, long_lived, tls,
                                                         after, warns):
    tunnel = (tls_tunnel(tls_certs, certs=[long_lived]) if tls else
              {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": {"port": 9}})
    tunnel["listen"]["dial-after-handshake"] = after
    p = ctl(["check", "--config", write(tmp_path, {"tunnels": [tunnel]})])
    assert p.returncode == 0, p.stderr
    warning = "dial-after-handshake has no effect: its listen side has no TLS handshake."
    assert (warning in p.stderr) == warns, p.stderr
    assert p.stderr.endswith(OK)


def test_unreadable_file_fails_as_a_start(tmp_path):
    p = ctl(["check", "--config", str(tmp_path / "missing.json")])
    assert p.returncode == 3
    assert "ABORTED: Failed to read configuration file:" in p.stderr


def test_temporary_directory_a_start_refuses(tmp_path):
    unsafe = tmp_path / "open"
    unsafe.mkdir()
    os.chmod(unsafe, 0o777)  # world-writable without the sticky bit
    doc = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port()},
                        "connect": {"port": 9}}]}
    env = dict(os.environ, TMPDIR=str(unsafe))
    p = ctl(["check", "--config", write(tmp_path, doc)], env=env)
    assert p.returncode == 0
    assert f"WARNING: A start would refuse the temporary directory {unsafe} (set TMPDIR)." \
        in p.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="naming another daemon user needs root")
def test_shared_daemon_user_warns(tmp_path):
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user nobody here")
    doc = {"user": "nobody", "tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port()},
                                          "connect": {"port": 9}}]}
    p = ctl(["check", "--config", write(tmp_path, doc)])
    assert p.returncode == 0, p.stderr
    assert "User nobody is shared with other services" in p.stderr


@pytest.mark.parametrize("args,error", [
    ([], "no command given"),
    (["chek"], "unknown command: chek"),
    (["check", "extra"], "unexpected argument: extra"),
    (["check", "--timeout", "5"], "--timeout applies to drain and reload only"),
    (["drain", "--timeout", "0"], "--timeout takes seconds from 1 to 86400, not 0"),
    (["check", "--config"], "option --config needs a value"),
    (["check", "--bogus"], "unknown option: --bogus"),
])
def test_command_line_errors_exit_2(args, error):
    p = ctl(args)
    assert p.returncode == 2
    assert p.stderr.startswith(f"kelvanectl: {error}\nUsage: kelvanectl")


@pytest.mark.parametrize("make,error", [
    (lambda p: open(p, "w").close(), "it exists and is not a socket"),
    (lambda p: os.mkdir(p), "it exists and is not a socket"),
    (None, "the path is empty or longer than 107 bytes"),
], ids=["regular file", "directory", "too long"])
def test_a_control_path_the_daemon_would_refuse_fails(tmp_path, make, error):
    path = str(tmp_path / "control.sock") if make else "/run/" + "x" * 120
    if make:
        make(path)
    doc = {"control": path, "tunnels": [{"listen": {"address": "127.0.0.1",
                                                    "port": free_port()},
                                         "connect": {"port": 9}}]}
    p = ctl(["check", "--config", write(tmp_path, doc)])
    assert p.returncode == 4
    assert p.stderr.endswith(f"ABORTED: Failed to open the control socket {path}.\n"
                             f"         Error: {error}.\n")
    if make:
        assert os.path.exists(path)  # looked at, never removed


@pytest.mark.skipif(os.geteuid() != 0, reason="naming another daemon user needs root")
def test_a_temporary_directory_the_daemon_cannot_remove_from_warns(tmp_path):
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user nobody here")
    run_dir = reachable_directory()  # as /run: root's, searchable, not writable by others
    try:
        real = os.path.realpath(run_dir)
        doc = {"user": "nobody", "tunnels": [plain_listen()]}
        p = ctl(["check", "--config", write(tmp_path, doc)], env=dict(os.environ, TMPDIR=real))
    finally:
        os.rmdir(run_dir)
    assert p.returncode == 0, p.stderr
    assert (f"WARNING: A start would refuse the temporary directory {real} (set TMPDIR).\n"
            f"         Error: remove files from {real} as user nobody: Permission denied.\n"
            in p.stderr), p.stderr


# The bounding set of the packaged unit: no CAP_SYS_PTRACE, so the link to another
# user's executable cannot be read.
UNIT_BOUNDING_SET = ["setpriv", "--bounding-set=-all,+chown,+setgid,+setuid,+net_bind_service",
                     "--"]
DAEMON_USER = "daemon"


@pytest.mark.skipif(os.geteuid() != 0, reason="starting a daemon as another user needs root")
@pytest.mark.parametrize("wrapper", [[], UNIT_BOUNDING_SET], ids=["root", "unit-bounding-set"])
def test_the_running_daemon_is_not_another_process_of_its_user(site, launch, wrapper):
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    try:
        uid = pwd.getpwnam(DAEMON_USER).pw_uid
        grp.getgrnam(DAEMON_USER)
    except KeyError:
        pytest.skip(f"no user and group {DAEMON_USER} here")
    running = subprocess.run(["ps", "-o", "pid=", "-u", str(uid)], capture_output=True,
                             text=True).stdout.split()
    if running:
        pytest.skip(f"user {DAEMON_USER} already runs processes here")
    cfg = site.config({"user": DAEMON_USER, "group": DAEMON_USER,
                       "tunnels": [plain_tunnel(free_port(), 9)]})
    r = launch([site.exe, "--show-pid", "--mono", "--config", cfg], env=site.env())
    assert r.rc == 0, r.stderr
    assert r.wait_for(START_LINE), r.stderr
    check = [*wrapper, KELVANECTL, "--mono", "check", "--config", cfg]
    alone = subprocess.run(check, capture_output=True, text=True, timeout=30, env=site.env())
    assert (alone.returncode, alone.stderr) == (0, OK)
    # Another service of that user still counts, seen as either root sees it.
    other = subprocess.Popen(["setpriv", f"--reuid={DAEMON_USER}", f"--regid={DAEMON_USER}",
                              "--clear-groups", "sleep", "60"])
    try:
        shared = subprocess.run(check, capture_output=True, text=True, timeout=30,
                                env=site.env())
    finally:
        other.kill()
        other.wait()
    assert shared.returncode == 0, shared.stderr
    assert shared.stderr == (f"WARNING: User {DAEMON_USER} also runs other processes "
                             f"(pid {other.pid}), which can read the keys handed to the daemon.\n"
                             + OK)
