"""A listen side's "ticket-keys": instances that read the same keys file resume
each other's TLS sessions (TLS 1.3 and 1.2 tickets), instances with different
files do not, and a daemon started as nobody from a root-only file gets the keys
through the hand-off while --showcfg never shows them."""

import json
import os
import ssl

import pytest

from conftest import (connect_when_listening, echo_handler, free_port, run,  # noqa: F401
                      backend, write_config)
from test_daemon import START_LINE, launch, site  # noqa: F401 (fixtures)
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)


def keys_file(path, keys=1):
    path.write_bytes(os.urandom(80 * keys))
    os.chmod(path, 0o600)
    return str(path)


def tls_tunnel(port, certs, backend_port, keys_path):
    return {"listen": {"address": "127.0.0.1", "port": port, "certs": [key_pair(certs.server)],
                       "ticket-keys": keys_path},
            "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}}


def exchange(port, ctx, session=None):
    """One echoed byte over TLS: the read also takes the TLS 1.3 tickets in.
    Returns (session, whether it was resumed)."""
    with ctx.wrap_socket(connect_when_listening(port), server_hostname="localhost",
                         session=session) as s:
        s.sendall(b"x")
        assert s.recv(1) == b"x"
        return s.session, s.session_reused


def client_context(certs, version):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(certs.root.cert)
    ctx.maximum_version = version
    return ctx


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2])
@pytest.mark.parametrize("shared", [True, False])
def test_instances_with_one_keys_file_resume_each_others_sessions(start, tmp_path, backend,
                                                                   tls_certs, version, shared):
    b = backend(echo_handler)
    first_keys = keys_file(tmp_path / "first.key", keys=2)
    second_keys = first_keys if shared else keys_file(tmp_path / "second.key")
    ports = []
    for name, keys in (("a", first_keys), ("b", second_keys)):
        port = free_port()
        ports.append(port)
        config = write_config(tmp_path / f"{name}.json",
                              [tls_tunnel(port, tls_certs, b.port, keys)])
        p = start(["--foreground", "--mono", "--config", config])
        assert p.wait_for(START_LINE), p.stderr
    ctx = client_context(tls_certs, version)
    session, reused = exchange(ports[0], ctx)
    assert not reused
    _, reused = exchange(ports[1], ctx, session)
    assert reused == shared
    # The instance that made the session resumes it all the same.
    _, reused = exchange(ports[0], ctx, session)
    assert reused


def test_keys_reach_a_daemon_through_the_hand_off_and_stay_out_of_showcfg(
        site, launch, start, backend, tls_certs, tmp_path):
    b = backend(echo_handler)
    # Root's 0700 directory: nobody could read the keys file itself.
    keys = keys_file(tmp_path / "tickets.key")
    daemon_port, foreground_port = free_port(), free_port()
    record = {"user": "nobody", "group": "nogroup",
              "tunnels": [tls_tunnel(daemon_port, tls_certs, b.port, keys)]}
    cfg = site.config(record, where=str(tmp_path))
    r = launch([site.exe, "--show-pid", "--mono", "--config", cfg], env=site.env())
    assert r.rc == 0, r.stderr
    assert r.wait_for(START_LINE), r.stderr
    other = write_config(tmp_path / "other.json",
                         [tls_tunnel(foreground_port, tls_certs, b.port, keys)])
    p = start(["--foreground", "--mono", "--config", other])
    assert p.wait_for(START_LINE), p.stderr

    ctx = client_context(tls_certs, ssl.TLSVersion.TLSv1_3)
    session, _ = exchange(foreground_port, ctx)
    _, reused = exchange(daemon_port, ctx, session)
    assert reused

    shown = run(["--showcfg", "--mono", "--config", cfg])
    assert shown.returncode == 0, shown.stderr
    assert f'"ticket-keys": "{keys}"'.encode() in shown.stdout
    assert b"ticket_keys_data" not in shown.stdout


@pytest.mark.parametrize("contents, error", [
    (b"", "holds no session ticket keys"),
    (b"\x00" * 81, "81 bytes is not a whole number of 80-byte session ticket keys"),
    (None, "no such file or directory"),
])
def test_an_unusable_keys_file_stops_the_start(start, tmp_path, tls_certs, contents, error):
    path = tmp_path / "tickets.key"
    if contents is not None:
        path.write_bytes(contents)
    config = write_config(tmp_path / "k.json", [tls_tunnel(free_port(), tls_certs, 9, str(path))])
    p = start(["--foreground", "--mono", "--config", config])
    assert p.wait_exit() == 2
    assert f"Failed to read session ticket keys file: {path}.".encode() in p.stderr
    assert error.encode() in p.stderr.lower(), p.stderr
    assert b"ABORTED: Failed read certiticate or private key files." in p.stderr


def test_a_side_with_other_client_checks_never_resumes_a_session_of_the_keys(
        start, tmp_path, backend, tls_certs):
    # Both require a client certificate, under CAs of their own: a session that
    # one side's checks passed must not let the client past the other's.
    b = backend(echo_handler)
    keys = keys_file(tmp_path / "tickets.key")
    ports = []
    for name, ca in (("a", tls_certs.root.cert), ("b", tls_certs.selfsigned.cert)):
        port = free_port()
        ports.append(port)
        tunnel = tls_tunnel(port, tls_certs, b.port, keys)
        tunnel["listen"].update({"client-auth": "required", "ca": [ca]})
        config = write_config(tmp_path / f"{name}.json", [tunnel])
        p = start(["--foreground", "--mono", "--config", config])
        assert p.wait_for(START_LINE), p.stderr
    ctx = client_context(tls_certs, ssl.TLSVersion.TLSv1_3)
    ctx.load_cert_chain(tls_certs.client.chain, tls_certs.client.key)
    session, _ = exchange(ports[0], ctx)
    _, reused = exchange(ports[0], ctx, session)
    assert reused
    with pytest.raises((ssl.SSLError, OSError)):
        exchange(ports[1], ctx, session)
