"""TLS backends end to end, with Python's ssl module as the backend: the name
asked for and verified, "skip", the pinned check, the dial time-out, client
certificates, versions, suites and curves, and the status lines of the
connect side."""

import hashlib
import os
import socket
import ssl
import threading
import time

import pytest

from conftest import (assert_aborts_before_listening, echo_handler, echo_rounds, free_port, recv_all,
                      wait_listening, write_config)
from kernel_sockets import daemon_end, tcp_option
from tls_certs import key_pair, tls_certs, write_handoff  # noqa: F401 (tls_certs is a fixture)


class TlsBackend:
    """A loopback TLS server. Each connection is handshaken on a thread of its
    own and recorded (server name, version, cipher, client certificate), then
    served by `handler`. With `answer` off it accepts TCP and never answers."""

    def __init__(self, cert, handler=echo_handler, host="127.0.0.1", family=socket.AF_INET,
                 configure=None, answer=True, suppress_ragged_eofs=True):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert.chain, cert.key)
        self.ctx.sni_callback = lambda sslobj, name, ctx: self.server_names.append(name)
        if configure:
            configure(self.ctx)
        self.handler = handler
        self.answer = answer
        self.suppress_ragged_eofs = suppress_ragged_eofs
        self.server_names = []
        self.sessions = []  # (version, cipher name, client certificate DER or None)
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self._held = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            if not self.answer:
                self._held.append(conn)
                continue
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        conn.settimeout(10)
        try:
            with self.ctx.wrap_socket(conn, server_side=True,
                                      suppress_ragged_eofs=self.suppress_ragged_eofs) as s:
                self.sessions.append((s.version(), s.cipher()[0], s.getpeercert(binary_form=True)))
                self.handler(s)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=2)
        self.sock.close()
        for conn in self._held:
            conn.close()


@pytest.fixture
def tls_backend():
    made = []

    def _tls_backend(cert, **kwargs):
        b = TlsBackend(cert, **kwargs)
        made.append(b)
        return b

    yield _tls_backend
    for b in made:
        b.close()


def connect_tunnel(port, backend_port, address="127.0.0.1", server_name="", verify="", ca=(),
                   certs=(), custom="", timeout=5):
    return {"listen": {"address": "127.0.0.1", "port": port},
            "connect": {"address": address, "port": backend_port, "timeout": timeout,
                        "tls": True, "server-name": server_name, "server-verify": verify,
                        "certs": [key_pair(c) for c in certs], "ca": [c.cert for c in ca],
                        "custom": custom}}


def label(port, backend_port, address="127.0.0.1"):
    return f"<127.0.0.1:{port} -> {address}:{backend_port}>"


def dial_warning(port, backend_port, address="127.0.0.1"):
    return (f"WARNING: Failed to dial to backend server: {label(port, backend_port, address)}."
            f"\n         Error: ").encode()


