"""Loading certificate and key files in a foreground run: the pass-phrase prompt
on pipes, /dev/null and a terminal, the warning lines byte for byte, the stop at
the first failing tunnel, names relative to the configuration."""

import base64
import fcntl
import hashlib
import os
import re
import select
import shutil
import signal
import subprocess
import termios
import time

import pytest

from conftest import BANNER, KELVANE, free_port, run, write_config

PASS = "right"
# The wrong answers the tests give; the keys are made so that none of them leaves
# valid block padding by chance, so that each is refused by the padding check
# itself (the shape check behind it has its own unit test).
WRONG = ["", "wrong"]
NO_CERTIFICATE = "tls: the certificate text holds no CERTIFICATE block"
WRONG_PASSPHRASE = "x509: decryption password incorrect"
LEGACY = ["-provider", "legacy", "-provider", "default"]

# (openssl option, DEK-Info name, key bytes, IV bytes)
CIPHERS = {
    "aes256": ("-aes256", "aes-256-cbc", 32, 16),
    "des3": ("-des3", "des-ede3-cbc", 24, 8),
    "des": ("-des", "des-cbc", 8, 8),
}


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def padding_valid(pem_path, cipher, passphrase):
    """Whether `passphrase` undoes the key's legacy encryption to valid padding:
    the key is derived as OpenSSL's EVP_BytesToKey does (MD5, one round, the
    first eight IV bytes as salt) and `openssl enc -d` checks the padding."""
    _, name, key_len, _ = CIPHERS[cipher]
    text = open(pem_path).read()
    iv_hex = re.search(r"DEK-Info: [A-Z0-9-]+,([0-9A-F]+)", text).group(1)
    body = base64.b64decode("".join(text.split("\n\n", 1)[1].split("-----END")[0].split()))
    salt = bytes.fromhex(iv_hex)[:8]
    derived, block = b"", b""
    while len(derived) < key_len:
        block = hashlib.md5(block + passphrase.encode() + salt).digest()
        derived += block
    r = subprocess.run(["openssl", "enc", "-d", f"-{name}", *LEGACY, "-K", derived[:key_len].hex(),
                        "-iv", iv_hex], input=body, capture_output=True, timeout=60)
    return r.returncode == 0


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """A certificate with its plain key and the key encrypted with PASS under each
    cipher, made once with the openssl command in a private directory."""
    d = tmp_path_factory.mktemp("certs")
    os.chmod(d, 0o700)
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", str(d / "key.pem"))
    openssl("req", "-x509", "-new", "-key", str(d / "key.pem"), "-subj", "/CN=kelvane test",
            "-days", "2", "-out", str(d / "cert.pem"))
    for cipher, (option, *_) in CIPHERS.items():
        out = d / f"key-{cipher}.pem"
        for _ in range(20):
            openssl("pkey", *LEGACY, "-in", str(d / "key.pem"), "-traditional", option,
                    "-passout", f"pass:{PASS}", "-out", str(out))
            if not any(padding_valid(out, cipher, w) for w in WRONG):
                break
        else:
            pytest.fail(f"no {cipher} key without chance-valid padding")
    return d


KINDS = {
    "success": ("SUCCESS: ", "38;5;22", "38;5;28"),
    "warning": ("WARNING: ", "38;5;166", "38;5;208"),
    "abort": ("ABORTED: ", "38;5;124", "38;5;9"),
}


def status_line(mono, kind, fmt, *args, error=None):
    """One status line as the user sees it, plain or coloured."""
    prefix, prefix_colour, colour = KINDS[kind]
    if mono:
        message = fmt % args + ("" if error is None else "\n         Error: " + error + ".")
        return (prefix + message + "\n").encode()
    fmt = fmt.replace("%s", f"\x1b[38;5;32m%s\x1b[{colour}m")
    fmt = fmt.replace("%d", f"\x1b[38;5;36m%d\x1b[{colour}m")
    message = fmt % args
    if error is not None:
        message += ("\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196m" + error +
                    "\x1b[38;5;196m.")
    return (f"\x1b[{prefix_colour};1m{prefix}\x1b[0;{colour}m{message}\x1b[0m\n").encode()


def prompt(key):
    return f"Enter {key} pass phrase: \n".encode()


def label(listen_port, connect_port):
    return f"<127.0.0.1:{listen_port} -> 127.0.0.1:{connect_port}>"


def tls_tunnel(listen_port, certs_list, **listen):
    return {"listen": {"address": "127.0.0.1", "port": listen_port, "certs": certs_list, **listen},
            "connect": {"address": "127.0.0.1", "port": 9, "timeout": 5}}


