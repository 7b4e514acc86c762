"""The metrics endpoint end to end: a real Prometheus scrapes the daemon after
known traffic through plain and TLS tunnels and its query API returns the
counts; promtool checks the page; the certificate expiry gauges match the
certificates; wrong, slow, oversized and garbage requests are answered or cut
off without holding the endpoint; an address that cannot be used is a warning
and the tunnels still run."""

import calendar
import json
import os
import pwd
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import pytest

from conftest import (Backend, Process, connect_when_listening, echo_handler, free_port,
                      wait_listening)
from test_connection_log import CASES as OUTCOME_CASES
from test_connection_log import silent_handler
from test_daemon import launch, site  # noqa: F401 (fixtures)
from test_tls_connect import TlsBackend
from tls_certs import key_pair, tls_certs  # noqa: F401 (tls_certs is a fixture)

PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
CURL = shutil.which("curl")

PAGE_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# What the endpoint gives a request to send its head (kRequestTime).
REQUEST_SECONDS = 5


def label(listen_port, connect_port):
    return f"<127.0.0.1:{listen_port} -> 127.0.0.1:{connect_port}>"


def plain(listen_port, connect_port):
    return {"listen": {"address": "127.0.0.1", "port": listen_port},
            "connect": {"address": "127.0.0.1", "port": connect_port, "timeout": 5}}


def start_daemon(tmp_path, tunnels, metrics):
    """A foreground kelvane with a metrics address, once it has started."""
    config = tmp_path / "kelvane.json"
    config.write_text(json.dumps({"user": "", "group": "", "metrics": metrics,
                                  "tunnels": tunnels}))
    p = Process(["--foreground", "--mono", "--config", str(config)])
    if not p.wait_for(b"SUCCESS: Start successfully.\n"):
        p.kill()
        raise AssertionError(p.stderr)
    return p


@pytest.fixture
def daemon(tmp_path):
    started = []

    def _daemon(tunnels, metrics):
        p = start_daemon(tmp_path, tunnels, metrics)
        started.append(p)
        return p

    yield _daemon
    for p in started:
        p.kill()


# --- Reading the page -------------------------------------------------------------------------

