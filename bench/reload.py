#!/usr/bin/env python3
"""Reloads under load: kelvane (kelvanectl reload), nginx's stream module
(nginx -s reload) and haproxy in master-worker mode (USR2), each terminating
TLS in front of one echo backend on loopback, each reloaded a number of times
in a row with the certificate alternating, under a churn of short TLS
connections. Counts the refused and reset connections and the longest gap
between two accepted ones, and prints a Markdown table.

--latency measures kelvane alone: short plain TCP clients (connect, one echo,
close), which the daemon spreads over every event loop in turn, timed for a
while without a reload and then for as long with reloads, in one run; prints
the percentiles of both phases and their ratios.

Every process started here is ended by its pid; every loop is bounded."""

import argparse
import multiprocessing
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {port}")


def make_cert(directory, name):
    cert, key = os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "30", "-subj", f"/CN={name}"], check=True, capture_output=True, timeout=60)
    combined = os.path.join(directory, name + ".combined.pem")
    with open(combined, "w") as out:
        out.write(open(cert).read() + open(key).read())
    for path in (cert, key, combined):
        os.chmod(path, 0o644)
    return {"cert": cert, "key": key, "combined": combined}


class EchoBackend:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        conn.settimeout(30)
        try:
            while data := conn.recv(65536):
                conn.sendall(data)
        except OSError:
            pass
        finally:
            conn.close()


class Churn:
    """Threads of back-to-back TLS connections: handshake, one echo, close."""

    def __init__(self, port, threads):
        self.port, self.counts, self.accepted = port, {}, []
        self.lock, self.stop = threading.Lock(), threading.Event()
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.ctx.check_hostname, self.ctx.verify_mode = False, ssl.CERT_NONE
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]

    def _run(self):
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
                    with self.ctx.wrap_socket(raw) as s:
                        at = time.monotonic()
                        s.sendall(b"ping")
                        if s.recv(4) != b"ping":
                            raise ConnectionResetError("no echo")
                kind = "ok"
            except ConnectionRefusedError:
                kind = "refused"
            except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
                kind = "reset"
            except OSError as e:
                kind = type(e).__name__
            with self.lock:
                self.counts[kind] = self.counts.get(kind, 0) + 1
                if kind == "ok":
                    self.accepted.append(at)