def one_entry_config(tmp_path, cert, key):
    return write_config(tmp_path / "k.json",
                        [tls_tunnel(free_port(), [{"cert": cert, "key": key}])])


def mono_args(mono):
    return ["--mono"] if mono else []


def pipe_with(data):
    """The read end of a pipe that holds `data` and is closed for writing."""
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return r


def load_failure(mono, cert, error):
    return (status_line(mono, "warning", "Failed to load server certificate: %s.", cert,
                        error=error) +
            status_line(mono, "abort", "Failed read certiticate or private key files."))


@pytest.mark.parametrize("mono,cipher", [(True, "aes256"), (False, "aes256"), (True, "des"),
                                         (True, "des3")])
def test_wrong_then_right_answer_on_a_pipe_starts(start, tmp_path, certs, mono, cipher):
    key = str(certs / f"key-{cipher}.pem")
    config = one_entry_config(tmp_path, str(certs / "cert.pem"), key)
    stdin = pipe_with(b"wrong\nright\n")
    p = start(["--foreground", "--config", config, *mono_args(mono)], stdin=stdin)
    os.close(stdin)
    success = status_line(mono, "success", "Start successfully.")
    assert p.wait_for(success), p.stderr
    assert p.stop() == 0
    # The first prompt took only its own line, so the second one read "right".
    assert p.stderr == prompt(key) * 2 + success
    if mono:
        assert p.stdout == BANNER + b"\n\n"


@pytest.mark.parametrize("mono", [True, False])
def test_empty_pipe_fails_after_two_prompts(tmp_path, certs, mono):
    key = str(certs / "key-aes256.pem")
    cert = str(certs / "cert.pem")
    config = one_entry_config(tmp_path, cert, key)
    stdin = pipe_with(b"")
    r = run(["--foreground", "--config", config, *mono_args(mono)], stdin=stdin)
    os.close(stdin)
    assert r.returncode == 2
    assert r.stderr == prompt(key) * 2 + load_failure(mono, cert, WRONG_PASSPHRASE)
    if mono:
        assert r.stdout == BANNER + b"\n\n"