def echoes(port, payload=b"ping"):
    """Whether the bytes come back through the tunnel; a failed dial closes
    the client's connection instead."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(payload)
        try:
            got = b""
            while len(got) < len(payload):
                chunk = s.recv(len(payload) - len(got))
                if not chunk:
                    break
                got += chunk
        except ConnectionError:
            return False
    return got == payload


def run_tunnel(tunnel, tunnel_spec, port):
    return tunnel([tunnel_spec], wait_ports=[port])


# --- The name asked for and verified --------------------------------------------------------

@pytest.mark.parametrize("address,server_name,family,seen", [
    ("127.0.0.1", "", socket.AF_INET, None),          # an IP literal is not sent
    ("::1", "", socket.AF_INET6, None),
    ("127.0.0.1", "localhost", socket.AF_INET, "localhost"),
    ("localhost", "", socket.AF_INET, "localhost"),   # the address is the name
    ("127.0.0.1", "second.test", socket.AF_INET, "second.test"),
])
def test_server_name_sent_to_the_backend(tunnel, tls_backend, tls_certs, address, server_name,
                                         family, seen):
    b = tls_backend(tls_certs.server, host="::1" if family == socket.AF_INET6 else "127.0.0.1",
                    family=family)
    port = free_port()
    run_tunnel(tunnel, connect_tunnel(port, b.port, address=address, server_name=server_name,
                                      verify="skip"), port)
    assert echoes(port)
    # wait_listening's connection was dialled through too.
    assert b.server_names and set(b.server_names) == {seen}


@pytest.mark.parametrize("address,server_name,cert,ca,failure", [
    ("127.0.0.1", "localhost", "server", ["root"], None),      # by name, dialling the address
    ("127.0.0.1", "", "server", ["root"], None),               # by IP SAN
    ("localhost", "", "server", ["root"], None),
    ("127.0.0.1", "second.test", "second", ["root"], None),    # ECDSA, by name
    ("127.0.0.1", "second.test", "server", ["root"], "hostname mismatch"),
    ("127.0.0.1", "", "second", ["root"], "IP address mismatch"),
    ("127.0.0.1", "localhost", "server", [], "unable to get local issuer certificate"),
    ("127.0.0.1", "localhost", "expired", ["root"], "certificate has expired"),
    ("127.0.0.1", "localhost", "selfsigned", ["root"], "self-signed certificate"),
    ("", "", "server", ["root"], "no server name"),            # nothing to verify against
])
def test_backend_verification(tunnel, tls_backend, tls_certs, address, server_name, cert, ca,
                              failure):
    b = tls_backend(getattr(tls_certs, cert))
    port = free_port()
    p = run_tunnel(tunnel, connect_tunnel(port, b.port, address=address, server_name=server_name,
                                          ca=[getattr(tls_certs, c) for c in ca]), port)
    assert echoes(port) is (failure is None)
    if failure is None:
        assert p.stderr == b"SUCCESS: Start successfully.\n"
    else:
        assert p.wait_for(dial_warning(port, b.port, address)), p.stderr
        assert failure.encode() in p.stderr


@pytest.mark.parametrize("verify,cert,ok", [
    ("skip", "selfsigned", True),
    ("skip", "expired", True),
    ("skip", "second", True),  # neither chain nor name is looked at
    ("Skip", "selfsigned", False),
    ("Skip", "expired", False),
    (" skip", "selfsigned", False),
    ("", "expired", False),
])
def test_skip_turns_verification_off_only_when_exact(tunnel, tls_backend, tls_certs, verify, cert,
                                                     ok):
    b = tls_backend(getattr(tls_certs, cert))
    port = free_port()
    p = run_tunnel(tunnel, connect_tunnel(port, b.port, server_name="localhost", verify=verify,
                                          ca=[tls_certs.root]), port)
    assert echoes(port) is ok
    if not ok:
        assert p.wait_for(dial_warning(port, b.port)), p.stderr


# --- The pinned check ------------------------------------------------------------------------

@pytest.mark.parametrize("verify,ca,cert,outcome", [
    # The backend sends its leaf and the intermediate; the root stays home.
    ("cert", ["root"], "server", "pin"),
    ("cert", ["root", "intermediate"], "server", "ok"),   # a sent certificate of the chain
    ("cert", ["root", "server"], "server", "ok"),         # the leaf itself
    ("cert", ["selfsigned"], "selfsigned", "ok"),         # its own self-signed certificate
    ("cert", ["root", "second"], "server", "pin"),        # another listed leaf does not count
    ("cert", [], "server", "verify"),                     # nothing to verify against
    ("Cert", ["root"], "server", "ok"),                   # no pin without the exact word
])
def test_pinned_server_certificate(tunnel, tls_backend, tls_certs, verify, ca, cert, outcome):
    b = tls_backend(getattr(tls_certs, cert))
    port = free_port()
    p = run_tunnel(tunnel, connect_tunnel(port, b.port, verify=verify,
                                          ca=[getattr(tls_certs, c) for c in ca]), port)
    assert echoes(port) is (outcome == "ok")
    if outcome == "pin":
        assert p.wait_for(dial_warning(port, b.port) +
                          b"Failed to verify server certificate.\n"), p.stderr
    elif outcome == "verify":
        assert p.wait_for(dial_warning(port, b.port)), p.stderr
        assert b"Failed to verify server certificate" not in p.stderr


# --- Dialling --------------------------------------------------------------------------------

def test_silent_backend_times_out_the_dial(tunnel, tls_backend, tls_certs):
    b = tls_backend(tls_certs.server, answer=False)
    port = free_port()
    p = run_tunnel(tunnel, connect_tunnel(port, b.port, verify="skip", timeout=1), port)
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        # Without a time-out the dial would wait on and the read would time out.
        assert recv_all(s, timeout=15) == b""
    # A timer never fires early: a dial given up sooner did not wait its second.
    assert time.monotonic() - started >= 1
    assert p.wait_for(dial_warning(port, b.port) +
                      f"dial tcp 127.0.0.1:{b.port}: i/o timeout.\n".encode()), p.stderr


def digest_after_close_notify(conn):
    """Reads to the client's close_notify (a bare TCP end raises), answers
    with the length and digest of what came, then closes cleanly."""
    h = hashlib.sha256()
    total = 0
    while True:
        data = conn.recv(65536)
        if not data:
            break
        h.update(data)
        total += len(data)
    conn.sendall(f"{total} {h.hexdigest()}".encode())
    conn.unwrap()


def test_half_close_reaches_the_tls_backend_as_close_notify(tunnel, tls_backend, tls_certs):
    b = tls_backend(tls_certs.server, handler=digest_after_close_notify,
                    suppress_ragged_eofs=False)
    port = free_port()
    p = run_tunnel(tunnel, connect_tunnel(port, b.port, ca=[tls_certs.root]), port)
    payload = os.urandom(8 * 1024 * 1024)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        reply = recv_all(s)
    assert reply == f"{len(payload)} {hashlib.sha256(payload).hexdigest()}".encode()
    assert p.stderr == b"SUCCESS: Start successfully.\n"


def test_messages_of_several_records_reach_the_tls_backend_at_once(tunnel, tls_backend,
                                                                    tls_certs):
    # The relay holds the records of one batch back while it writes them; a
    # socket left so would keep each message's tail for the kernel's 200 ms.
    b = tls_backend(tls_certs.server, handler=echo_handler)
    port = free_port()
    p = run_tunnel(tunnel, connect_tunnel(port, b.port, ca=[tls_certs.root]), port)
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        echo_rounds(s, 40 * 1024, 1)  # the backend is dialled by now
        backend_end = daemon_end(p.proc.pid, remote_port=b.port)
        assert backend_end is not None
        for n in range(5):
            echo_rounds(s, 40 * 1024, 1)
            # The echo is back, so the message's batch has ended: nothing may stay held back.
            assert tcp_option(p.proc.pid, backend_end, socket.TCP_CORK) == 0, n
    assert p.stderr == b"SUCCESS: Start successfully.\n"


def require_client_certificate(certs):
    def configure(ctx):
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(certs.root.cert)
    return configure


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
@pytest.mark.parametrize("sends", [True, False])
def test_client_certificate_required_by_the_backend(tunnel, tls_backend, tls_certs, sends,
                                                    version):
    def configure(ctx):
        require_client_certificate(tls_certs)(ctx)
        ctx.maximum_version = version

    b = tls_backend(tls_certs.server, configure=configure)
    port = free_port()
    run_tunnel(tunnel, connect_tunnel(port, b.port, ca=[tls_certs.root],
                                      certs=[tls_certs.client] if sends else []), port)
    assert echoes(port) is sends
    if sends:
        assert b.sessions[-1][2] == tls_certs.client.der


def test_plain_clients_idle_on_a_tls_backend_do_not_hold_up_new_ones(tunnel, tls_backend,
                                                                      tls_certs):
    b = tls_backend(tls_certs.server)
    port = free_port()
    run_tunnel(tunnel, connect_tunnel(port, b.port, ca=[tls_certs.root]), port)
    idle = []
    try:
        for i in range(4 * (os.cpu_count() or 4) + 8):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            idle.append(s)
            s.sendall(b"x")
            assert s.recv(1) == b"x", i
        # A client stuck behind the quiet ones would wait out the socket's time-out.
        assert echoes(port)
    finally:
        for s in idle:
            s.close()


# --- Versions, suites, curves ----------------------------------------------------------------

def backend_limits(max_version=None, ciphers=None, curve=None):
    def configure(ctx):
        if max_version:
            ctx.maximum_version = max_version
        if ciphers:
            ctx.set_ciphers(ciphers)
        if curve:
            ctx.set_ecdh_curve(curve)
    return configure


@pytest.mark.parametrize("custom,limits,version,cipher", [
    ("", {}, "TLSv1.3", None),
    ("MaxVersion: tls1.2", {}, "TLSv1.2", None),
    ("maxversion: TLS1.2; minversion: tls1.2", {}, "TLSv1.2", None),
    ("MinVersion: tls1.3", {}, "TLSv1.3", None),
    ("MinVersion: TLS1.3", {"max_version": ssl.TLSVersion.TLSv1_2}, None, None),
    ("MaxVersion: tls1.2; CipherSuites: ECDHE_RSA-AES_128_GCM_SHA256", {"ciphers": "ALL"},
     "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"),
    ("MaxVersion: tls1.2; CipherSuites: ecdhe_rsa-chacha20_poly1305_sha256", {"ciphers": "ALL"},
     "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305"),
    ("MaxVersion: tls1.2; CipherSuites: rsa-aes_256_gcm_sha384", {"ciphers": "ALL"},
     "TLSv1.2", "AES256-GCM-SHA384"),
    # The list is for TLS 1.2 and below; TLS 1.3 keeps its own suites.
    ("CipherSuites: ECDHE_RSA-AES_128_GCM_SHA256", {}, "TLSv1.3", None),
    # RC4 is not in the library: no TLS 1.2 suite is left.
    ("MaxVersion: tls1.2; CipherSuites: rsa-rc4_128_sha", {}, None, None),
    ("MaxVersion: tls1.2; CipherSuites: ECDHE_RSA-AES_128_GCM_SHA256",
     {"ciphers": "ECDHE-RSA-AES256-GCM-SHA384"}, None, None),
    ("MaxVersion: tls1.2; CurvePreferences: P384",
     {"ciphers": "ECDHE+AESGCM", "curve": "prime256v1"}, None, None),
    ("MaxVersion: tls1.2; CurvePreferences: P256",
     {"ciphers": "ECDHE+AESGCM", "curve": "prime256v1"}, "TLSv1.2", None),
    ("MaxVersion: tls1.2; CurvePreferences: X25519, p384, P256",
     {"ciphers": "ECDHE+AESGCM", "curve": "prime256v1"}, "TLSv1.2", None),
    ("MaxVersion: tls1.2; CurvePreferences: P384",
     {"ciphers": "ECDHE+AESGCM", "curve": "secp384r1"}, "TLSv1.2", None),
])
def test_versions_suites_and_curves(tunnel, tls_backend, tls_certs, custom, limits, version,
                                    cipher):
    b = tls_backend(tls_certs.server, configure=backend_limits(**limits))
    port = free_port()
    p = run_tunnel(tunnel, connect_tunnel(port, b.port, ca=[tls_certs.root], custom=custom), port)
    assert echoes(port) is (version is not None)
    if version is None:
        assert p.wait_for(dial_warning(port, b.port)), p.stderr
        return
    negotiated, suite, _ = b.sessions[-1]
    assert negotiated == version
    if cipher:
        assert suite == cipher
    elif version == "TLSv1.3":
        assert suite.startswith("TLS_")


# --- Status lines ----------------------------------------------------------------------------

@pytest.mark.parametrize("custom,error", [
    ("MinVersion: tls1.4", 'Invalid custom setting: "minVersion: tls1.4"'),
    ("CipherSuites: ECDHE_RSA-AES_128_GCM_SHA256,", 'Invalid custom setting: "cipherSuites: "'),
    ("CurvePreferences: X25519, Curve448", 'Invalid custom setting: "CurvePreferences: Curve448"'),
    ("DynamicRecordSizingDisabled: yes",
     'Invalid custom setting: "DynamicRecordSizingDisabled: yes"'),
    (" : h2", 'Unknown custom setting: ""'),
])
def test_bad_connect_text_aborts_before_listening(start, tmp_path, tls_certs, custom, error):
    assert_aborts_before_listening(
        start, tmp_path / "k.json",
        lambda port: connect_tunnel(port, free_port(), ca=[tls_certs.root], custom=custom),
        "connect", error)


def test_connect_text_is_checked_before_the_listen_side_is_built(start, tmp_path, tls_certs):
    port, backend_port = free_port(), free_port()
    tunnel_record = connect_tunnel(port, backend_port, verify="skip", custom="Frobnicate: 1")
    tunnel_record["listen"].update({"certs": [key_pair(tls_certs.server)],
                                    "custom": "MinVersion: 9"})
    config = write_config(tmp_path / "k.json", [tunnel_record])
    p = start(["--foreground", "--mono", "--config", config])
    assert p.wait_exit() == 2
    assert p.stderr.endswith(f"ABORTED: Tunnel {label(port, backend_port)} connect settings is "
                             f"invalid.\n         Error: Unknown custom setting: \"frobnicate\"."
                             f"\n".encode())
    assert b"listen settings" not in p.stderr


def test_plain_connect_side_never_reads_its_text(tunnel, backend):
    b = backend()
    port = free_port()
    tunnel_record = {"listen": {"address": "127.0.0.1", "port": port},
            "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5, "tls": False,
                        "custom": "Frobnicate: 1", "server-verify": "cert"}}
    p = tunnel([tunnel_record], wait_ports=[port])
    assert echoes(port, b"plain")
    assert p.stderr == b"SUCCESS: Start successfully.\n"


def broken_pair(name):
    return {"cert": name, "key": name, "cert_pem": "not a certificate\n",
            "key_pem": "not a key\n"}


@pytest.mark.parametrize("verify,ca_warned", [("", True), ("skip", False)])
def test_daemon_warns_for_every_connection(start, tmp_path, tls_certs, tls_backend, verify,
                                           ca_warned):
    b = tls_backend(tls_certs.server, configure=require_client_certificate(tls_certs))
    port = free_port()
    tunnel_record = connect_tunnel(port, b.port, server_name="localhost", verify=verify)
    tunnel_record["connect"]["certs"] = [broken_pair("/certs/broken.pem"), key_pair(tls_certs.client)]
    tunnel_record["connect"]["ca"] = ["/certs/no-certificate.pem", tls_certs.root.cert]
    tunnel_record["connect"]["ca_pem"] = [
        {"cert": "/certs/no-certificate.pem", "cert_pem": "just text\n"},
        {"cert": tls_certs.root.cert, "cert_pem": tls_certs.root.pem},
    ]
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    handoff = write_handoff(tmpdir / "kelvane-handoff", [tunnel_record])
    p = start(["--daemon", "--mono", "--config", handoff],
              env=dict(os.environ, TMPDIR=str(tmpdir)))
    assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
    wait_listening(port)  # a connection of its own, warned about like the others
    pair_line = (f"WARNING: Failed to load client certificate and private key: "
                 f"{label(port, b.port)} - 0.\n         Error: ").encode()
    ca_line = b"WARNING: Falied to load CA certificate file: /certs/no-certificate.pem.\n"
    for connections in (2, 3):
        assert echoes(port)  # with the second pair, which builds
        assert b.sessions[-1][2] == tls_certs.client.der
        deadline = time.monotonic() + 5
        while p.stderr.count(pair_line) < connections and time.monotonic() < deadline:
            time.sleep(0.02)
        assert p.stderr.count(pair_line) == connections
        assert p.stderr.count(ca_line) == (connections if ca_warned else 0)
    assert not os.path.exists(handoff)
    assert b"Failed to dial" not in p.stderr
