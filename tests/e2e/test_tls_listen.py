"""TLS listeners end to end, with Python's ssl module as the client: the
client-certificate policies and the pinned check, the certificate chosen by
SNI, ALPN, session resumption, transfers and half-close over TLS, and the
status lines of the listen side."""

import hashlib
import itertools
import os
import socket
import ssl
import threading
import time

import pytest

from conftest import (Backend, MemoryBioTls, Process, assert_aborts_before_listening,
                      digest_after_eof_handler, echo_handler, echo_rounds, free_port, read_to_end,
                      recv_all, wait_listening, write_config)
from kernel_sockets import daemon_end, tcp_option
from tls_certs import key_pair, tls_certs, write_handoff  # noqa: F401 (tls_certs is a fixture)


def tls_tunnel(port, backend_port, certs, client_auth="", client_verify="", ca=(), custom=""):
    return {"listen": {"address": "127.0.0.1", "port": port,
                       "certs": [key_pair(c) for c in certs], "client-auth": client_auth,
                       "client-verify": client_verify, "ca": [c.cert for c in ca],
                       "custom": custom},
            "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}}


def label(port, backend_port):
    return f"<127.0.0.1:{port} -> 127.0.0.1:{backend_port}>"


def client_context(certs, sends=None, verify=True):
    """A client that trusts the test root (or nothing, with `verify` off) and
    presents `sends`, a (certificate file, key file) pair, when asked."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if verify:
        ctx.load_verify_locations(certs.root.cert)
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if sends:
        ctx.load_cert_chain(*sends)
    return ctx


def tls_connect(port, ctx, server_hostname="localhost", **kwargs):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        return ctx.wrap_socket(raw, server_hostname=server_hostname, **kwargs)
    except BaseException:
        raw.close()
        raise


def echo_once(port, ctx, payload=b"ping", **kwargs):
    """The bytes echoed back through the tunnel, or the error that ended the
    handshake or the exchange (TLS 1.3 reports a refused client certificate
    only on the first read)."""
    try:
        with tls_connect(port, ctx, **kwargs) as s:
            s.sendall(payload)
            got = b""
            while len(got) < len(payload):
                chunk = s.recv(len(payload) - len(got))
                if not chunk:
                    break
                got += chunk
            return got
    except (ssl.SSLError, OSError) as e:
        return e


# --- Client-certificate policies and the pinned check ----------------------------------------

# The listen side's CA files; with partial chains each listed certificate is an anchor.
LISTED = ("intermediate", "client")
ISSUER = {"client": "intermediate", "unlisted": "intermediate", "intermediate": "root",
          "root": "root", "selfsigned": "selfsigned"}
# What each kind of client sends, its own certificate first.
SENT = {"nothing": [], "listed": ["client"], "unlisted": ["unlisted", "intermediate"],
        "selfsigned": ["selfsigned"]}
POLICY_NAMES = {"request": "ask", "any": "require-any", "optional": "verify-if-given",
                "required": "require-verify"}

POLICIES = ["none", "", "request", "any", "optional", "required", "REQUIRED", " required "]
VERIFIES = ["", "cert", "Cert"]


def verified_chain(sent):
    """The chain built from the client's certificate up to a listed anchor, or
    None when there is none."""
    chain, cert = [], sent[0]
    while True:
        chain.append(cert)
        if cert in LISTED:
            return chain
        if ISSUER[cert] == cert:
            return None
        cert = ISSUER[cert]


def handshake_expected(client_auth, client_verify, sends):
    """Whether a client sending `sends` gets through, by the rules: the policy
    is the lower-cased text, not trimmed; "cert" exactly pins; a pinned
    check without a certificate fails; only verifying policies build chains,
    and only their sent certificates in the chain join the candidates."""
    policy = POLICY_NAMES.get(client_auth.lower(), "none")
    pinned = client_verify == "cert"
    sent = SENT[sends]
    if policy == "none":
        return True
    if not sent:
        return policy in ("ask", "verify-if-given") and not pinned
    chain = None
    if policy in ("verify-if-given", "require-verify"):
        chain = verified_chain(sent)
        if chain is None:
            return False
    if pinned:
        candidates = [sent[0]] + [c for c in sent[1:] if chain and c in chain]
        return any(c in LISTED for c in candidates)
    return True


@pytest.fixture(scope="module")
def policy_tunnels(tls_certs, tmp_path_factory):
    """One process with a tunnel per (client-auth, client-verify) pair."""
    backend = Backend(echo_handler)
    ports, used = {}, set()
    tunnels = []
    ca = [getattr(tls_certs, name) for name in LISTED]
    for policy, verify in itertools.product(POLICIES, VERIFIES):
        port = free_port()
        while port in used:
            port = free_port()
        used.add(port)
        ports[policy, verify] = port
        tunnels.append(tls_tunnel(port, backend.port, [tls_certs.server], client_auth=policy,
                                  client_verify=verify, ca=ca))
    config = write_config(tmp_path_factory.mktemp("policies") / "kelvane.json", tunnels)
    p = Process(["--foreground", "--mono", "--config", config])
    try:
        assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
        try:
            for port in ports.values():
                wait_listening(port)
        except AssertionError as e:
            raise AssertionError(p.stderr) from e
        yield p, ports
    finally:
        p.kill()
        backend.close()


@pytest.mark.parametrize("sends", list(SENT))
@pytest.mark.parametrize("client_verify", VERIFIES)
@pytest.mark.parametrize("client_auth", POLICIES)
def test_client_certificate_policy(policy_tunnels, tls_certs, client_auth, client_verify, sends):
    p, ports = policy_tunnels
    presents = {"nothing": None,
                "listed": (tls_certs.client.cert, tls_certs.client.key),
                "unlisted": (tls_certs.unlisted.chain, tls_certs.unlisted.key),
                "selfsigned": (tls_certs.selfsigned.cert, tls_certs.selfsigned.key)}[sends]
    got = echo_once(ports[client_auth, client_verify], client_context(tls_certs, presents))
    expected = handshake_expected(client_auth, client_verify, sends)
    assert (got == b"ping") == expected, got
    if not expected:
        assert isinstance(got, (ssl.SSLError, ConnectionError)) or got == b"", got
    assert p.proc.poll() is None
    # Refused handshakes are silent.
    assert p.stderr == b"SUCCESS: Start successfully.\n"


def test_a_client_that_speaks_no_tls_is_closed_silently(tunnel, backend, tls_certs):
    b = backend()
    port = free_port()
    p = tunnel([tls_tunnel(port, b.port, [tls_certs.server])], wait_ports=[port])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            assert recv_all(s, timeout=10)[:1] in (b"", b"\x15")  # nothing, or an alert
        except ConnectionResetError:
            pass
    assert echo_once(port, client_context(tls_certs)) == b"ping"
    assert p.stderr == b"SUCCESS: Start successfully.\n"


# --- Certificate choice, ALPN, resumption ----------------------------------------------------

@pytest.mark.parametrize("order,sni,chosen", [
    (("server", "second"), None, "server"),
    (("server", "second"), "localhost", "server"),
    (("server", "second"), "second.test", "second"),
    (("server", "second"), "other.test", "server"),
    (("second", "server"), None, "second"),
    (("second", "server"), "localhost", "server"),
    (("second", "server"), "second.test", "second"),
])
def test_server_name_picks_the_certificate(tunnel, backend, tls_certs, order, sni, chosen):
    b = backend()
    port = free_port()
    certs = [getattr(tls_certs, name) for name in order]
    tunnel([tls_tunnel(port, b.port, certs)], wait_ports=[port])
    with tls_connect(port, client_context(tls_certs, verify=False), server_hostname=sni) as s:
        assert s.getpeercert(binary_form=True) == getattr(tls_certs, chosen).der
        s.sendall(b"sni")
        assert s.recv(3) == b"sni"


@pytest.mark.parametrize("offered,selected", [
    (["http/1.1", "h2"], "h2"),
    (["http/1.1"], "http/1.1"),
    (["spdy/3"], None),
    (None, None),
])
def test_alpn_takes_our_first_name_that_the_client_offers(tunnel, backend, tls_certs, offered,
                                                          selected):
    b = backend()
    port = free_port()
    tunnel([tls_tunnel(port, b.port, [tls_certs.server], custom="NextProtos: h2,http/1.1")],
           wait_ports=[port])
    ctx = client_context(tls_certs)
    if offered:
        ctx.set_alpn_protocols(offered)
    with tls_connect(port, ctx) as s:
        assert s.selected_alpn_protocol() == selected
        s.sendall(b"alpn")
        assert s.recv(4) == b"alpn"


@pytest.mark.parametrize("custom,client_auth,version,resumed", [
    ("", "", ssl.TLSVersion.TLSv1_3, True),
    ("", "", ssl.TLSVersion.TLSv1_2, True),
    # Asking for a client certificate needs the session id context to resume.
    ("", "request", ssl.TLSVersion.TLSv1_3, True),
    ("", "request", ssl.TLSVersion.TLSv1_2, True),
    ("SessionTicketsDisabled: true", "", ssl.TLSVersion.TLSv1_3, False),
    ("SessionTicketsDisabled: true", "", ssl.TLSVersion.TLSv1_2, False),
    ("SessionTicketsDisabled: false", "", ssl.TLSVersion.TLSv1_3, True),
])
def test_session_resumption(tunnel, backend, tls_certs, custom, client_auth, version, resumed):
    b = backend()
    port = free_port()
    tunnel([tls_tunnel(port, b.port, [tls_certs.server], client_auth=client_auth,
                       custom=custom)], wait_ports=[port])
    ctx = client_context(tls_certs)
    ctx.maximum_version = version
    with tls_connect(port, ctx) as s:
        s.sendall(b"one")
        assert s.recv(3) == b"one"  # TLS 1.3 tickets come after the handshake
        session = s.session
    with tls_connect(port, ctx, session=session) as s:
        s.sendall(b"two")
        assert s.recv(3) == b"two"
        assert s.version() == {ssl.TLSVersion.TLSv1_3: "TLSv1.3",
                               ssl.TLSVersion.TLSv1_2: "TLSv1.2"}[version]
        assert s.session_reused is resumed


# --- Transfers and half-close ----------------------------------------------------------------

def half_closed_exchange(port, ctx, payload):
    """Sends `payload`, then close_notify, and reads the reply up to the
    peer's close_notify; a TCP end without one raises."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        c = MemoryBioTls(raw, ctx)
        c.tls.write(payload)
        c.flush()
        c.send_close_notify()
        return c.read_to_clean_end()


def digest_and_blob_after_eof_handler(conn):
    """Reads to the end of the stream, then answers with the digest of what
    came and 4 MiB derived from it."""
    conn.sendall(expected_reply(*read_to_end(conn)))


def expected_reply(total, hexdigest):
    return f"{total} {hexdigest}\n".encode() + hexdigest.encode() * (4 * 1024 * 1024 // 64)


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_half_close_with_close_notify_keeps_the_whole_reply(tunnel, backend, tls_certs, version):
    b = backend(digest_and_blob_after_eof_handler)
    port = free_port()
    p = tunnel([tls_tunnel(port, b.port, [tls_certs.server])], wait_ports=[port])
    ctx = client_context(tls_certs)
    ctx.maximum_version = version
    payload = os.urandom(8 * 1024 * 1024)
    reply = half_closed_exchange(port, ctx, payload)
    assert reply == expected_reply(len(payload), hashlib.sha256(payload).hexdigest())
    assert p.stderr == b"SUCCESS: Start successfully.\n"


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3],
                         ids=["TLS 1.2", "TLS 1.3"])