_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def unescape(value):
    return re.sub(r'\\(.)', lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def samples(page):
    """{(name, frozenset of (label, value))): value} of a text-format page."""
    found = {}
    for line in page.splitlines():
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = frozenset((k, unescape(v)) for k, v in _LABEL.findall(m.group(2) or ""))
        found[(m.group(1), labels)] = float(m.group(3))
    return found


def value(page_samples, name, **labels):
    """The value of the one series of `name` whose labels include `labels`."""
    matching = [v for (n, series), v in page_samples.items()
                if n == name and frozenset(labels.items()) <= series]
    assert len(matching) <= 1, (name, labels)
    return matching[0] if matching else None


def curl(port, path="/metrics", host="127.0.0.1", extra=()):
    """Status, headers (lower-case names) and body that curl gets."""
    done = subprocess.run([CURL, "-sS", "--max-time", "10", "-D", "-", *extra,
                           f"http://{host}:{port}{path}"],
                          capture_output=True, timeout=20)
    assert done.returncode == 0, done.stderr
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return status, headers, body


def page(port, host="127.0.0.1"):
    status, headers, body = curl(port, host=host)
    assert status == 200
    return body.decode()


def wait_for_page(port, ready, timeout=10):
    """The page's samples once `ready(samples)` holds."""
    deadline = time.monotonic() + timeout
    while True:
        found = samples(page(port))
        if ready(found) or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def exchange(port, data, timeout=10, host="127.0.0.1"):
    """Sends raw bytes and reads to the end: (what came back, how the read
    ended: "eof", "reset" or "timeout")."""
    with connect_when_listening(port, host=host, timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return got, "reset"
            except socket.timeout:
                return got, "timeout"
            if not chunk:
                return got, "eof"
            got += chunk


# Tunnel ports are not probed before use: a probe would be a connection counted
# like any other. The first connection waits for the listener instead.
def echoed(s, payload):
    """Sends `payload` and reads its echo back, whole."""
    s.sendall(payload)
    got = b""
    while len(got) < len(payload):
        chunk = s.recv(65536)
        assert chunk
        got += chunk
    return got


def echo_through(port, payload):
    with connect_when_listening(port) as s:
        assert echoed(s, payload) == payload


def tls_echo_through(port, payload, ca):
    """An echo through a TLS listener that ends cleanly: close_notify each way."""
    ctx = ssl.create_default_context(cafile=ca)
    raw = connect_when_listening(port)
    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
        assert echoed(s, payload) == payload
        s.unwrap().close()


def not_after(cert_file):
    """A certificate's notAfter in seconds since the epoch, as openssl reads it."""
    out = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", cert_file],
                         capture_output=True, text=True, check=True, timeout=10).stdout
    when = out.strip().split("=", 1)[1]
    return calendar.timegm(time.strptime(when, "%b %d %H:%M:%S %Y GMT"))


# --- A daemon with traffic of a known size, scraped by Prometheus -----------------------------

PLAIN_CONNECTIONS, PLAIN_BYTES = 3, 1000
TLS_CONNECTIONS, TLS_BYTES = 2, 500
DEAD_CONNECTIONS = 2


@pytest.fixture(scope="module")
def traffic(tls_certs, tmp_path_factory):
    """One daemon with a plain tunnel, a TLS listener, a TLS backend dialled
    with a client certificate and a tunnel whose backend is not there, after
    a known number of connections through each."""
    echo = Backend(echo_handler)
    tls_echo = TlsBackend(tls_certs.server)
    dead_port = free_port()
    ports = {name: free_port() for name in ("plain", "tls", "dial", "dead", "metrics")}
    tunnels = [
        plain(ports["plain"], echo.port),
        {"listen": {"address": "127.0.0.1", "port": ports["tls"],
                    "certs": [key_pair(tls_certs.server)], "ca": [tls_certs.root.cert]},
         "connect": {"address": "127.0.0.1", "port": echo.port, "timeout": 5}},
        {"listen": {"address": "127.0.0.1", "port": ports["dial"]},
         "connect": {"address": "127.0.0.1", "port": tls_echo.port, "timeout": 5, "tls": True,
                     "server-name": "localhost", "certs": [key_pair(tls_certs.client)],
                     "ca": [tls_certs.root.cert]}},
        plain(ports["dead"], dead_port),
    ]
    p = start_daemon(tmp_path_factory.mktemp("traffic"), tunnels, f"127.0.0.1:{ports['metrics']}")
    try:
        wait_listening(ports["metrics"])
        for _ in range(PLAIN_CONNECTIONS):
            echo_through(ports["plain"], os.urandom(PLAIN_BYTES))
        for _ in range(TLS_CONNECTIONS):
            tls_echo_through(ports["tls"], os.urandom(TLS_BYTES), tls_certs.root.cert)
        echo_through(ports["dial"], b"x" * 100)
        for _ in range(DEAD_CONNECTIONS):
            got, _ = exchange(ports["dead"], b"")
            assert got == b""
        labels = {
            "plain": label(ports["plain"], echo.port),
            "tls": label(ports["tls"], echo.port),
            "dial": label(ports["dial"], tls_echo.port),
            "dead": label(ports["dead"], dead_port),
        }
        yield {"process": p, "ports": ports, "labels": labels}
    finally:
        p.kill()
        echo.close()
        tls_echo.close()


def expected_series(labels, tls_certs):
    """(query, value) pairs that a scrape of the `traffic` daemon must give."""
    plain, tls, dial, dead = (labels[k] for k in ("plain", "tls", "dial", "dead"))
    return [
        (f'kelvane_connections_accepted_total{{tunnel="{plain}"}}', PLAIN_CONNECTIONS),
        (f'kelvane_connections_ended_total{{tunnel="{plain}",outcome="closed"}}',
         PLAIN_CONNECTIONS),
        (f'kelvane_bytes_total{{tunnel="{plain}",direction="up"}}',
         PLAIN_CONNECTIONS * PLAIN_BYTES),
        (f'kelvane_bytes_total{{tunnel="{plain}",direction="down"}}',
         PLAIN_CONNECTIONS * PLAIN_BYTES),
        (f'kelvane_dial_duration_seconds_count{{tunnel="{plain}"}}', PLAIN_CONNECTIONS),
        (f'kelvane_connections_accepted_total{{tunnel="{tls}"}}', TLS_CONNECTIONS),
        (f'kelvane_connections_ended_total{{tunnel="{tls}",outcome="closed"}}', TLS_CONNECTIONS),
        (f'kelvane_tls_handshake_duration_seconds_count{{tunnel="{tls}"}}', TLS_CONNECTIONS),
        (f'kelvane_tls_handshake_duration_seconds_bucket{{tunnel="{tls}",le="+Inf"}}',
         TLS_CONNECTIONS),
        (f'kelvane_bytes_total{{tunnel="{tls}",direction="up"}}', TLS_CONNECTIONS * TLS_BYTES),
        (f'kelvane_tls_handshake_duration_seconds_count{{tunnel="{plain}"}}', 0),
        (f'kelvane_dial_duration_seconds_count{{tunnel="{dial}"}}', 1),
        (f'kelvane_bytes_total{{tunnel="{dial}",direction="down"}}', 100),
        (f'kelvane_connections_accepted_total{{tunnel="{dead}"}}', DEAD_CONNECTIONS),
        (f'kelvane_connections_ended_total{{tunnel="{dead}",outcome="dial-failed"}}',
         DEAD_CONNECTIONS),
        (f'kelvane_dial_duration_seconds_count{{tunnel="{dead}"}}', 0),
        ('sum(kelvane_connections_active)', 0),
        (f'kelvane_certificate_expiry_timestamp_seconds{{tunnel="{tls}",role="served",'
         f'subject="CN=localhost"}}', not_after(tls_certs.server.cert)),
        (f'kelvane_certificate_expiry_timestamp_seconds{{tunnel="{dial}",role="client",'
         f'subject="CN=listed client"}}', not_after(tls_certs.client.cert)),
        (f'kelvane_certificate_expiry_timestamp_seconds{{tunnel="{tls}",role="ca",'
         f'subject="CN=Kelvane Test Root"}}', not_after(tls_certs.root.cert)),
        (f'count(kelvane_connections_ended_total{{tunnel="{plain}"}})', 10),
        ('process_threads > 0', None),
        ('process_open_fds > 0', None),
        ('process_resident_memory_bytes > 1000000', None),
    ]


def page_value(found, query):
    """The value of a plain selector on the page, for the queries above that
    are one."""
    m = re.fullmatch(r'([a-z_]+)\{(.*)\}', query)
    if not m:
        return "n/a"
    return value(found, m.group(1), **dict(_LABEL.findall(m.group(2))))


def test_page_has_the_counts_and_passes_promtool(traffic, tls_certs):
    if not PROMTOOL:
        pytest.skip("promtool is not installed (make test installs the prometheus package)")
    port = traffic["ports"]["metrics"]
    expected = [(q, v) for q, v in expected_series(traffic["labels"], tls_certs)
                if page_value({}, q) != "n/a"]
    # The relays report their ends a moment after the clients have closed.
    found = wait_for_page(port, lambda f: all(page_value(f, q) == v for q, v in expected))
    for query, want in expected:
        assert page_value(found, query) == want, query
    status, headers, body = curl(port)
    assert (status, headers["content-type"]) == (200, PAGE_TYPE)
    assert int(headers["content-length"]) == len(body)
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True,
                             timeout=30)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_the_whole_served_chain_has_its_expiry(traffic, tls_certs):
    found = samples(page(traffic["ports"]["metrics"]))
    served = {dict(labels)["subject"]: v for (name, labels), v in found.items()
              if name == "kelvane_certificate_expiry_timestamp_seconds"
              and dict(labels)["role"] == "served"}
    # The chain file holds the leaf, then the intermediate: an expiring
    # intermediate breaks the tunnel as surely as the leaf.
    assert served == {"CN=localhost": not_after(tls_certs.server.cert),
                      "CN=Kelvane Test Intermediate": not_after(tls_certs.intermediate.cert)}


