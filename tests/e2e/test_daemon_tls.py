"""The daemon serves TLS from what the starting process loaded and handed over:
PEM texts and a prompted pass phrase, on a port below 1024, as nobody."""

import json
import os
import ssl
import subprocess

import pytest

from conftest import backend, connect_when_listening  # noqa: F401  (backend: fixture)
from test_daemon import (NOBODY, START_LINE, capabilities, hand_off_copies,  # noqa: F401
                         launch, low_port, proc_status, site)
from tls_certs import tls_certs  # noqa: F401  (fixture)

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root to start the daemon as another user")


def encrypted_key(tls_certs, directory, passphrase):  # noqa: F811
    path = os.path.join(directory, "server-encrypted.pem")
    subprocess.run(["openssl", "rsa", "-in", tls_certs.server.key, "-aes256", "-traditional",
                    "-passout", f"pass:{passphrase}", "-out", path], check=True,
                   capture_output=True)
    return path


def test_daemon_serves_tls_on_a_low_port_from_the_hand_off(site, launch, backend, tls_certs,  # noqa: F811
                                                          tmp_path, hand_off_copies):
    b = backend()
    port = low_port()
    # Root's 0700 directory: the daemon (nobody) could not read these files.
    key = encrypted_key(tls_certs, str(tmp_path), "right phrase")
    record = {"user": "nobody", "group": "nogroup", "tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port,
                   "certs": [{"cert": tls_certs.server.chain, "key": key}]},
        "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5}}]}
    cfg = site.config(record, where=str(tmp_path))
    answers = tmp_path / "answers"
    answers.write_text("wrong\nright phrase\n")
    # The wrapper keeps a copy of the hand-off for inspection.
    with open(answers) as stdin:
        r = launch([hand_off_copies.exe, "--show-pid", "--mono", "--config", cfg],
                   env=site.env(), stdin=stdin)
    assert r.rc == 0, r.stderr
    assert r.wait_for(START_LINE), r.stderr
    assert r.stderr.count(f"Enter {key} pass phrase: \n".encode()) == 2

    status = proc_status(r.daemon)
    assert status["Uid"][0] == str(NOBODY)
    assert capabilities(status)["CapEff"] == 1 << 10  # CAP_NET_BIND_SERVICE alone

    context = ssl.create_default_context(cafile=tls_certs.root.cert)
    with context.wrap_socket(connect_when_listening(port),
                             server_hostname="localhost") as s:
        s.sendall(b"low and secure")
        assert s.recv(64) == b"low and secure"

    assert os.listdir(site.tmp) == []
    [name] = hand_off_copies.names()
    handed = json.loads(hand_off_copies.read(name)[1])
    pair = handed["tunnels"][0]["listen"]["certs"][0]
    with open(tls_certs.server.chain) as f:
        assert pair["cert_pem"] == f.read()
    with open(key) as f:
        assert pair["key_pem"] == f.read()
    assert pair["passphrase"] == "right phrase"
