"""A listen side's "ticket-keys": instances that read the same keys file resume
each other's TLS sessions (TLS 1.3 and 1.2 tickets), instances with different
files do not, and a daemon started as nobody from a root-only file gets the keys
through the hand-off while --showcfg never shows them. A rotation keeps every
session whose key a file still holds, wherever in the file it stands, as it does
on nginx."""

import json
import os
import shutil
import ssl

import pytest

from conftest import (Command, connect_when_listening, echo_handler, free_port, run,  # noqa: F401
                      backend, wait_listening, write_config)
from control_support import ControlSite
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


NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                  else None)
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
NGINX_CONF = """load_module {module};
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx-{index}.pid;
error_log {dir}/nginx-{index}.err warn;
events {{ worker_connections 64; }}
stream {{
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
{keys}
        proxy_pass 127.0.0.1:{backend};
    }}
}}
"""


class RotatingServers:
    """Servers of one kind for a service whose keys are named by letters: each
    call of serve(names) brings up one with a keys file holding those keys in that
    order and returns its port. "instance": a kelvane process of its own;
    "reload": one daemon, reloaded by kelvanectl to each new file; "nginx": an
    nginx stream server, one ssl_session_ticket_key per key, as the reference."""

    def __init__(self, kind, tmp_path, start, backend_port, certs):
        self.kind = kind
        self.dir = tmp_path
        self.start = start
        self.backend_port = backend_port
        self.certs = certs
        self.keys = {}
        self.served = 0
        self.site = ControlSite(tmp_path) if kind == "reload" else None
        self.reload_port = None
        self.nginxes = []

    def key(self, name):
        """The 80 bytes of key `name` in a file of its own."""
        path = self.dir / f"key-{name}.bin"
        if name not in self.keys:
            self.keys[name] = os.urandom(80)
            path.write_bytes(self.keys[name])
            os.chmod(path, 0o600)
        return str(path)

    def serve(self, names):
        self.served += 1
        files = [self.key(name) for name in names]
        if self.kind == "nginx":
            return self._nginx(files)
        path = self.dir / f"keys-{self.served}.key"
        path.write_bytes(b"".join(self.keys[name] for name in names))
        os.chmod(path, 0o600)
        if self.kind == "instance":
            port = free_port()
            config = write_config(self.dir / f"instance-{self.served}.json",
                                  [tls_tunnel(port, self.certs, self.backend_port, str(path))])
            p = self.start(["--foreground", "--mono", "--config", config])
            assert p.wait_for(START_LINE), p.stderr
            return port
        if self.reload_port is None:
            self.reload_port = free_port()
        self.site.write([tls_tunnel(self.reload_port, self.certs, self.backend_port, str(path))])
        if self.served == 1:
            self.site.start([self.reload_port])
        else:
            reloaded = self.site.reload()
            assert reloaded.returncode == 0, reloaded.stderr
        return self.reload_port

    def _nginx(self, files):
        port = free_port()
        index = self.served
        conf = self.dir / f"nginx-{index}.conf"
        conf.write_text(NGINX_CONF.format(
            module=NGINX_STREAM_MODULE, dir=self.dir, index=index, port=port,
            cert=self.certs.server.chain, key=self.certs.server.key, backend=self.backend_port,
            keys="\n".join(f"        ssl_session_ticket_key {f};" for f in files)))
        nginx = Command([NGINX, "-p", str(self.dir), "-c", str(conf),
                         "-e", str(self.dir / f"nginx-{index}.err")])
        self.nginxes.append(nginx)
        wait_listening(port)
        return port

    def close(self):
        for nginx in self.nginxes:
            nginx.kill()
        if self.site:
            self.site.close()


@pytest.fixture
def rotating(request, tmp_path, start, backend, tls_certs):
    kind = request.param
    if kind == "nginx" and (NGINX is None or not os.path.exists(NGINX_STREAM_MODULE)):
        pytest.skip("nginx with its stream module is not installed "
                    "(apt-get install nginx libnginx-mod-stream)")
    servers = RotatingServers(kind, tmp_path, start, backend(echo_handler).port, tls_certs)
    yield servers
    servers.close()


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2],
                         ids=["tls1.3", "tls1.2"])
@pytest.mark.parametrize("later, resumes", [
    ("BA", True),   # a new key put first
    ("AB", True),   # a new key put after: the first step of a rolling rotation
    ("B", False),   # the old key dropped
])
@pytest.mark.parametrize("rotating", ["instance", "reload", "nginx"], indirect=True)
def test_a_session_resumes_wherever_a_keys_file_holds_its_key(rotating, tls_certs, version,
                                                                later, resumes):
    ctx = client_context(tls_certs, version)
    session, reused = exchange(rotating.serve("A"), ctx)
    assert not reused
    handed_back, reused = exchange(rotating.serve(later), ctx, session)
    assert reused == resumes
    # What it hands back is under its first key: a file of that key alone resumes it.
    _, reused = exchange(rotating.serve(later[0]), ctx, handed_back)
    assert reused
