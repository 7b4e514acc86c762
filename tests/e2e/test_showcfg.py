"""The configuration display: what the user wrote, after preprocessing, with
pass phrases masked, plain or coloured."""

import os
import shutil
import subprocess

import pytest

from conftest import BANNER, KELVANE, reachable_directory, run

LONG = "NextProtos: " + "x" * 200


@pytest.fixture
def split_config(tmp_path):
    """A configuration spread over two files with comments, an include and a
    continued string."""
    (tmp_path / "main.json").write_text(
        "# kelvane test configuration\n"
        "{\n"
        '    "user": "",\n'
        "    // the tunnels live in a file of their own\n"
        '    "tunnels": [\n'
        "%parts/tunnels.json\n"
        "    ]\n"
        "}\n")
    (tmp_path / "parts").mkdir()
    first = '                "custom": "MinVersion: tls1.2; \\'
    cut = len('                "custom": "')
    (tmp_path / "parts" / "tunnels.json").write_text(
        "        {\n"
        '            "listen": {"address": "127.0.0.1", "port": 8443,\n'
        '                "certs": [{"cert": "c.pem", "key": "k.pem", "passphrase": " abc ",\n'
        '                           "cert_pem": "never shown"}],\n'
        f"{first}\n"
        + " " * cut + 'CipherSuites: ecdhe_rsa-aes_128_gcm_sha256"},\n'
        '            "connect": {"address": "a<b>&c", "port": 1, "custom": "' + LONG + '",\n'
        '                "certs": [{"passphrase": "   "}], "tls": false}\n'
        "        }\n")
    return str(tmp_path / "main.json")


def wrapped(value, column, width=120):
    """The display's wrapping of one value line, computed from its rules."""
    c = min(column, width // 2)
    first, later = width - column - 2, width - c - 3
    chunks, rest = [value[:first]], value[first:]
    while rest:
        chunks.append(rest[:later])
        rest = rest[later:]
    return (" \n" + " " * (c + 1)).join(chunks)


def expected_mono(path):
    lines = [
        "{",
        '    "user": "",',
        '    "group": "",',
        '    "tunnels": [',
        "        {",
        '            "listen": {',
        '                "address": "127.0.0.1",',
        '                "port": 8443,',
        '                "certs": [',
        "                    {",
        '                        "cert": "c.pem",',
        '                        "key": "k.pem",',
        '                        "passphrase": "*****"',
        "                    }",
        "                ],",
        '                "client-auth": "",',
        '                "client-verify": "",',
        '                "ca": [],',
        '                "custom": "MinVersion: tls1.2;CipherSuites: ecdhe_rsa-aes_128_gcm_sha256"',
        "            },",
        '            "connect": {',
        '                "address": "a<b>&c",',
        '                "port": 1,',
        '                "timeout": 0,',
        '                "tls": false,',
        '                "server-name": "",',
        '                "certs": [',
        "                    {",
        '                        "cert": "",',
        '                        "key": "",',
        '                        "passphrase": "   "',
        "                    }",
        "                ],",
        '                "server-verify": "",',
        '                "ca": [],',
        '                "custom": ' + wrapped('"' + LONG + '"', len('                "custom": ')),
        "            }",
        "        }",
        "    ]",
        "}",
    ]
    return f"Configuration file: {path}\n" + "\n".join(lines) + "\n"


def test_mono_display_of_a_split_configuration(split_config):
    r = run(["--showcfg", "--mono", "--config", split_config])
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    assert r.stdout == BANNER + b"\n" + expected_mono(split_config).encode() + b"\n"
    assert max(len(line) for line in r.stdout.split(b"\n")) <= 119


def test_coloured_display_marks_each_token_class(split_config):
    r = run(["--showcfg", "--config", split_config])
    assert r.returncode == 0
    out = r.stdout
    assert b"\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m" + split_config.encode() in out
    assert (b"\x1b[34m                \"port\"\x1b[31;1m: \x1b[0m\x1b[38;5;205m8443\x1b[0m"
            b"\x1b[31;1m,\x1b[0m\n") in out
    assert b"\x1b[38;5;33m\"a<b>&c\"\x1b[0m" in out
    assert b"\x1b[32mfalse\x1b[0m" in out
    # The coloured form ends with one more line feed than the plain one.
    assert out.endswith(b"\x1b[35;1m}\x1b[0m\n\n\n")


def test_passphrase_option_shows_them_to_root(split_config):
    if os.geteuid() != 0:
        pytest.skip("needs root to show pass phrases")
    r = run(["--showcfg", "--mono", "--passphrase", "--config", split_config])
    assert r.returncode == 0
    assert b'"passphrase": " abc "' in r.stdout
    assert b"*****" not in r.stdout


@pytest.fixture
def shared_dir():
    """A directory that every user can enter, holding a copy of the binary."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to run as another user")
    path = reachable_directory()
    shutil.copy(KELVANE, os.path.join(path, "kelvane"))
    yield path
    shutil.rmtree(path)


def run_as_nobody(shared_dir, args):
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           os.path.join(shared_dir, "kelvane"), *args], capture_output=True,
                          timeout=20, stdin=subprocess.DEVNULL, cwd="/")


@pytest.mark.parametrize("passphrase,refused", [(" secret ", True), ("  ", False), ("", False)])
def test_passphrase_option_refused_for_others_only_when_one_would_show(
        shared_dir, passphrase, refused):
    config = os.path.join(shared_dir, "k.json")
    with open(config, "w") as f:
        f.write('{"tunnels": [{"connect": {"tls": false, "certs": [{"passphrase": "%s"}]}}]}'
                % passphrase)
    os.chmod(config, 0o644)
    r = run_as_nobody(shared_dir, ["--showcfg", "--mono", "--passphrase", "--config", config])
    if refused:
        assert r.returncode == 3
        assert r.stderr == b"ABORTED: Displaying pass phrases requires running as root.\n"
        assert b"Configuration file" not in r.stdout
    else:
        assert r.returncode == 0
        assert f'"passphrase": "{passphrase}"'.encode() in r.stdout


def test_file_without_tunnels_shows_null(tmp_path):
    config = tmp_path / "k.json"
    config.write_text('{"user": "nobody"}')
    r = run(["--showcfg", "--mono", "--config", str(config)])
    assert r.returncode == 0
    assert r.stdout.endswith(b'    "tunnels": null\n}\n\n')


def test_junction_error_names_file_and_line(tmp_path):
    config = tmp_path / "k.json"
    config.write_text('{\n    "user": "a"\n    "group": "b"\n}\n')
    r = run(["--showcfg", "--mono", "--config", str(config)])
    assert r.returncode == 3
    assert r.stderr == (f"ABORTED: Failed to read configuration file: {config}.\n"
                        f"         Error: Invalid quotatine mark (\") in line 3 of file {config}.\n"
                        ).encode()