def test_dev_null_takes_the_terminal_path_and_fails(tmp_path, certs):
    key = str(certs / "key-aes256.pem")
    cert = str(certs / "cert.pem")
    config = one_entry_config(tmp_path, cert, key)
    r = run(["--foreground", "--mono", "--config", config], stdin=subprocess.DEVNULL)
    assert r.returncode == 2
    # stty complains about /dev/null twice per prompt, once for -echo and once for echo.
    complaints = re.findall(rb"stty: [^\n]*\n", r.stderr)
    assert len(complaints) == 4, r.stderr
    assert re.sub(rb"stty: [^\n]*\n", b"", r.stderr) == (
        prompt(key) * 2 + load_failure(True, cert, WRONG_PASSPHRASE))


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def wait_until(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


def read_available(fd):
    out = b""
    while select.select([fd], [], [], 0.2)[0]:
        try:
            data = os.read(fd, 4096)
        except OSError:  # EIO once no slave is open
            break
        if not data:
            break
        out += data
    return out


def make_controlling_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


@pytest.fixture
def terminal():
    """A pty: the master for the test, the slave for kelvane's standard input."""
    master, slave = os.openpty()
    yield master, slave
    os.close(master)
    os.close(slave)


def test_terminal_prompt_turns_echo_off_and_back_on(start, tmp_path, certs, terminal):
    master, slave = terminal
    key = str(certs / "key-aes256.pem")
    config = one_entry_config(tmp_path, str(certs / "cert.pem"), key)
    assert echo_on(slave)
    p = start(["--foreground", "--mono", "--config", config], stdin=slave)
    for n, answer in enumerate([b"wrong\n", b"right\n"], start=1):
        assert p.wait_for(prompt(key) * (n - 1) + prompt(key)[:-1]), p.stderr
        assert wait_until(lambda: not echo_on(slave)), "echo stayed on while the prompt waited"
        os.write(master, answer)
    assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
    assert echo_on(slave), "echo left off"
    shown = read_available(master)
    assert b"wrong" not in shown and b"right" not in shown, shown
    assert p.stop() == 0
    assert p.stderr == prompt(key) * 2 + b"SUCCESS: Start successfully.\n"


def test_interrupt_at_the_terminal_prompt_restores_echo(tmp_path, certs, terminal):
    master, slave = terminal
    key = str(certs / "key-aes256.pem")
    config = one_entry_config(tmp_path, str(certs / "cert.pem"), key)
    # Its own session with the pty as controlling terminal, so ^C reaches it as a user's would.
    proc = subprocess.Popen([KELVANE, "--foreground", "--mono", "--config", config], stdin=slave,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=make_controlling_terminal)
    try:
        os.set_blocking(proc.stderr.fileno(), False)
        err = bytearray()

        def prompted():
            err.extend(proc.stderr.read() or b"")
            return bytes(err) == prompt(key)[:-1]

        assert wait_until(prompted), bytes(err)
        assert wait_until(lambda: not echo_on(slave)), "echo stayed on while the prompt waited"
        os.write(master, b"\x03")
        assert proc.wait(timeout=10) == -signal.SIGINT
        assert echo_on(slave), "echo left off"
        os.set_blocking(proc.stderr.fileno(), True)
        assert bytes(err) + proc.stderr.read() == prompt(key)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.parametrize("mono", [True, False])
def test_lines_name_tunnel_and_entry_and_stop_at_the_failing_tunnel(tmp_path, certs, mono):
    cert, key, encrypted = (str(certs / n) for n in ("cert.pem", "key.pem", "key-aes256.pem"))
    ports = [free_port() for _ in range(3)]
    second = tls_tunnel(ports[1], [{"cert": cert, "key": key}, {"cert": "", "key": " "}],
                        **{"client-auth": " Required"})
    second["connect"].update({"tls": True, "certs": [{"cert": "", "key": ""}]})
    tunnels = [
        tls_tunnel(ports[0], [{"cert": cert, "key": encrypted}]),
        second,
        # Never reached: it would ask for a pass phrase and fail to read its certificate.
        tls_tunnel(ports[2], [{"cert": str(tmp_path / "missing.pem"), "key": encrypted}]),
    ]
    config = write_config(tmp_path / "k.json", tunnels)
    stdin = pipe_with(b"right\nright\n")
    r = run(["--foreground", "--config", config, *mono_args(mono)], stdin=stdin)
    os.close(stdin)
    assert r.returncode == 2
    name = label(ports[1], 9)
    assert r.stderr == (
        prompt(encrypted) +
        status_line(mono, "warning",
                    "The CA certificate is required to validate client certificates: %d:%s.", 1,
                    name) +
        status_line(mono, "warning", "The server certificate file is required: %d:%s - %d.", 1,
                    name, 1) +
        status_line(mono, "warning", "The server private file is required: %d:%s - %d.", 1, name,
                    1) +
        status_line(mono, "warning", "Failed to load server certificate: %s.", "",
                    error=NO_CERTIFICATE) +
        status_line(mono, "warning", "The client certificate file is required: %d:%s - %d.", 1,
                    name, 0) +
        status_line(mono, "warning", "The client private file is required: %d:%s - %d.", 1, name,
                    0) +
        status_line(mono, "warning", "Failed to load client certificate: %s.", "",
                    error=NO_CERTIFICATE) +
        status_line(mono, "abort", "Failed read certiticate or private key files."))


def test_relative_config_resolves_names_against_its_directory(tmp_path, certs):
    (tmp_path / "conf" / "certs").mkdir(parents=True)
    for name in ("cert.pem", "key.pem"):
        shutil.copy(certs / name, tmp_path / "conf" / "certs" / name)
    port = free_port()
    write_config(tmp_path / "conf" / "k.json", [tls_tunnel(port, [
        {"cert": "certs/cert.pem", "key": "./certs/../certs/key.pem"},
        {"cert": " certs/missing.pem", "key": "certs/key.pem"},
    ])])
    r = run(["--foreground", "--mono", "--config", "conf/k.json"], cwd=tmp_path)
    assert r.returncode == 2
    # The first entry loaded; the second names the missing file relative to the working directory.
    assert r.stderr == (
        status_line(True, "warning", "Failed to read server certificate file: %s.",
                    "conf/certs/missing.pem",
                    error="open conf/certs/missing.pem: No such file or directory") +
        load_failure(True, " certs/missing.pem", NO_CERTIFICATE))


def test_relative_config_starts_with_relative_names(start, tmp_path, certs):
    (tmp_path / "conf").mkdir()
    for name in ("cert.pem", "key-aes256.pem"):
        shutil.copy(certs / name, tmp_path / "conf" / name)
    write_config(tmp_path / "conf" / "k.json", [tls_tunnel(free_port(), [
        {"cert": "cert.pem", "key": "key-aes256.pem", "passphrase": PASS}])])
    p = start(["--foreground", "--mono", "--config", "conf/k.json"], cwd=tmp_path)
    assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
    assert p.stop() == 0
    assert p.stderr == b"SUCCESS: Start successfully.\n"