class Relay:
    def __init__(self, work, backend_port, port, certs):
        self.work, self.backend_port, self.port, self.certs = work, backend_port, port, certs
        self.pids = []

    def end(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Kelvane(Relay):
    name = "kelvane"

    def __init__(self, *args, kelvane, kelvanectl):
        super().__init__(*args)
        self.kelvane, self.kelvanectl = kelvane, kelvanectl
        self.config = os.path.join(self.work, "kelvane.json")
        self.control = os.path.join(self.work, "control.sock")

    def write(self, cert):
        import json
        with open(self.config, "w") as f:
            json.dump({"user": "", "control": self.control, "tunnels": [{
                "listen": {"address": "127.0.0.1", "port": self.port,
                           "certs": [{"cert": cert["cert"], "key": cert["key"]}]},
                "connect": {"address": "127.0.0.1", "port": self.backend_port}}]}, f)

    def write_plain(self, cert):
        """A plain tunnel (the certificate unused), so that the figure is the loops' own."""
        import json
        del cert
        with open(self.config, "w") as f:
            json.dump({"user": "", "control": self.control, "tunnels": [{
                "listen": {"address": "127.0.0.1", "port": self.port},
                "connect": {"address": "127.0.0.1", "port": self.backend_port}}]}, f)

    def start(self, cert):
        self.write(cert)
        # In the background, as a reload needs: a foreground instance refuses one.
        subprocess.run([self.kelvane, "--mono", "--config", self.config],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30, check=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            status = subprocess.run([self.kelvanectl, "--mono", "status", "--config",
                                     self.config], capture_output=True, text=True,
                                    timeout=10).stdout
            if status.startswith("daemon "):
                self.pids.append(int(status.split()[1]))
                return
            time.sleep(0.05)
        raise RuntimeError("the daemon did not answer on its control socket")

    def reload(self, cert):
        self.write(cert)
        with tempfile.TemporaryFile() as out:
            r = subprocess.run([self.kelvanectl, "--mono", "reload", "--config", self.config],
                               stdout=out, stderr=out, timeout=60)
        status = subprocess.run([self.kelvanectl, "--mono", "status", "--config", self.config],
                                capture_output=True, text=True, timeout=10).stdout
        if status.startswith("daemon "):
            self.pids.append(int(status.split()[1]))
        return r.returncode == 0


class Nginx(Relay):
    name = "nginx"

    def write(self, cert):
        user = "user root root;" if os.geteuid() == 0 else ""
        conf = "\n".join([
            f"load_module {NGINX_STREAM_MODULE};", user, "daemon off;", "master_process on;",
            "worker_processes 2;", f"pid {self.work}/nginx.pid;",
            f"error_log {self.work}/error.log warn;", "events { worker_connections 4096; }",
            "stream { server {", f"listen 127.0.0.1:{self.port} ssl;",
            f"proxy_pass 127.0.0.1:{self.backend_port};",
            f"ssl_certificate {cert['cert']};", f"ssl_certificate_key {cert['key']};",
            "} }"]) + "\n"
        self.path = os.path.join(self.work, "nginx.conf")
        with open(self.path, "w") as f:
            f.write(conf)

    def start(self, cert):
        self.write(cert)
        p = subprocess.Popen(["nginx", "-p", self.work, "-c", self.path, "-e",
                              f"{self.work}/error.log"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.pids.append(p.pid)

    def reload(self, cert):
        self.write(cert)
        return subprocess.run(["nginx", "-p", self.work, "-c", self.path, "-e",
                               f"{self.work}/error.log", "-s", "reload"],
                              capture_output=True, timeout=30).returncode == 0


class Haproxy(Relay):
    name = "haproxy"

    def write(self, cert):
        self.path = os.path.join(self.work, "haproxy.cfg")
        with open(self.path, "w") as f:
            f.write("\n".join([
                "global", "  nbthread 2", "defaults", "  mode tcp", "  timeout connect 5s",
                "  timeout client 1m", "  timeout server 1m", "frontend f",
                f"  bind 127.0.0.1:{self.port} ssl crt {cert['combined']}", "  default_backend b",
                "backend b", f"  server s 127.0.0.1:{self.backend_port}"]) + "\n")

    def start(self, cert):
        self.write(cert)
        p = subprocess.Popen(["haproxy", "-W", "-db", "-f", self.path],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.master = p.pid
        self.pids.append(p.pid)

    def reload(self, cert):
        self.write(cert)
        os.kill(self.master, signal.SIGUSR2)
        return True


def churn_process(port, threads, stop, results):
    """One process of churning threads (several get past the interpreter's lock);
    sends its counts and accept times when `stop` is set."""
    churn = Churn(port, threads)
    for t in churn.threads:
        t.start()
    stop.wait(600)
    churn.stop.set()
    for t in churn.threads:
        t.join(timeout=20)
    results.put((churn.counts, churn.accepted))


def measure(relay, certs, reloads, spacing, threads, procs):
    relay.start(certs[0])
    wait_listening(relay.port)
    stop, results = multiprocessing.Event(), multiprocessing.Queue()
    workers = [multiprocessing.Process(target=churn_process,
                                       args=(relay.port, threads, stop, results))
               for _ in range(procs)]
    for w in workers:
        w.start()
    time.sleep(1.0)
    begun = time.monotonic()
    failed_reloads = 0
    for i in range(1, reloads + 1):
        if not relay.reload(certs[i % 2]):
            failed_reloads += 1
        time.sleep(spacing)
    ended = time.monotonic()
    stop.set()
    counts, accepted = {}, []
    for _ in workers:
        part, times = results.get(timeout=60)
        for k, v in part.items():
            counts[k] = counts.get(k, 0) + v
        accepted += times
    for w in workers:
        w.join(timeout=20)
    relay.end()
    during = sorted(t for t in accepted if begun <= t <= ended)
    gap = max((b - a for a, b in zip(during, during[1:])), default=0.0)
    other = sum(v for k, v in counts.items() if k not in ("ok", "refused", "reset"))
    return {"relay": relay.name, "connections": counts.get("ok", 0),
            "rate": len(during) / (ended - begun), "refused": counts.get("refused", 0),
            "reset": counts.get("reset", 0), "other": other, "gap": gap,
            "failed": failed_reloads}


def latency_process(port, stop, results):
    """Plain clients one after another: (start time, seconds for connect and echo)."""
    samples = []
    while not stop.is_set():
        at = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                c.sendall(b"ping")
                if c.recv(4) != b"ping":
                    raise ConnectionResetError("no echo")
            samples.append((at, time.monotonic() - at))
        except OSError:
            samples.append((at, None))
    results.put(samples)


def percentile(values, q):
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def measure_latency(relay, certs, seconds, spacing, procs):
    relay.start(certs[0])
    wait_listening(relay.port)
    stop, results = multiprocessing.Event(), multiprocessing.Queue()
    workers = [multiprocessing.Process(target=latency_process, args=(relay.port, stop, results))
               for _ in range(procs)]
    for w in workers:
        w.start()
    time.sleep(1.0)
    # Two phases without a reload, so that the run shows its own spread.
    quiet = (time.monotonic(), time.monotonic() + seconds)
    time.sleep(seconds)
    again = (time.monotonic(), time.monotonic() + seconds)
    time.sleep(seconds)
    reloading_from = time.monotonic()
    reloads = failed = 0
    while time.monotonic() < reloading_from + seconds:
        reloads += 1
        failed += not relay.reload(certs[reloads % 2])
        time.sleep(spacing)
    reloading = (reloading_from, time.monotonic())
    stop.set()
    samples = []
    for _ in workers:
        samples += results.get(timeout=60)
    for w in workers:
        w.join(timeout=20)
    relay.end()
    rows = {}
    for name, (begin, end) in (("without reload", quiet), ("without reload, again", again),
                               ("reloading", reloading)):
        taken = [s for s in samples if begin <= s[0] <= end]
        ok = sorted(s[1] for s in taken if s[1] is not None)
        rows[name] = {"clients": len(ok), "failed": len(taken) - len(ok),
                      "p50": percentile(ok, 0.5), "p99": percentile(ok, 0.99),
                      "max": ok[-1] if ok else float("nan")}
    return rows, reloads, failed


def print_latency(rows, reloads, failed, args):
    print(f"kelvane, {args.procs} client processes of plain connect+echo+close, "
          f"twice {args.seconds} s without reloads then {args.seconds} s with {reloads} reloads "
          f"{args.spacing} s apart ({failed} failed)\n")
    print("| phase | clients | failed | p50 (ms) | p99 (ms) | max (ms) |")
    print("|---|---|---|---|---|---|")
    for name, r in rows.items():
        print(f"| {name} | {r['clients']} | {r['failed']} | {r['p50'] * 1000:.2f} | "
              f"{r['p99'] * 1000:.2f} | {r['max'] * 1000:.1f} |")
    q = rows["without reload"]
    for name in ("without reload, again", "reloading"):
        b = rows[name]
        print(f"| ratio {name} / without | | | {b['p50'] / q['p50']:.2f} | "
              f"{b['p99'] / q['p99']:.2f} | {b['max'] / q['max']:.2f} |")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kelvane", default=os.path.join(here, "..", "build", "kelvane"))
    parser.add_argument("--reloads", type=int, default=10)
    parser.add_argument("--spacing", type=float, default=0.5, help="seconds between reloads")
    parser.add_argument("--threads", type=int, default=4, help="churning threads per process")
    parser.add_argument("--procs", type=int, default=8, help="churning client processes")
    parser.add_argument("--only", default="kelvane,nginx,haproxy")
    parser.add_argument("--latency", action="store_true",
                        help="kelvane's client latency with and without reloads")
    parser.add_argument("--seconds", type=float, default=10, help="length of each phase")
    args = parser.parse_args()
    kelvanectl = os.path.join(os.path.dirname(os.path.abspath(args.kelvane)), "kelvanectl")
    work = tempfile.mkdtemp(prefix="kelvane-reload-")
    os.chmod(work, 0o755)
    backend = EchoBackend()
    certs = [make_cert(work, "first"), make_cert(work, "second")]
    rows = []
    if args.latency:
        try:
            sub = tempfile.mkdtemp(prefix="kelvane-", dir=work)
            os.chmod(sub, 0o755)
            relay = Kelvane(sub, backend.port, free_port(), certs, kelvane=args.kelvane,
                            kelvanectl=kelvanectl)
            relay.write = relay.write_plain
            try:
                print_latency(*measure_latency(relay, certs, args.seconds, args.spacing,
                                               args.procs), args)
            finally:
                relay.end()
        finally:
            backend.stop = True
            shutil.rmtree(work, ignore_errors=True)
        return
    try:
        for name in args.only.split(","):
            if name != "kelvane" and shutil.which(name) is None:
                print(f"{name}: not installed, skipped", file=sys.stderr)
                continue
            sub = tempfile.mkdtemp(prefix=name + "-", dir=work)
            os.chmod(sub, 0o755)
            common = (sub, backend.port, free_port(), certs)
            relay = {"kelvane": lambda: Kelvane(*common, kelvane=args.kelvane,
                                                 kelvanectl=kelvanectl),
                     "nginx": lambda: Nginx(*common), "haproxy": lambda: Haproxy(*common)}[name]()
            try:
                rows.append(measure(relay, certs, args.reloads, args.spacing, args.threads,
                                    args.procs))
            finally:
                relay.end()
    finally:
        backend.stop = True
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.reloads} reloads, {args.spacing} s apart, certificate alternating, "
          f"{args.procs} processes of {args.threads} churning TLS client threads\n")
    print("| relay | connections | per second while reloading | refused | reset | other errors | "
          "longest gap between accepts (ms) | failed reloads |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['relay']} | {r['connections']} | {r['rate']:.0f} | {r['refused']} | "
              f"{r['reset']} | {r['other']} | {r['gap'] * 1000:.0f} | {r['failed']} |")


if __name__ == "__main__":
    main()