def prometheus_query(port, query):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": query})
    with urllib.request.urlopen(url, timeout=5) as reply:
        answer = json.load(reply)
    assert answer["status"] == "success", answer
    return answer["data"]["result"]


def prometheus_ready(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=2) as reply:
            return reply.status == 200
    except OSError:
        return False


@pytest.fixture
def prometheus(tmp_path):
    """A Prometheus server on loopback scraping the given target each second
    with a one-second time-out; with `site`, inside that site's network."""
    if not PROMETHEUS:
        pytest.skip("prometheus is not installed (make test installs the prometheus package)")
    started = []

    def _prometheus(target, site=None):
        port = free_port()
        config = tmp_path / "prometheus.yml"
        config.write_text(
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: kelvane\n"
            f"    static_configs:\n      - targets: ['{target}']\n")
        argv = [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
                f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"]
        with open(tmp_path / "prometheus.log", "wb") as log:
            proc = subprocess.Popen(site.command(argv) if site else argv,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=log)
        started.append(proc)
        deadline = time.monotonic() + 20
        while not (site.call(prometheus_ready, port) if site else prometheus_ready(port)):
            assert proc.poll() is None, (tmp_path / "prometheus.log").read_text()
            assert time.monotonic() < deadline, "Prometheus did not get ready"
            time.sleep(0.1)
        return port

    yield _prometheus
    for proc in started:
        proc.kill()
        proc.wait(timeout=10)


def test_prometheus_scrapes_the_counts(traffic, tls_certs, prometheus):
    port = prometheus(f"127.0.0.1:{traffic['ports']['metrics']}")
    expected = expected_series(traffic["labels"], tls_certs)
    expected.append(('up{job="kelvane"}', 1))
    # Scraped once a second: every value is there within a few scrapes.
    deadline = time.monotonic() + 20
    while True:
        got = {}
        for query, _ in expected:
            result = prometheus_query(port, query)
            got[query] = float(result[0]["value"][1]) if result else None
        matches = {q: (got[q] is not None if v is None else got[q] == v) for q, v in expected}
        if all(matches.values()) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert {q: got[q] for q, ok in matches.items() if not ok} == {}
    # Prometheus reads the buckets as one histogram: a quantile falls within them.
    plain = traffic["labels"]["plain"]
    median = prometheus_query(port, "histogram_quantile(0.5, kelvane_dial_duration_seconds_bucket"
                                    f'{{tunnel="{plain}"}})')
    assert 0 < float(median[0]["value"][1]) <= 60
    # The alert of the manual page: what expires within three weeks (the test
    # leaves last seven days, their issuers thirty).
    soon = prometheus_query(port, "kelvane_certificate_expiry_timestamp_seconds - time() "
                                  "< 21 * 86400")
    assert sorted((r["metric"]["role"], r["metric"]["subject"]) for r in soon) == [
        ("client", "CN=listed client"), ("served", "CN=localhost")]


def test_active_counts_an_open_connection(daemon, backend):
    b = backend()
    port, metrics = free_port(), free_port()
    daemon([plain(port, b.port)], f"127.0.0.1:{metrics}")
    wait_listening(metrics)
    name = label(port, b.port)
    with connect_when_listening(port) as held:
        held.sendall(b"x")
        assert held.recv(1) == b"x"
        found = wait_for_page(
            metrics, lambda f: value(f, "kelvane_connections_active", tunnel=name) == 1)
        assert value(found, "kelvane_connections_active", tunnel=name) == 1
    found = wait_for_page(metrics,
                          lambda f: value(f, "kelvane_connections_active", tunnel=name) == 0)
    assert value(found, "kelvane_connections_active", tunnel=name) == 0
    assert value(found, "kelvane_connections_accepted_total", tunnel=name) == 1
    assert value(found, "kelvane_connections_ended_total", tunnel=name, outcome="closed") == 1


OUTCOMES = ("closed", "relay-failed", "handshake-failed", "rejected-by-policy", "rejected-by-pin",
            "dial-failed", "handshake-timeout", "idle-timeout", "dial-timeout", "turned-away")


@pytest.mark.parametrize("case", OUTCOME_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(OUTCOME_CASES)])
def test_each_outcome_is_counted_under_its_label(daemon, tls_certs, case):
    """The clients that bring about each outcome in the connection log's tests,
    counted here: that outcome once, every other one never, nothing left active."""
    outcome, listen, connect, backend_kind, client = case[:5]
    handler = {"echo": echo_handler, "silent": silent_handler}.get(backend_kind)
    backend = Backend(handler) if handler else None
    backend_port = backend.port if backend else free_port()
    port, metrics = free_port(), free_port()
    try:
        daemon([{"listen": listen(port, tls_certs), "connect": connect(backend_port)}],
               f"127.0.0.1:{metrics}")
        wait_listening(metrics)
        client(port, tls_certs)
        # A turned-away client leaves beside it the one that held the place.
        expected = {o: 0 for o in OUTCOMES}
        expected[outcome] += 1
        if outcome == "turned-away":
            expected["closed"] += 1
        name = label(port, backend_port)

        def ended(found):
            return {o: value(found, "kelvane_connections_ended_total", tunnel=name, outcome=o)
                    for o in OUTCOMES}

        found = wait_for_page(metrics, lambda f: ended(f) == expected)
    finally:
        if backend:
            backend.close()
    assert ended(found) == expected
    assert value(found, "kelvane_connections_accepted_total", tunnel=name) == sum(
        expected.values())
    assert value(found, "kelvane_connections_active", tunnel=name) == 0