def test_data_in_the_segment_that_ends_the_handshake_is_relayed(tunnel, backend, tls_certs,
                                                                version):
    # The relay reads ahead, so the handshake may take in the first records of
    # data as well; nothing more arrives until the echo, so they must not wait.
    b = backend(echo_handler)
    port = free_port()
    tunnel([tls_tunnel(port, b.port, [tls_certs.server])], wait_ports=[port])
    ctx = client_context(tls_certs)
    ctx.maximum_version = version
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    payload = os.urandom(40000)  # three records
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        deadline = time.monotonic() + 10
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                data = raw.recv(65536)
                assert data and time.monotonic() < deadline
                incoming.write(data)
        tls.write(payload)
        raw.sendall(outgoing.read())  # the Finished (TLS 1.3) or nothing, then the data
        got = b""
        while len(got) < len(payload):
            try:
                got += tls.read(65536)
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                data = raw.recv(65536)
                assert data, "the relay ended the connection"
                incoming.write(data)
    assert got == payload


def test_tcp_end_without_close_notify_is_passed_on_and_the_answer_comes_back(tunnel, backend,
                                                                           tls_certs):
    # A FIN without close_notify, once its bytes have crossed, is the client's
    # end of stream: the backend sees it and its answer still reaches the
    # client, followed by the relay's close_notify.
    b = backend(digest_after_eof_handler)
    port = free_port()
    tunnel([tls_tunnel(port, b.port, [tls_certs.server])], wait_ports=[port])
    with tls_connect(port, client_context(tls_certs), suppress_ragged_eofs=False) as s:
        s.sendall(b"truncated")
        socket.socket.shutdown(s, socket.SHUT_WR)  # a FIN, no close_notify
        got = b""
        while data := s.recv(65536):  # ends at close_notify; a ragged end raises
            got += data
    assert got == f"9 {hashlib.sha256(b'truncated').hexdigest()}".encode()


