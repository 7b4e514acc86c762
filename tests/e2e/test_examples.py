"""Every configuration in examples/ is started as it is written (only its port numbers
are swapped for free ones) with certificates made at test time by
examples/make-demo-certs.sh, and bytes are relayed through each of its tunnels."""

import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
from pathlib import Path

import pytest

from conftest import (KELVANE, Command, connect_when_listening, echo_handler, free_port, recv_all,
                      run, wait_listening)

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# For each example, one entry per tunnel in configuration order: the client that
# connects to the listen side and the backend that the connect side dials.
#   plain   plain TCP
#   tls     TLS: the client checks the server against the demo CA and shows nothing;
#           the backend shows backend.pem
#   mutual  TLS with certificates on both ends: the client shows its self-signed
#           client.pem; the backend shows the self-signed pinned-backend.pem and wants
#           a certificate from the demo CA
PLANS = {
    "plain-forward.json": [("plain", "plain")],
    "tls-termination.json": [("tls", "plain")],
    "tls-origination.json": [("plain", "tls")],
    "mutual-tls.json": [("mutual", "mutual")],
    "split-config.json": [("plain", "plain"), ("tls", "plain")],
    "guarded-tunnel.json": [("tls", "plain")],
}

# A tunnel's "port" member, and the port of the "metrics" endpoint's address.
PORT = re.compile(r'("port"\s*:\s*|"metrics"\s*:\s*"[^"]*:)(\d+)')

class Demo:
    """A scratch copy of examples/ with the certificates its TLS examples name."""

    def __init__(self, root):
        self.root = root
        self.certs = root / "certs"

    def path(self, name):
        return str(self.certs / name)

    def server_context(self, certificate, require_client):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.path(certificate + ".pem"), self.path(certificate + ".key"))
        if require_client:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(self.path("ca.pem"))
        return context

    def client_context(self, certificate=None):
        context = ssl.create_default_context(cafile=self.path("ca.pem"))
        if certificate:
            context.load_cert_chain(self.path(certificate + ".pem"),
                                    self.path(certificate + ".key"))
        return context


@pytest.fixture
def demo(tmp_path):
    root = tmp_path / "examples"
    shutil.copytree(EXAMPLES, root)
    subprocess.run(["sh", str(root / "make-demo-certs.sh"), str(root)], check=True,
                   capture_output=True, timeout=60)
    return Demo(root)


def retarget(root, ports):
    """Gives the ports of the map their new numbers in every file of the copy."""
    def swap(match):
        return f"{match.group(1)}{ports.get(int(match.group(2)), match.group(2))}"

    for config in root.rglob("*.json"):
        config.write_text(PORT.sub(swap, config.read_text()))


def shown_config(path):
    """The configuration as the program read it, through the display mode."""
    result = run(["--showcfg", "--mono", "--config", path])
    assert result.returncode == 0, result.stderr
    text = result.stdout.decode()
    return json.loads(text[text.index("\n{") + 1:])


def tls_echo_handler(context):
    def handler(conn):
        with context.wrap_socket(conn, server_side=True) as tls:
            echo_handler(tls)
    return handler


def start_backend(backend, demo, kind, certificate=None):
    if kind == "plain":
        return backend()
    mutual = kind == "mutual"
    certificate = certificate or ("pinned-backend" if mutual else "backend")
    return backend(tls_echo_handler(demo.server_context(certificate, require_client=mutual)))


def open_client(demo, kind, port, certificate="client"):
    sock = connect_when_listening(port)
    if kind == "plain":
        return sock
    context = demo.client_context(certificate if kind == "mutual" else None)
    return context.wrap_socket(sock, server_hostname="localhost")


def relay_once(client, payload):
    with client:
        client.sendall(payload)
        echoed = b""
        client.settimeout(10)
        while len(echoed) < len(payload):
            data = client.recv(65536)
            if not data:
                break
            echoed += data
        return echoed


def test_every_example_has_a_plan():
    assert sorted(p.name for p in EXAMPLES.glob("*.json")) == sorted(PLANS)


def serve_example(example, demo, start, backend, backend_certificate=None):
    """Starts the backends that the example's plan asks for and the example itself on
    fresh ports; returns the running tunnels with their listen ports and client kinds."""
    config = demo.root / example
    shown = shown_config(str(config))
    tunnels = shown["tunnels"]
    plan = PLANS[example]
    assert len(tunnels) == len(plan)
    ports = {}
    for tunnel, (_, backend_kind) in zip(tunnels, plan):
        assert tunnel["connect"]["address"] == "127.0.0.1"
        if tunnel["connect"]["port"] not in ports:
            started = start_backend(backend, demo, backend_kind, backend_certificate)
            ports[tunnel["connect"]["port"]] = started.port
    for tunnel in tunnels:
        ports[tunnel["listen"]["port"]] = free_port()
    if "metrics" in shown:
        demo.metrics_port = ports[int(shown["metrics"].rsplit(":", 1)[1])] = free_port()
    retarget(demo.root, ports)

    p = start(["--foreground", "--mono", "--config", str(config)])
    assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
    return p, [(ports[t["listen"]["port"]], kind) for t, (kind, _) in zip(tunnels, plan)]


@pytest.mark.parametrize("example", sorted(PLANS))
def test_example_relays_through_every_tunnel(example, demo, start, backend):
    p, listeners = serve_example(example, demo, start, backend)
    for index, (port, client_kind) in enumerate(listeners):
        payload = f"{example} tunnel {index}\n".encode() * 1000
        client = open_client(demo, client_kind, port)
        assert relay_once(client, payload) == payload, p.stderr
    assert p.stop(signal.SIGTERM) == 0
    # The guarded example logs each connection; Python's TLS client closes without
    # close_notify, which that line reports as a failed relay.
    status_lines = [line for line in p.stderr.splitlines() if b" outcome=" not in line]
    assert b"WARNING" not in b"\n".join(status_lines), p.stderr