def test_two_tunnels_of_one_name_give_one_series(daemon, backend, tmp_path):
    b = backend()
    port, metrics = free_port(), free_port()
    p = daemon([plain(port, b.port), plain(port, b.port)], f"127.0.0.1:{metrics}")
    wait_listening(metrics)
    echo_through(port, b"once")
    assert p.wait_for(b"Failed to start tunnel")  # the second cannot bind the same port
    status, _, body = curl(metrics)
    assert status == 200
    lines = [line for line in body.decode().splitlines()
             if line.startswith("kelvane_connections_accepted_total{")]
    assert lines == [f'kelvane_connections_accepted_total{{tunnel="{label(port, b.port)}"}} 1']
    if PROMTOOL:
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=body,
                                 capture_output=True, timeout=30)
        assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to start the daemon as another user")
def test_a_daemon_as_nobody_serves_the_certificates_of_its_hand_off(site, launch, backend,
                                                                     tls_certs):
    """The daemon cannot read the certificate files (a 0700 directory of root):
    its metrics address and certificates come with the hand-off."""
    b = backend()
    port, metrics = free_port(), free_port()
    cfg = site.config({"user": "nobody", "group": "nogroup", "metrics": f"127.0.0.1:{metrics}",
                       "tunnels": [{"listen": {"address": "127.0.0.1", "port": port,
                                               "certs": [key_pair(tls_certs.server)]},
                                    "connect": {"address": "127.0.0.1", "port": b.port,
                                                "timeout": 5}}]})
    r = launch([site.exe, "--mono", "--config", cfg], env=site.env())
    assert r.rc == 0, r.stderr
    assert r.daemon is not None
    assert r.wait_for(b"SUCCESS: Start successfully.\n"), r.stderr
    wait_listening(metrics)
    tls_echo_through(port, b"through the daemon", tls_certs.root.cert)
    name = label(port, b.port)
    found = wait_for_page(metrics, lambda f: value(
        f, "kelvane_connections_ended_total", tunnel=name, outcome="closed") == 1)
    assert value(found, "kelvane_connections_ended_total", tunnel=name, outcome="closed") == 1
    assert value(found, "kelvane_certificate_expiry_timestamp_seconds", tunnel=name,
                 role="served", subject="CN=localhost") == not_after(tls_certs.server.cert)
    assert pwd.getpwuid(os.stat(f"/proc/{r.daemon}").st_uid).pw_name == "nobody"