def test_fifty_concurrent_tls_transfers_arrive_exactly(tunnel, backend, tls_certs):
    b = backend(digest_after_eof_handler)
    port = free_port()
    p = tunnel([tls_tunnel(port, b.port, [tls_certs.server])], wait_ports=[port])
    ctx = client_context(tls_certs)
    failures = []

    def client(i):
        payload = os.urandom(512 * 1024 + i * 997)
        try:
            reply = half_closed_exchange(port, ctx, payload)
            if reply != f"{len(payload)} {hashlib.sha256(payload).hexdigest()}".encode():
                failures.append((i, reply[:80]))
        except (ssl.SSLError, OSError, AssertionError) as e:
            failures.append((i, e))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 120
    for t in threads:
        t.join(timeout=max(0.1, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert p.stderr == b"SUCCESS: Start successfully.\n"


def test_replies_of_several_records_come_back_at_once(tunnel, backend, tls_certs):
    # The relay holds the records of one batch back while it writes them; a
    # socket left so would keep each reply's tail for the kernel's 200 ms.
    b = backend(echo_handler)
    port = free_port()
    p = tunnel([tls_tunnel(port, b.port, [tls_certs.server])], wait_ports=[port])
    with tls_connect(port, client_context(tls_certs)) as s:
        client_end = daemon_end(p.proc.pid, local_port=port, remote_port=s.getsockname()[1])
        assert client_end is not None
        for n in range(5):
            echo_rounds(s, 40 * 1024, 1)
            # The reply is in, so its batch has ended: nothing may stay held back.
            assert tcp_option(p.proc.pid, client_end, socket.TCP_CORK) == 0, n
    assert p.stderr == b"SUCCESS: Start successfully.\n"


def test_idle_tls_connections_do_not_hold_up_new_ones(tunnel, backend, tls_certs):
    # Far more quiet relays than the machine has cores (and pool threads).
    b = backend()
    port = free_port()
    tunnel([tls_tunnel(port, b.port, [tls_certs.server])], wait_ports=[port])
    ctx = client_context(tls_certs)
    idle = []
    try:
        for i in range(4 * (os.cpu_count() or 4) + 8):
            s = tls_connect(port, ctx)
            idle.append(s)
            s.sendall(b"x")
            assert s.recv(1) == b"x", i
        # A client stuck behind the quiet ones would wait out the socket's time-out.
        assert echo_once(port, ctx) == b"ping"
    finally:
        for s in idle:
            s.close()


# --- Status lines ----------------------------------------------------------------------------

@pytest.mark.parametrize("custom,error", [
    ("MinVersion: tls1.4", 'Invalid custom setting: "minVersion: tls1.4"'),
    ("maxversion: TLS 1.2", 'Invalid custom setting: "maxVersion: TLS 1.2"'),
    ("CipherSuites: ECDHE_RSA-AES_128_GCM_SHA256, Bogus_Suite",
     'Invalid custom setting: "cipherSuites: bogus_suite"'),
    ("CurvePreferences: P256,P999", 'Invalid custom setting: "CurvePreferences: P999"'),
    ("NextProtos: h2; SessionTicketsDisabled: True",
     'Invalid custom setting: "SessionTicketsDisabled: True"'),
    ("Frobnicate: 1", 'Unknown custom setting: "frobnicate"'),
])
def test_bad_listen_text_aborts_before_listening(start, tmp_path, tls_certs, custom, error):
    assert_aborts_before_listening(
        start, tmp_path / "k.json",
        lambda port: tls_tunnel(port, free_port(), [tls_certs.server], custom=custom),
        "listen", error)


def test_plain_tunnel_never_reads_its_listen_text(tunnel, backend):
    b = backend()
    port = free_port()
    plain = {"listen": {"address": "127.0.0.1", "port": port, "custom": "Frobnicate: 1",
                        "client-auth": "required", "client-verify": "cert"},
             "connect": {"address": "127.0.0.1", "port": b.port, "timeout": 5}}
    p = tunnel([plain], wait_ports=[port])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"plain")
        assert s.recv(5) == b"plain"
    assert p.stderr == b"SUCCESS: Start successfully.\n"


def broken_pair(name):
    return {"cert": name, "key": name, "cert_pem": "not a certificate\n",
            "key_pem": "not a key\n"}


def test_daemon_start_warnings_then_serves(start, tmp_path, tls_certs, backend):
    b = backend()
    port = free_port()
    tunnel_ = tls_tunnel(port, b.port, [], client_auth="required", client_verify="cert")
    tunnel_["listen"]["certs"] = [broken_pair("/certs/broken.pem"), key_pair(tls_certs.server)]
    tunnel_["listen"]["ca_pem"] = [
        {"cert": "/certs/no-certificate.pem", "cert_pem": "just text\n"},
        {"cert": tls_certs.client.cert, "cert_pem": tls_certs.client.pem},
    ]
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    handoff = write_handoff(tmpdir / "kelvane-handoff", [tunnel_])
    p = start(["--daemon", "--mono", "--config", handoff],
              env=dict(os.environ, TMPDIR=str(tmpdir)))
    assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
    wait_listening(port)
    # Written before the port listens, but read from the pipe in the background.
    assert p.wait_for(b"WARNING: Failed to load server certificate: /certs/broken.pem.\n"
                      b"         Error: "), p.stderr
    assert p.wait_for(b"WARNING: Falied to load CA certificate file: /certs/no-certificate.pem.\n"), \
        p.stderr
    assert b"Failed to start tunnel" not in p.stderr
    listed = client_context(tls_certs, (tls_certs.client.cert, tls_certs.client.key))
    assert echo_once(port, listed) == b"ping"
    assert echo_once(port, client_context(tls_certs)) != b"ping"
    assert p.stdout == b"\n"  # no banner for the daemon


def test_daemon_without_a_usable_certificate_fails_the_tunnel(start, tmp_path, tls_certs):
    port, backend_port = free_port(), free_port()
    tunnel_ = tls_tunnel(port, backend_port, [])
    tunnel_["listen"]["certs"] = [broken_pair("/certs/a.pem"), broken_pair("/certs/b.pem")]
    handoff = write_handoff(tmp_path / "handoff.json", [tunnel_])
    p = start(["--daemon", "--mono", "--config", handoff])
    assert p.wait_exit() == 4
    err = p.stderr
    first = err.index(b"WARNING: Failed to load server certificate: /certs/a.pem.\n")
    second = err.index(b"WARNING: Failed to load server certificate: /certs/b.pem.\n")
    failed = err.index(f"WARNING: Failed to start tunnel: {label(port, backend_port)}.\n"
                       "         Error: ".encode())
    assert first < second < failed
    assert err.endswith(b"ABORTED: No tunnels were activated.\n")


@pytest.mark.parametrize("inside,removed", [(True, True), (False, False)])
def test_daemon_removes_a_handoff_file_only_in_the_temporary_directory(
        start, tmp_path, tls_certs, backend, inside, removed):
    b = backend()
    port = free_port()
    tmpdir, elsewhere = tmp_path / "tmp", tmp_path / "elsewhere"
    tmpdir.mkdir()
    elsewhere.mkdir()
    handoff = write_handoff((tmpdir if inside else elsewhere) / "kelvane-x",
                            [tls_tunnel(port, b.port, [tls_certs.server])])
    p = start(["--daemon", "--mono", "--config", handoff],
              env=dict(os.environ, TMPDIR=str(tmpdir) + "/"))
    assert p.wait_for(b"SUCCESS: Start successfully.\n"), p.stderr
    wait_listening(port)
    assert echo_once(port, client_context(tls_certs)) == b"ping"
    assert os.path.exists(handoff) is not removed