def test_guarded_example_logs_each_connection_and_counts_it(demo, start, backend):
    p, [(port, kind)] = serve_example("guarded-tunnel.json", demo, start, backend)
    for index in range(3):
        assert relay_once(open_client(demo, kind, port), b"%d\n" % index) == b"%d\n" % index
    page = subprocess.run(["curl", "-fsS", f"http://127.0.0.1:{demo.metrics_port}/metrics"],
                          capture_output=True, timeout=30, check=True).stdout.decode()
    accepted = [line for line in page.splitlines()
                if line.startswith("kelvane_connections_accepted_total{")]
    assert len(accepted) == 1 and accepted[0].endswith(" 3"), page
    assert p.stop(signal.SIGTERM) == 0
    logged = [line for line in p.stderr.splitlines() if b" outcome=" in line]
    assert len(logged) == 3, p.stderr
    for line in logged:
        assert re.search(rb" client=127\.0\.0\.1:\d+ outcome=\S+ up=2 down=2 duration=", line), line


def make_stranger(demo):
    """A client certificate that the demo CA signed but that no tunnel pins."""
    key, csr, pem = (demo.path("stranger." + ext) for ext in ("key", "csr", "pem"))
    ext = demo.certs / "stranger.ext"
    ext.write_text("extendedKeyUsage = clientAuth\n")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-out", key], check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-new", "-key", key, "-subj", "/CN=stranger", "-out", csr],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", demo.path("ca.pem"), "-CAkey",
                    demo.path("ca.key"), "-CAcreateserial", "-days", "1", "-extfile", str(ext),
                    "-out", pem], check=True, capture_output=True)
    return "stranger"


def expect_refusal(connect):
    # The refusal comes during the handshake, or under TLS 1.3 when the client first
    # reads after its side of the handshake.
    with pytest.raises((ssl.SSLError, ConnectionError)):
        with connect() as client:
            client.sendall(b"let me in\n")
            assert recv_all(client, timeout=10) == b""
            raise ConnectionError("closed without an answer")


def test_mutual_tls_example_refuses_a_client_signed_by_the_ca_but_not_pinned(
        demo, start, backend):
    stranger = make_stranger(demo)
    p, [(port, _)] = serve_example("mutual-tls.json", demo, start, backend)
    expect_refusal(lambda: open_client(demo, "mutual", port, certificate=stranger))
    pinned = open_client(demo, "mutual", port)
    assert relay_once(pinned, b"pinned\n") == b"pinned\n"
    assert p.stop() == 0


def test_mutual_tls_example_refuses_a_backend_signed_by_the_ca_but_not_pinned(
        demo, start, backend):
    # backend.pem has the right name and the demo CA's signature, but is not the pin.
    p, [(port, _)] = serve_example("mutual-tls.json", demo, start, backend,
                                   backend_certificate="backend")
    expect_refusal(lambda: open_client(demo, "mutual", port))
    assert p.wait_for(b"WARNING: Failed to dial to backend server"), p.stderr
    assert p.stop() == 0


def test_split_example_joins_its_continued_lines_as_its_comment_says(demo):
    fragment = (demo.root / "split-config.d" / "secure-web.json").read_text()
    promised = re.search(r'^// "(.*)"\.$', fragment, re.MULTILINE).group(1)
    tunnels = shown_config(str(demo.root / "split-config.json"))["tunnels"]
    assert tunnels[1]["listen"]["custom"] == promised


def demo_script(tmp_path):
    """A copy of examples/ whose demo runs on free ports: the listen and backend port."""
    root = tmp_path / "examples"
    shutil.copytree(EXAMPLES, root)
    listen, backend = free_port(), free_port()
    retarget(root, {8080: listen, 8081: backend})
    return ["sh", str(root / "run-demo.sh"), os.path.abspath(KELVANE)], listen, backend


@pytest.mark.parametrize("taken", ["listen", "backend"])
def test_demo_names_a_taken_port_and_fails(tmp_path, taken):
    argv, listen, backend = demo_script(tmp_path)
    port = {"listen": listen, "backend": backend}[taken]
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", port))
        busy.listen()
        r = subprocess.run(argv, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == (f"run-demo: port 127.0.0.1:{port} is taken; "
                        "stop what listens there and try again.\n").encode()


def test_demo_serves_its_page_until_interrupted(tmp_path):
    argv, listen, backend = demo_script(tmp_path)
    # A session of its own, so that SIGINT reaches its process group as Ctrl-C would.
    demo = Command(argv, start_new_session=True)
    try:
        assert demo.wait_for(b"Start successfully."), demo.stderr  # in colour: no --mono
        assert f"kelvane listens on 127.0.0.1:{listen} and relays to a demo web server on "\
            f"127.0.0.1:{backend}.\n".encode() in demo.stdout
        wait_listening(backend)
        with connect_when_listening(listen) as client:
            client.sendall(b"GET / HTTP/1.0\r\n\r\n")
            reply = recv_all(client, timeout=10)
        assert reply.startswith(b"HTTP/1.0 200") and reply.endswith(b"Hello through kelvane\n")
        os.killpg(demo.proc.pid, signal.SIGINT)
        assert demo.wait_exit(timeout=20) == 0, demo.stderr
    finally:
        demo.kill()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", backend), timeout=5).close()