# --- What the endpoint answers ---------------------------------------------------------------

@pytest.fixture(scope="module")
def endpoint(tmp_path_factory):
    """A daemon with one plain tunnel and its metrics port."""
    echo = Backend(echo_handler)
    port, metrics = free_port(), free_port()
    p = start_daemon(tmp_path_factory.mktemp("endpoint"), [plain(port, echo.port)],
                     f"127.0.0.1:{metrics}")
    try:
        wait_listening(metrics)
        yield {"process": p, "port": port, "metrics": metrics}
    finally:
        p.kill()
        echo.close()


def status_of(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return lines[0], headers, body


ANSWERS = {
    "get": (b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"),
    "http/1.0": (b"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"),
    "other path": (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"),
    "dot segments": (b"GET /metrics/../x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"),
    "post": (b"POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
             "HTTP/1.1 405 Method Not Allowed"),
    "head": (b"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"),
    "http/2": (b"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"),
    "garbage": (b"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"),
    "tls hello": (b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", "HTTP/1.1 400 Bad Request"),
    "broken header": (b"GET /metrics HTTP/1.1\r\nbroken header\r\n\r\n",
                      "HTTP/1.1 400 Bad Request"),
    # Beyond the limit, but small enough to sit in the socket buffers: the
    # answer must arrive although the daemon never read all of it.
    "16 KiB head": (b"GET /metrics HTTP/1.1\r\nX-Pad: " + b"a" * 16384 + b"\r\n\r\n",
                    "HTTP/1.1 431 Request Header Fields Too Large"),
}


@pytest.mark.parametrize("case", ANSWERS)
def test_answers_then_closes(endpoint, case):
    request_bytes, status_line = ANSWERS[case]
    started = time.monotonic()
    reply, end = exchange(endpoint["metrics"], request_bytes)
    assert end == "eof"
    assert time.monotonic() - started < REQUEST_SECONDS  # answered, not timed out
    line, headers, body = status_of(reply)
    assert line == status_line
    assert headers["connection"] == "close"
    assert int(headers["content-length"]) == len(body)
    if status_line.endswith("200 OK"):
        assert headers["content-type"] == PAGE_TYPE
        assert b"kelvane_connections_accepted_total{" in body
    else:
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert body == status_line.split(" ", 1)[1].encode() + b"\n"
    if "405" in status_line:
        assert headers["allow"] == "GET"


def test_curl_gets_the_page_over_ipv6(daemon, backend):
    if not socket.has_ipv6:
        pytest.skip("this machine has no IPv6")
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError:
        pytest.skip("this machine has no IPv6 loopback address")
    b = backend()
    port, metrics = free_port(), free_port()
    daemon([plain(port, b.port)], f"[::1]:{metrics}")
    wait_listening(metrics, host="::1")
    assert "kelvane_connections_accepted_total{" in page(metrics, host="[::1]")


def test_a_megabyte_request_is_cut_off_and_the_endpoint_goes_on(endpoint):
    started = time.monotonic()
    reply, end = exchange(endpoint["metrics"], b"GET /metrics HTTP/1.1\r\nX: " + b"a" * (1 << 20))
    # The daemon stops reading at its limit: the client sees the refusal, or a
    # reset when it was still sending as the socket closed.
    assert end in ("eof", "reset")
    assert reply == b"" or status_of(reply)[0] == "HTTP/1.1 431 Request Header Fields Too Large"
    assert time.monotonic() - started < REQUEST_SECONDS
    assert curl(endpoint["metrics"])[0] == 200


def test_slow_clients_are_cut_off_and_scrapes_go_on(endpoint):
    """A client that sends nothing and one that sends a byte a second are closed
    once the request time is up; scrapes are answered meanwhile, and so are
    tunnel connections."""
    ended = {}

    def slow(name, trickle):
        with socket.create_connection(("127.0.0.1", endpoint["metrics"]), timeout=1) as s:
            opened = time.monotonic()
            for byte in b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"[:15]:
                if trickle:
                    try:
                        s.send(bytes([byte]))
                    except OSError:
                        break
                try:
                    if s.recv(65536) == b"":
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            ended[name] = time.monotonic() - opened

    threads = [threading.Thread(target=slow, args=(name, trickle))
               for name, trickle in (("silent", False), ("trickle", True))]
    for t in threads:
        t.start()
    time.sleep(0.5)
    for _ in range(3):
        assert curl(endpoint["metrics"])[0] == 200
    echo_through(endpoint["port"], b"still relaying")
    for t in threads:
        t.join(timeout=20)
    assert set(ended) == {"silent", "trickle"}
    for name, seconds in ended.items():
        assert REQUEST_SECONDS - 0.5 < seconds < REQUEST_SECONDS + 3, (name, seconds)


def test_idle_clients_cannot_keep_scrapers_out(endpoint):
    """More idle clients than scrapes are served at once: a new scrape pushes
    out the oldest of them."""
    idle = [socket.create_connection(("127.0.0.1", endpoint["metrics"]), timeout=5)
            for _ in range(20)]
    try:
        time.sleep(0.3)
        started = time.monotonic()
        for _ in range(3):
            assert curl(endpoint["metrics"])[0] == 200
        assert time.monotonic() - started < REQUEST_SECONDS
    finally:
        for s in idle:
            s.close()


# --- An address that cannot be used ---------------------------------------------------------

@pytest.fixture
def busy_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    yield s.getsockname()[1]
    s.close()


@pytest.mark.parametrize("address,error", [
    ("127.0.0.1:{busy}", "listen tcp 127.0.0.1:{busy}: bind: Address already in use"),
    ("nonsense", "listen tcp: address nonsense: missing port in address"),
    ("127.0.0.1:70000", None),
    ("[::1", None),
    ("", None),
])
def test_an_unusable_address_is_a_warning_and_the_tunnels_run(daemon, backend, busy_port,
                                                               address, error):
    b = backend()
    port = free_port()
    address = address.format(busy=busy_port)
    p = daemon([plain(port, b.port)], address)
    warning = f"WARNING: Failed to start the metrics endpoint on {address}.\n".encode()
    assert p.wait_for(warning), p.stderr
    if error is not None:
        assert f"{warning.decode()}         Error: {error.format(busy=busy_port)}.\n".encode() \
            in p.stderr
    echo_through(port, b"relayed all the same")
    assert p.proc.poll() is None
