#!/usr/bin/env python3
"""Benchmarks kelvane against the relays users would pick instead (haproxy,
nginx stream, stunnel4, socat, hitch), against a direct connection and, when
asked, against a second kelvane build, all on loopback on this machine, and
writes a Markdown table to bench/RESULTS.md.

Every process started here is recorded and ended by its pid; every wait and
every load loop is bounded in count and time.  See bench/README.md."""

import argparse
import atexit
import datetime
import json
import os
import platform
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The packaged unit is read the same way the tests read it.
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from unit_file import unit_environment, unit_settings  # noqa: E402
ROOT = os.path.dirname(HERE)

# The columns in order; "kelvane-base" (the --baseline build) and "kelvane-guarded"
# (kelvane with its guards and metrics on) only with their options.
PEERS = ["direct", "kelvane", "kelvane-base", "kelvane-guarded", "haproxy", "nginx", "stunnel4",
         "socat", "hitch"]
BASELINE = "kelvane-base"
GUARDED = "kelvane-guarded"
RIVALS = ["haproxy", "nginx", "stunnel4", "socat", "hitch"]
# The account that the hitch package makes, for its workers when the harness runs as root.
HITCH_USER = "_hitch"
# The tunnel kinds of the relays that do not take every kind.
KINDS = {"stunnel4": {"term", "orig", "origca"}, "hitch": {"term"}}
PACKAGES = ["haproxy", "nginx", "libnginx-mod-stream", "stunnel4", "socat", "hitch", "iperf3",
            "wrk", "openssl", "gcc", "libc6-dev", "libssl-dev"]
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
# The CA bundle that a relay verifies its TLS backend against in the "origca" figure.
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# The relays of that figure: kelvane beside stunnel4, which loads its CAfile once at start.
CA_PEERS = ["kelvane", BASELINE, GUARDED, "stunnel4"]
# The key exchange both offer there: stunnel4 ignores the system's OpenSSL
# configuration, which may put a costlier group first for kelvane.
CA_GROUP = "X25519"
# The figures that run_main measures, with both latency figures as "lat".
MAIN_KEYS = ["plain1", "plain8", "term1", "term8", "orig1", "churn", "churntls", "churnres", "lat"]
# Figures measured without a direct connection beside them.
NO_DIRECT = {"idle", "idletls", "origca"}


def handles(peer, kind):
    """Whether the relay `peer` can run a tunnel of `kind`."""
    return kind in KINDS.get(peer, {kind})


class Settings:
    """Run lengths: full by default, a run of about a minute and a half with --quick."""

    def __init__(self, quick, relays=5):
        self.quick = quick
        self.runs = 1 if quick else 5
        self.bulk_seconds = 0.5 if quick else 2
        self.iperf_seconds = 1 if quick else 2  # iperf3 takes whole seconds
        self.churn_seconds = 1 if quick else 2
        self.ping_count = 1000 if quick else 20000
        # A relay holds two descriptors per connection: Bench.raise_file_limit
        # lowers this when the hard limit leaves no room for it.
        self.idle_plain = 500 if quick else 10000
        self.fd_limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.idle_tls = 100 if quick else 2000
        self.memory_runs = 1 if quick else 3
        self.idle_open_seconds = 8 if quick else 40
        self.settle_seconds = 0.25 if quick else 1.0
        # kelvane hands freed memory back once a second has passed with few
        # connections ending; the sample after close waits for that.
        self.after_close_seconds = 0.5 if quick else 3.0
        # Bound on each connect, handshake and echo of an idle run.
        self.idle_io_timeout = 2 if quick else 5
        self.streams = 8
        self.threads = len(os.sched_getaffinity(0))
        # The churn load generator and its backend share the machine with the
        # relay; these keep the direct figure well above any relayed one.
        self.wrk_threads = 4
        self.wrk_connections = 64
        self.backend_workers = 4
        # Connections per run of the CA-bundle figure, made by this many threads.
        self.ca_connections = 200 if quick else 1000
        self.ca_threads = 8
        # The bound on the whole run grows with the relays measured.
        self.deadline = time.monotonic() + relays * (15 if quick else 4 * 60)


# Processes: each one started is kept in a list and ended by its pid.

def proc_stat(pid):
    """Returns (ppid, starttime) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[19])


def descendants(pid):
    """Every process below pid, as (pid, starttime) pairs, found through /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        st = proc_stat(int(name))
        if st:
            children.setdefault(st[0], []).append((int(name), st[1]))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


class Processes:
    def __init__(self, logdir):
        self.logdir = logdir
        self.running = []
        self.count = 0

    def start(self, name, argv, stdin=subprocess.DEVNULL, stdout=None, env=None, cpus=None):
        """Starts argv; with `cpus`, pinned to those processors (taskset execs it,
        so the pid is the program's own)."""
        if cpus:
            argv = ["taskset", "-c", ",".join(str(c) for c in cpus), *argv]
        self.count += 1
        log = open(os.path.join(self.logdir, f"{self.count:03d}-{name}.log"), "wb")
        p = subprocess.Popen(argv, stdin=stdin, stdout=stdout or log, stderr=log, env=env,
                             start_new_session=True)
        p.logfile = log.name
        p.label = name
        log.close()
        self.running.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, grace=5.0):
        """Ends p and whatever it forked, each by its own pid."""
        if p not in self.running:
            return
        below = descendants(p.pid) if p.poll() is None else []
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=grace)
        for sig_left in (signal.SIGTERM, signal.SIGKILL):
            alive = [(pid, st) for pid, st in below if (proc_stat(pid) or (0, None))[1] == st]
            for pid, _ in alive:
                try:
                    os.kill(pid, sig_left)
                except ProcessLookupError:
                    pass
            if alive and sig_left == signal.SIGTERM:
                end = time.monotonic() + grace
                while time.monotonic() < end and any(
                        (proc_stat(pid) or (0, None))[1] == st for pid, st in alive):
                    time.sleep(0.05)
        self.running.remove(p)

    def stop_all(self):
        for p in list(reversed(self.running)):
            try:
                self.stop(p)
            except Exception as e:  # keep ending the others
                print(f"bench: could not stop {p.label} ({p.pid}): {e}", file=sys.stderr)


def run_tool(argv, timeout, stdin=None):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, input=stdin)


def listening(ports, timeout=10.0):
    """Waits until every port has a listening socket on this host (read from
    /proc/net/tcp, so that no probe connection reaches a backend)."""
    want = {f"{p:04X}" for p in ports}
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        seen = set()
        for path in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(path) as f:
                    next(f)
                    for line in f:
                        parts = line.split()
                        if parts[3] == "0A":
                            seen.add(parts[1].rsplit(":", 1)[1])
            except OSError:
                pass
        if want <= seen:
            return True
        time.sleep(0.02)
    return False


def free_ports(n):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def sample(p, pss=False):
    """RSS in KiB, threads, processes and (when asked) PSS in KiB, summed over p
    and its descendants. RSS counts shared pages once per process, so for the
    forking relays PSS tells more."""
    pids = [p.pid] + [pid for pid, _ in descendants(p.pid)]
    rss = threads = procs = pss_kib = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Threads:"):
                        threads += int(line.split()[1])
            procs += 1
            if pss:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    pss_kib += next(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except (OSError, StopIteration):
            pass
    return rss, threads, procs, pss_kib


# Relays.  A tunnel is (kind, listen port, backend port), kind being "plain"
# (TCP to TCP), "term" (TLS listener to a TCP backend), "orig" (TCP listener
# to a TLS backend, its certificate not verified by any relay) or "origca" (as
# "orig", the backend's certificate verified against the system CA bundle with
# the test CA beside it; kelvane and stunnel4 only).

class Relay:
    def __init__(self, ctx, name, capacity, cpus=None):
        # capacity: the connections that the relay must hold at once; cpus: the
        # processors it is pinned to (none: any).
        self.ctx, self.name, self.procs, self.capacity = ctx, name, [], capacity
        self.cpus = cpus

    def start(self, tunnels):
        raise NotImplementedError

    def stop(self):
        for p in self.procs:
            self.ctx.processes.stop(p)
        self.procs = []

    def alive(self):
        return all(p.poll() is None for p in self.procs)

    def cpu_seconds(self):
        """User and system time of the relay's processes so far, children that
        were reaped (socat's forks) included."""
        ticks = 0
        for p in self.procs:
            for pid in [p.pid] + [pid for pid, _ in descendants(p.pid)]:
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        text = f.read()
                except OSError:
                    continue
                fields = text[text.rindex(")") + 2:].split()
                ticks += sum(int(x) for x in fields[11:15])
        return ticks / os.sysconf("SC_CLK_TCK")

    def main_process(self):
        return self.procs[0]

    def config_path(self, suffix):
        self.ctx.config_count += 1
        return os.path.join(self.ctx.tmp, f"{self.name}-{self.ctx.config_count}.{suffix}")


class Kelvane(Relay):
    def start(self, tunnels):
        entries = []
        for kind, listen, backend in tunnels:
            lst = {"address": "127.0.0.1", "port": listen}
            if kind == "term":
                lst["certs"] = [{"cert": self.ctx.cert, "key": self.ctx.key}]
            con = {"address": "127.0.0.1", "port": backend, "timeout": 5}
            if kind == "orig":
                con.update({"tls": True, "server-verify": "skip"})
            if kind == "origca":
                # Both files listed, so that the bundle is parsed and the test CA verifies.
                con.update({"tls": True, "ca": [SYSTEM_BUNDLE, self.ctx.test_ca],
                            "custom": f"curvepreferences: {CA_GROUP.lower()}"})
            if self.name == GUARDED:
                # Every guard on, none of them meant to fire during a figure; the
                # limits of all tunnels together must fit the descriptors (two each).
                budget = (self.ctx.settings.fd_limit - 200) // (2 * len(tunnels))
                lst.update({"handshake-timeout": 60, "idle-timeout": 3600, "keepalive": 600,
                            "max-connections": max(1, min(self.capacity + 1000, budget))})
                con["keepalive"] = 600
            entries.append({"listen": lst, "connect": con})
        path = self.config_path("json")
        top = {"user": "", "group": "", "tunnels": entries}
        if self.name == GUARDED:
            top["metrics"] = f"127.0.0.1:{free_ports(1)[0]}"
        with open(path, "w") as f:
            json.dump(top, f)
        binary = self.ctx.baseline if self.name == BASELINE else self.ctx.kelvane
        p = self.ctx.processes.start(
            self.name, [binary, "--foreground", "--mono", "--config", path],
            env=service_environment(), cpus=self.cpus)
        self.procs = [p]
        end = time.monotonic() + 10
        while time.monotonic() < end and p.poll() is None:
            with open(p.logfile, "rb") as f:
                if b"SUCCESS: Start successfully." in f.read():
                    break
            time.sleep(0.02)
        return listening([t[1] for t in tunnels])


def service_environment():
    """This environment with the variables the packaged service sets, so that
    kelvane runs with the allocator settings it is deployed with."""
    with open(os.path.join(HERE, "..", "packaging", "kelvane.service.in")) as f:
        return dict(os.environ, **unit_environment(unit_settings(f.read())))


class Haproxy(Relay):
    def start(self, tunnels):
        c = self.ctx
        # haproxy asks for descriptors for maxconn connections and, by default,
        # maxconn/4 pipes up front; where the hard limit cannot hold both, the
        # idle runs (which splice nothing) get fewer pipes.
        maxconn = self.capacity
        maxpipes = maxconn // 4
        spare = (c.settings.fd_limit - 2 * maxconn - 100) // 2
        lines = ["global", f"  nbthread {c.settings.threads}", f"  maxconn {maxconn}"]
        if spare < maxpipes:
            lines.append(f"  maxpipes {max(16, spare)}")
        lines += ["defaults", "  mode tcp", "  timeout connect 5s", "  timeout client 1h",
                  "  timeout server 1h", "  option splice-request", "  option splice-response"]
        for i, (kind, listen, backend) in enumerate(tunnels):
            tls = f" ssl crt {c.combined}" if kind == "term" else ""
            srv = " ssl verify none" if kind == "orig" else ""
            lines += [f"frontend f{i}", f"  bind 127.0.0.1:{listen}{tls}", f"  maxconn {maxconn}",
                      f"  default_backend b{i}", f"backend b{i}",
                      f"  server s{i} 127.0.0.1:{backend}{srv}"]
        path = self.config_path("cfg")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.procs = [c.processes.start("haproxy", ["haproxy", "-db", "-f", path], cpus=self.cpus)]
        return listening([t[1] for t in tunnels])


class Nginx(Relay):
    def start(self, tunnels):
        c = self.ctx
        prefix = tempfile.mkdtemp(prefix="nginx-", dir=c.tmp)
        servers = []
        for kind, listen, backend in tunnels:
            body = [f"listen 127.0.0.1:{listen}{' ssl' if kind == 'term' else ''};",
                    f"proxy_pass 127.0.0.1:{backend};", "proxy_timeout 1h;",
                    "proxy_connect_timeout 5s;"]
            if kind == "term":
                body += [f"ssl_certificate {c.cert};", f"ssl_certificate_key {c.key};",
                         "ssl_protocols TLSv1.2 TLSv1.3;"]
            if kind == "orig":
                body += ["proxy_ssl on;", "proxy_ssl_protocols TLSv1.2 TLSv1.3;"]
            servers.append("  server { " + " ".join(body) + " }")
        conf = "\n".join([
            f"load_module {NGINX_STREAM_MODULE};", "daemon off;", "master_process on;",
            f"worker_processes {c.settings.threads};", f"worker_rlimit_nofile {c.settings.fd_limit};",
            f"pid {prefix}/nginx.pid;", f"error_log {prefix}/error.log warn;",
            f"events {{ worker_connections {c.settings.fd_limit - 100}; }}", "stream {", *servers, "}"]) + "\n"
        path = os.path.join(prefix, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.procs = [c.processes.start(
            "nginx", ["nginx", "-p", prefix, "-c", path, "-e", f"{prefix}/error.log"],
            cpus=self.cpus)]
        return listening([t[1] for t in tunnels])


class Stunnel(Relay):
    def start(self, tunnels):
        c = self.ctx
        # Per-connection logging off, as for the other relays here.
        lines = ["foreground = yes", "pid =", "debug = 3"]
        for i, (kind, listen, backend) in enumerate(tunnels):
            if kind == "plain":
                raise ValueError("stunnel4 relays only with TLS on one side")
            lines += [f"[t{i}]", f"accept = 127.0.0.1:{listen}",
                      f"connect = 127.0.0.1:{backend}"]
            if kind == "term":
                lines += [f"cert = {c.cert}", f"key = {c.key}"]
            else:
                lines += ["client = yes"]
            if kind == "origca":
                # The chain and the address, as kelvane verifies them, and a full
                # handshake each time, as kelvane makes (stunnel4 resumes by default).
                lines += [f"CAfile = {c.ca_bundle}", "verifyChain = yes", "checkIP = 127.0.0.1",
                          "sessionResume = no", f"curves = {CA_GROUP}"]
        path = self.config_path("conf")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.procs = [c.processes.start("stunnel4", ["stunnel4", path], cpus=self.cpus)]
        return listening([t[1] for t in tunnels])


class Socat(Relay):
    def start(self, tunnels):
        c = self.ctx
        self.procs = []
        for kind, listen, backend in tunnels:
            # socat's own listen backlog is 5; the others queue thousands.
            opts = f"{listen},bind=127.0.0.1,reuseaddr,fork,backlog=4096"
            if kind == "term":
                left = f"OPENSSL-LISTEN:{opts},cert={c.combined},verify=0"
            else:
                left = f"TCP-LISTEN:{opts}"
            if kind == "orig":
                right = f"OPENSSL:127.0.0.1:{backend},verify=0"
            else:
                right = f"TCP:127.0.0.1:{backend}"
            self.procs.append(c.processes.start("socat", ["socat", left, right], cpus=self.cpus))
        return listening([t[1] for t in tunnels])

    def main_process(self):
        if len(self.procs) != 1:
            raise ValueError("memory is sampled on a single tunnel")
        return self.procs[0]


class Hitch(Relay):
    def start(self, tunnels):
        c = self.ctx
        self.procs = []
        # One backend per hitch process, so one process per tunnel.
        for kind, listen, backend in tunnels:
            if kind != "term":
                raise ValueError("hitch only terminates TLS")
            # Its listen backlog is 100; the others queue thousands. No OCSP
            # directory: there is nothing to staple for a self-signed certificate.
            lines = [f'frontend = "[127.0.0.1]:{listen}"', f'backend = "[127.0.0.1]:{backend}"',
                     f'pem-file = "{c.combined}"', f"workers = {c.settings.threads}",
                     "backlog = 4096", 'tls-protos = TLSv1.2 TLSv1.3', 'ocsp-dir = ""',
                     "daemon = off", "log-level = 1"]
            if os.geteuid() == 0:
                # hitch refuses to run its workers as root: the package's own user.
                lines.append(f'user = "{HITCH_USER}"')
            path = self.config_path("conf")
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")
            self.procs.append(c.processes.start("hitch", ["hitch", f"--config={path}"],
                                                cpus=self.cpus))
        return listening([t[1] for t in tunnels])

    def main_process(self):
        if len(self.procs) != 1:
            raise ValueError("memory is sampled on a single tunnel")
        return self.procs[0]


RELAYS = {"kelvane": Kelvane, BASELINE: Kelvane, GUARDED: Kelvane, "haproxy": Haproxy,
          "nginx": Nginx, "stunnel4": Stunnel, "socat": Socat, "hitch": Hitch}


# Figures.

class Figure:
    def __init__(self, key, title, unit, higher, kinds, digits=2, peers=None):
        self.key, self.title, self.unit, self.higher = key, title, unit, higher
        self.kinds, self.digits, self.peers = kinds, digits, peers

    def supported(self, peer):
        if self.peers and peer != "direct":
            return peer in self.peers
        return all(handles(peer, kind) for kind in self.kinds)


def figures(settings):
    n = settings.streams
    return [
        Figure("plain1", "plain TCP→TCP bulk, 1 stream", "Gbit/s", True, {"plain"}),
        Figure("plain8", f"plain TCP→TCP bulk, {n} tunnels at once", "Gbit/s", True, {"plain"}),
        Figure("term1", "TLS→TCP bulk (terminating), 1 stream", "Gbit/s", True, {"term"}),
        Figure("term8", f"TLS→TCP bulk (terminating), {n} streams", "Gbit/s", True, {"term"}),
        Figure("orig1", "TCP→TLS bulk (originating), 1 stream", "Gbit/s", True, {"orig"}),
        Figure("churn", "plain churn, request+reply per connection", "conn/s", True, {"plain"},
               0),
        Figure("churntls", "TLS churn, full handshake+request per connection", "conn/s", True,
               {"term"}, 0),
        Figure("churnres", "TLS churn, resumed session+request per connection", "conn/s", True,
               {"term"}, 0),
        Figure("lat50", "added latency, 1-byte ping-pong, median", "µs", False, {"plain"}, 1),
        Figure("lat99", "added latency, 1-byte ping-pong, p99", "µs", False, {"plain"}, 1),
        Figure("idle", f"memory per idle plain connection ({settings.idle_plain})", "KiB", False,
               {"plain"}, 2),
        Figure("idletls", f"memory per idle TLS connection ({settings.idle_tls})", "KiB", False,
               {"term"}, 2),
        Figure("origca", "CPU per originated TLS connection, system CA bundle as \"ca\"",
               "ms", False, {"origca"}, 2, CA_PEERS),
    ]


def measured_key(key):
    """The measurement that gives a figure: both latency figures come from one."""
    return "lat" if key in ("lat50", "lat99") else key


class Bench:
    def __init__(self, args):
        self.args = args
        # Tools that build a Bench of their own pass neither option.
        baseline = getattr(args, "baseline", None)
        self.baseline = os.path.abspath(baseline) if baseline else None
        self.guarded = getattr(args, "guarded", False)
        self.peers = [p for p in PEERS
                      if (p != BASELINE or self.baseline) and (p != GUARDED or self.guarded)]
        self.settings = Settings(args.quick, len(self.peers) - 1)
        self.tmp = tempfile.mkdtemp(prefix="kelvane-bench-")
        self.processes = Processes(self.tmp)
        self.config_count = 0
        self.kelvane = os.path.abspath(args.kelvane)
        self.results = {}
        self.cpu = {}
        self.load_at_start = load_average()
        self.notes = []
        self.details = {}
        # The measurements of --only (none: all of them).
        self.only = {measured_key(k) for k in getattr(args, "only", [])}


    def install(self):
        missing = [p for p in PACKAGES + (["linux-perf"] if self.args.profile else [])
                   if "install ok installed" not in subprocess.run(
                       ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                       text=True).stdout]
        if not missing:
            return
        # Debian starts the services of haproxy and nginx on install unless
        # policy-rc.d says no; say no for the time of the install only.
        policy = "/usr/sbin/policy-rc.d"
        made_policy = os.geteuid() == 0 and not os.path.exists(policy)
        if made_policy:
            with open(policy, "w") as f:
                f.write("#!/bin/sh\nexit 101\n")
            os.chmod(policy, 0o755)
        try:
            subprocess.run([os.path.join(ROOT, "tools", "install-deps.sh"), *missing],
                           check=True, timeout=900)
        finally:
            if made_policy:
                os.remove(policy)

    def raise_file_limit(self):
        # The relays and the idle load generator inherit this limit; raising the
        # hard limit needs CAP_SYS_RESOURCE, so settle for the soft one if not.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        for want in (65536, hard):
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, soft), max(want, hard)))
                break
            except (ValueError, OSError):
                continue
        self.settings.fd_limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        cap = (self.settings.fd_limit - 400) // 2
        if self.settings.idle_plain > cap:
            self.note(f"RLIMIT_NOFILE is {self.settings.fd_limit} here and cannot be raised, so "
                      f"the plain idle run holds {cap} connections, not {self.settings.idle_plain}")
            self.settings.idle_plain = cap

    def prepare(self):
        self.cert = os.path.join(self.tmp, "cert.pem")
        self.key = os.path.join(self.tmp, "key.pem")
        self.combined = os.path.join(self.tmp, "combined.pem")
        # A DNS name beside the address: hitch 1.7's workers abort on a client's server
        # name when the certificate's alternative names hold none (wrk sends one).
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", self.key, "-out", self.cert], check=True,
                       capture_output=True, timeout=60)
        with open(self.combined, "w") as out:
            for path in (self.cert, self.key):
                with open(path) as f:
                    out.write(f.read())
        self.make_test_ca()
        self.loadgen = os.path.join(self.tmp, "loadgen")
        subprocess.run(["cc", "-O2", "-pthread", "-o", self.loadgen,
                        os.path.join(HERE, "loadgen.c"), "-lssl", "-lcrypto"], check=True,
                       timeout=120)
        ports = iter(free_ports(8 + 3 + 5 + 8 * 24))
        self.iperf_ports = [next(ports) for _ in range(self.settings.streams)]
        self.http_port, self.https_port = next(ports), next(ports)
        # TLS with a certificate of the test CA, for the "origca" figure.
        self.https_ca_port = next(ports)
        self.sink = {k: next(ports) for k in ("term", "orig", "ping", "idle", "direct")}
        self.spare_ports = list(ports)
        for port in self.iperf_ports:
            self.processes.start("iperf3", ["iperf3", "-s", "-B", "127.0.0.1", "-p", str(port)])
        self.start_http_backend()
        if not listening(self.iperf_ports + [self.http_port, self.https_port,
                                             self.https_ca_port]):
            raise RuntimeError("backends did not start")

    def make_test_ca(self):
        """A throwaway CA, a backend certificate it signs (for 127.0.0.1) and, for
        stunnel4, one file of the system bundle with the test CA after it."""
        self.test_ca = os.path.join(self.tmp, "test-ca.pem")
        ca_key = os.path.join(self.tmp, "test-ca.key")
        self.ca_leaf = os.path.join(self.tmp, "ca-leaf.pem")
        self.ca_leaf_key = os.path.join(self.tmp, "ca-leaf.key")
        csr = os.path.join(self.tmp, "ca-leaf.csr")
        ext = os.path.join(self.tmp, "ca-leaf.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
                    "subjectAltName = IP:127.0.0.1,DNS:localhost\n")
        for argv in (["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                      "-subj", "/CN=kelvane bench CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                      "-keyout", ca_key, "-out", self.test_ca],
                     ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                      "-keyout", self.ca_leaf_key, "-out", csr],
                     ["x509", "-req", "-in", csr, "-CA", self.test_ca, "-CAkey", ca_key,
                      "-set_serial", "2", "-days", "2", "-sha256", "-extfile", ext,
                      "-out", self.ca_leaf]):
            subprocess.run(["openssl", *argv], check=True, capture_output=True, timeout=60)
        self.ca_bundle = os.path.join(self.tmp, "bundle-and-test-ca.pem")
        with open(self.ca_bundle, "w") as out:
            for path in (SYSTEM_BUNDLE, self.test_ca):
                if os.path.exists(path):
                    with open(path) as f:
                        out.write(f.read().rstrip("\n") + "\n")

    def start_http_backend(self):
        prefix = tempfile.mkdtemp(prefix="backend-", dir=self.tmp)
        conf = "\n".join([
            "daemon off;", "master_process on;",
            f"worker_processes {self.settings.backend_workers};",
            f"worker_rlimit_nofile {self.settings.fd_limit};", f"pid {prefix}/nginx.pid;",
            f"error_log {prefix}/error.log warn;",
            f"events {{ worker_connections {self.settings.fd_limit - 100}; }}",
            "http {", "  access_log off;",
            f"  client_body_temp_path {prefix}/body; proxy_temp_path {prefix}/proxy;",
            f"  fastcgi_temp_path {prefix}/fcgi; uwsgi_temp_path {prefix}/uwsgi;",
            f"  scgi_temp_path {prefix}/scgi;",
            f"  server {{ listen 127.0.0.1:{self.http_port}; "
            "location / { return 200 \"ok\\n\"; } }",
            f"  server {{ listen 127.0.0.1:{self.https_port} ssl; "
            f"ssl_certificate {self.cert}; ssl_certificate_key {self.key}; "
            "ssl_protocols TLSv1.2 TLSv1.3; "
            "location / { return 200 \"ok\\n\"; } }",
            f"  server {{ listen 127.0.0.1:{self.https_ca_port} ssl; "
            f"ssl_certificate {self.ca_leaf}; ssl_certificate_key {self.ca_leaf_key}; "
            "ssl_protocols TLSv1.2 TLSv1.3; "
            "location / { return 200 \"ok\\n\"; } }",
            "}"]) + "\n"
        path = os.path.join(prefix, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.backend = self.processes.start(
            "backend-nginx", ["nginx", "-p", prefix, "-c", path, "-e", f"{prefix}/error.log"])

    def backend_pid(self):
        return self.backend.pid

    def take_ports(self, n):
        ports, self.spare_ports = self.spare_ports[:n], self.spare_ports[n:]
        if len(ports) < n:
            raise RuntimeError("out of ports")
        return ports


    def note(self, text):
        if text not in self.notes:
            self.notes.append(text)
        print(f"bench: {text}", file=sys.stderr)

    def bulk_plain(self, ports):
        secs = self.settings.iperf_seconds
        clients = [subprocess.Popen(["iperf3", "-c", "127.0.0.1", "-p", str(p), "-t", str(secs),
                                     "-J"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True) for p in ports]
        total, failed = 0.0, None
        for c in clients:
            try:
                out, err = c.communicate(timeout=secs + 30)
            except subprocess.TimeoutExpired:
                c.kill()
                out, err = c.communicate()
            try:
                doc = json.loads(out)
                if "error" in doc:
                    failed = doc["error"]
                total += doc["end"]["sum_received"]["bits_per_second"] / 1e9
            except (ValueError, KeyError) as e:
                failed = failed or f"iperf3 output: {e} {err.strip()[-200:]}"
        if failed:
            raise RuntimeError(failed)
        return total

    def loadgen_json(self, argv, timeout):
        r = run_tool([self.loadgen, *argv], timeout)
        try:
            doc = json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise RuntimeError(f"loadgen: {r.stderr.strip()[-300:]}")
        if not doc.get("ok"):
            raise RuntimeError(f"loadgen {argv[0]} not ok: {r.stdout.strip()} "
                               f"{r.stderr.strip()[-200:]}")
        return doc

    def bulk_tls(self, peer, kind, connect, streams):
        argv = ["bulk", "--connect", str(connect), "--streams", str(streams),
                "--seconds", str(self.settings.bulk_seconds)]
        if kind == "direct":
            argv += ["--listen", str(connect), "--client-tls", "--sink-tls"]
        elif kind == "term":
            argv += ["--listen", str(self.sink["term"]), "--client-tls"]
        else:
            argv += ["--listen", str(self.sink["orig"]), "--sink-tls"]
        argv += ["--cert", self.cert, "--key", self.key]
        doc = self.loadgen_json(argv, self.settings.bulk_seconds + 60)
        if doc["cipher"]:
            self.details.setdefault("ciphers", {})[peer] = doc["cipher"]
        return doc["gbps"]

    def churn(self, url):
        r = run_tool(["wrk", "-t", str(self.settings.wrk_threads), "-c",
                      str(self.settings.wrk_connections), "-d", f"{self.settings.churn_seconds}s",
                      "--timeout", "5s", "-H", "Connection: close", url],
                     self.settings.churn_seconds + 60)
        rate = errors = None
        requests = 0
        for line in r.stdout.splitlines():
            words = line.split()
            if line.startswith("Requests/sec:"):
                rate = float(words[1])
            elif "requests in" in line:
                requests = int(words[0])
            elif line.strip().startswith("Socket errors:"):
                errors = sum(int(w.strip(",")) for w in words[3::2])
            elif line.strip().startswith("Non-2xx"):
                errors = (errors or 0) + int(words[-1])
        if rate is None:
            raise RuntimeError(f"wrk: {r.stdout.strip()[-200:]} {r.stderr.strip()[-200:]}")
        if errors and errors > 0.01 * max(requests, 1):
            raise RuntimeError(f"wrk: {errors} errors in {requests} requests")
        return rate

    def handshakes(self, port):
        """Full TLS handshakes per second, each carrying one request and reply."""
        s = self.settings
        doc = self.loadgen_json(["handshake", "--connect", str(port), "--threads",
                                 str(s.wrk_connections), "--seconds", str(s.churn_seconds)],
                                s.churn_seconds + 60)
        if doc["protocol"] != "TLSv1.3":
            self.note(f"full handshakes through port {port} negotiated {doc['protocol']}")
        return doc["connections"] / doc["seconds"]

    def requests(self, port, count):
        """`count` connections to `port` by ca_threads threads, each sending one
        GET and reading the reply to its end; the number that failed."""
        request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        failed = []

        def run(share):
            for _ in range(share):
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                        c.settimeout(10)
                        c.sendall(request)
                        reply = b""
                        while chunk := c.recv(4096):
                            reply += chunk
                    if not reply.startswith(b"HTTP/1.1 200"):
                        failed.append(reply[:60])
                except OSError as e:
                    failed.append(e)

        threads = self.settings.ca_threads
        workers = [threading.Thread(target=run, args=(count // threads + (i < count % threads),))
                   for i in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=120)
        return len(failed) + sum(w.is_alive() for w in workers)

    def connection_cpu(self, relay, port):
        """The relay's CPU milliseconds per connection over a fixed count of
        connections, after a few that warm it up."""
        count = self.settings.ca_connections
        if self.requests(port, self.settings.ca_threads):
            raise RuntimeError("the warm-up connections failed")
        before = relay.cpu_seconds()
        failed = self.requests(port, count)
        cpu = relay.cpu_seconds() - before
        if failed > 0.01 * count:
            raise RuntimeError(f"{failed} of {count} connections failed")
        return cpu * 1e3 / count

    def ping(self, connect, listen):
        doc = self.loadgen_json(["ping", "--connect", str(connect), "--listen", str(listen),
                                 "--count", str(self.settings.ping_count)], 90)
        return doc["median_us"], doc["p99_us"]

    def idle(self, relay, port, count, tls):
        """Per-connection RSS and thread counts of a fresh relay holding count
        idle connections, each of which carried one byte each way."""
        head = relay.main_process()
        sink = self.processes.start("loadgen-sink", [self.loadgen, "sink", "--listen",
                                                     str(self.sink["idle"])],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        gen = None
        try:
            if not read_line(sink.stdout, 10).startswith("LISTENING"):
                raise RuntimeError("idle: the sink did not start")
            time.sleep(self.settings.settle_seconds / 2)
            before = sample(head, pss=True)
            argv = [self.loadgen, "idle", "--connect", str(port), "--count", str(count),
                    "--threads", "8", "--seconds", str(self.settings.idle_open_seconds),
                    "--timeout", str(self.settings.idle_io_timeout)]
            argv += ["--client-tls"] if tls else []
            gen = self.processes.start("loadgen-idle", argv, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE)
            ready = read_line(gen.stdout, self.settings.idle_open_seconds + 30)
            if not ready.startswith("READY"):
                raise RuntimeError(f"idle: no READY line: {ready!r}")
            fields = dict(w.split("=") for w in ready.split()[1:])
            if int(fields["opened"]) != count or int(fields["errors"]):
                raise RuntimeError(f"idle: {fields['opened']} of {count} connections opened "
                                   f"and echoed within {fields['seconds']} s")
            time.sleep(self.settings.settle_seconds)
            held = sample(head, pss=True)
            gen.stdin.write(b"close\n")
            gen.stdin.flush()
            read_line(gen.stdout, 60)
            gen.wait(timeout=60)
            sink.stdin.write(b"report\n")
            sink.stdin.flush()
            closed = read_line(sink.stdout, 60)
            sink.wait(timeout=60)
            if sink.returncode != 0:
                raise RuntimeError(f"idle: connections left open after close: {closed.strip()}")
            time.sleep(self.settings.after_close_seconds)
            after = sample(head)
        finally:
            if gen:
                self.processes.stop(gen)
            self.processes.stop(sink)
        return {"per_conn": (held[0] - before[0]) / count, "before": before, "held": held,
                "after": after, "setup": float(fields["seconds"])}


    def out_of_time(self):
        return time.monotonic() > self.settings.deadline

    def selected(self, key):
        """Whether `key` (a figure or a measurement) is among the --only ones."""
        return not self.only or key in self.only or measured_key(key) in self.only

    def record(self, key, peer, fn):
        start = time.monotonic()
        try:
            value = fn()
        except (RuntimeError, subprocess.TimeoutExpired, OSError, ValueError) as e:
            self.note(f"{peer} {key}: {e}")
            return
        self.results.setdefault(key, {}).setdefault(peer, []).append(value)
        if self.args.verbose:
            shown = value.get("per_conn") if isinstance(value, dict) else value
            print(f"bench: {key} {peer}: {shown} ({time.monotonic() - start:.1f} s)",
                  file=sys.stderr)

    def main_tunnels(self):
        """Ports of the throughput, churn and latency tunnels of one relay."""
        n = self.settings.streams
        ports = self.take_ports(n + 5)
        t = {"plain": ports[:n], "term": ports[n], "orig": ports[n + 1], "churn": ports[n + 2],
             "churntls": ports[n + 3], "ping": ports[n + 4]}
        tunnels = [("plain", p, b) for p, b in zip(t["plain"], self.iperf_ports)]
        tunnels += [("term", t["term"], self.sink["term"]), ("orig", t["orig"], self.sink["orig"]),
                    ("plain", t["churn"], self.http_port), ("term", t["churntls"], self.http_port),
                    ("plain", t["ping"], self.sink["ping"])]
        return t, tunnels

    def start_relay(self, peer, tunnels, capacity=4096):
        relay = RELAYS[peer](self, peer, capacity)
        tunnels = [t for t in tunnels if handles(peer, t[0])]
        if not relay.start(tunnels) or not relay.alive():
            relay.stop()
            raise RuntimeError(f"{peer} did not start; see {self.tmp}")
        return relay

    def measure(self, key, peer, t):
        s = self.settings
        direct = peer == "direct"
        if key == "plain1":
            return self.bulk_plain(self.iperf_ports[:1] if direct else t["plain"][:1])
        if key == "plain8":
            return self.bulk_plain(self.iperf_ports if direct else t["plain"])
        if key in ("term1", "term8", "orig1"):
            kind = "direct" if direct else key[:4]
            port = self.sink["direct"] if direct else t[kind]
            return self.bulk_tls(peer, kind, port, s.streams if key == "term8" else 1)
        if key == "churn":
            return self.churn(f"http://127.0.0.1:{self.http_port if direct else t['churn']}/")
        if key == "churntls":
            return self.handshakes(self.https_port if direct else t["churntls"])
        if key == "churnres":
            return self.churn(f"https://127.0.0.1:{self.https_port if direct else t['churntls']}/")
        if key == "lat":
            port = self.sink["ping"]
            return self.ping(port if direct else t["ping"], port)
        raise KeyError(key)

    def measure_cpu(self, key, peer, relay, ports):
        """measure(), also noting the CPU time that the relay spent meanwhile."""
        before = relay.cpu_seconds() if relay else 0.0
        start = time.monotonic()
        value = self.measure(key, peer, ports)
        if relay:
            self.cpu.setdefault(key, {}).setdefault(peer, []).append(
                (relay.cpu_seconds() - before, time.monotonic() - start, value))
        return value

    def run_main(self):
        relays, ports = {}, {}
        keys = [k for k in MAIN_KEYS if self.selected(k)]
        if not keys:
            return
        try:
            peers = self.peers
            for peer in peers[1:]:
                ports[peer], tunnels = self.main_tunnels()
                relays[peer] = self.start_relay(peer, tunnels)
            fig_kinds = {"plain1": "plain", "plain8": "plain", "churn": "plain", "lat": "plain",
                         "term1": "term", "term8": "term", "churntls": "term",
                         "churnres": "term", "orig1": "orig"}
            for rep in range(self.settings.runs):
                # Rotate the order so that no peer always runs first or last.
                order = peers[rep % len(peers):] + peers[:rep % len(peers)]
                for key in keys:
                    for peer in order:
                        if self.out_of_time():
                            self.note("time bound reached; fewer runs than planned")
                            return
                        if peer != "direct" and not handles(peer, fig_kinds[key]):
                            continue
                        if peer != "direct" and not relays[peer].alive():
                            self.note(f"{peer} exited during the run")
                            continue
                        self.record(key, peer, lambda: self.measure_cpu(key, peer, relays.get(peer),
                                                                        ports.get(peer)))
                print(f"bench: run {rep + 1}/{self.settings.runs} done", file=sys.stderr)
        finally:
            for relay in relays.values():
                relay.stop()

    def run_memory(self):
        s = self.settings
        for rep in range(s.memory_runs):
            for key, kind, count in (("idle", "plain", s.idle_plain),
                                     ("idletls", "term", s.idle_tls)):
                if not self.selected(key):
                    continue
                for peer in self.peers[1:]:
                    if not handles(peer, kind):
                        continue
                    if self.out_of_time():
                        self.note("time bound reached; fewer memory runs than planned")
                        return
                    port = self.take_ports(1)[0]
                    try:
                        relay = self.start_relay(peer, [(kind, port, self.sink["idle"])],
                                                 count + 50)
                    except RuntimeError as e:
                        self.note(str(e))
                        continue
                    try:
                        self.record(key, peer, lambda: self.idle(relay, port, count,
                                                                 kind == "term"))
                    finally:
                        relay.stop()

    def run_cabundle(self):
        """Relay CPU per originated TLS connection whose backend is verified
        against the system bundle with the test CA, kelvane and stunnel4 each
        with one such tunnel, the order rotated between runs."""
        if not self.selected("origca"):
            return
        if not os.path.exists(SYSTEM_BUNDLE):
            self.note(f"origca: no {SYSTEM_BUNDLE}; not measured")
            return
        relays, ports = {}, {}
        peers = [p for p in CA_PEERS if p in self.peers]
        try:
            for peer in peers:
                ports[peer] = self.take_ports(1)[0]
                try:
                    relays[peer] = self.start_relay(
                        peer, [("origca", ports[peer], self.https_ca_port)])
                except RuntimeError as e:
                    self.note(str(e))
            for rep in range(self.settings.runs):
                order = peers[rep % len(peers):] + peers[:rep % len(peers)]
                for peer in order:
                    if self.out_of_time():
                        self.note("time bound reached; fewer CA-bundle runs than planned")
                        return
                    if peer not in relays:
                        continue
                    if not relays[peer].alive():
                        self.note(f"{peer} exited during the run")
                        continue
                    self.record("origca", peer,
                                lambda: self.connection_cpu(relays[peer], ports[peer]))
        finally:
            for relay in relays.values():
                relay.stop()

    def run_percore(self):
        """Full handshakes per core (bench/percore.py), as a section of their own."""
        if not self.selected("percore"):
            return
        import percore  # noqa: E402 (it builds on this module)
        s = self.settings
        measured = percore.PerCore(self, s.runs, 1 if s.quick else 3, s.wrk_connections)
        try:
            measured.run()
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
            self.note(f"percore: {e}")
        self.notes += [f"percore: {n}" for n in measured.notes]
        self.percore = measured.table()

    def run_profile(self):
        """perf record and perf stat on kelvane during one run of the bulk and
        churn loads; figures from these runs are not used."""
        outdir = os.path.abspath(self.args.profile)
        os.makedirs(outdir, exist_ok=True)
        t, tunnels = self.main_tunnels()
        relay = self.start_relay("kelvane", tunnels)
        self.profile = []
        try:
            for key in ("plain1", "plain8", "term1", "term8", "orig1", "churn", "churntls",
                        "churnres", "lat"):
                pid = str(relay.main_process().pid)
                data = os.path.join(outdir, f"{key}.data")
                stat_out = os.path.join(outdir, f"{key}.stat")
                # DWARF call chains: the system's libcrypto has no frame pointers,
                # so frame-pointer chains would stop at its first function.
                rec = self.processes.start("perf-record", [
                    "perf", "record", "--call-graph", "dwarf,16384", "-e", "cpu-clock",
                    "-F", "250", "-p", pid, "-o", data])
                stat = self.processes.start("perf-stat", [
                    "perf", "stat", "-e", "task-clock,context-switches,cpu-migrations,"
                    "page-faults", "-p", pid, "-o", stat_out])
                time.sleep(0.3)
                start = time.monotonic()
                value = None
                try:
                    value = self.measure(key, "kelvane", t)
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    self.note(f"profile {key}: {e}")
                elapsed = time.monotonic() - start
                self.processes.stop(stat, sig=signal.SIGINT, grace=20)
                self.processes.stop(rec, sig=signal.SIGINT, grace=60)
                self.profile.append((key, value, elapsed, self.summarise_perf(data, stat_out)))
        finally:
            relay.stop()

    def summarise_perf(self, data, stat_out):
        def report(*extra):
            r = run_tool(["perf", "report", "-i", data, "--stdio", *extra], 300)
            return [line.rstrip() for line in r.stdout.splitlines()
                    if line.strip() and not line.startswith("#")]
        out = {"by_object": report("--no-children", "--sort", "dso", "-g", "none",
                                   "--percent-limit", "1")[:8],
               "by_symbol": report("--no-children", "--sort", "dso,sym", "-g", "none",
                                   "--percent-limit", "1.5")[:15]}
        # Inclusive time under each system call: where the kernel time is spent.
        calls = report("--children", "--sort", "sym", "-g", "none", "--percent-limit", "1")
        out["by_syscall"] = [line for line in calls
                             if "__x64_sys_" in line or "ksys_" in line][:10]
        # Inclusive time of the named library and program functions (the
        # event loop's own frames and unnamed addresses left out).
        noise = ("[k]", "0x0000", "asio::", "std::", "__invoke", "_M_", "operator()",
                 "start_thread", "clone3", "runForEver", "__libc_start")
        out["by_function"] = [line for line in calls
                              if not any(n in line for n in noise)
                              and not line.endswith(("] main", "] _start"))][:14]
        try:
            with open(stat_out) as f:
                out["stat"] = [line.rstrip() for line in f if line.strip()
                               and not line.startswith("#")]
        except OSError:
            out["stat"] = []
        return out


    def machine(self):
        def first_line(argv, having=""):
            try:
                r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
                text = (r.stdout + r.stderr).strip().splitlines()
                return next((l for l in text if l.strip() and having in l and "inetd" not in l),
                            "?").strip()
            except (OSError, subprocess.TimeoutExpired):
                return "?"
        cpu = "?"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip() or "?"
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True).stdout.strip()
        kel = first_line([self.kelvane, "--version", "--mono"])
        base = []
        if self.baseline:
            base = [(BASELINE, f"{first_line([self.baseline, '--version', '--mono'])} "
                               f"({self.baseline})")]
        return [
            ("nproc", str(self.settings.threads)), ("CPU", cpu), ("memory", f"{mem:.1f} GiB"),
            ("kernel", f"{platform.system()} {platform.release()}"),
            ("kelvane", f"{kel} (commit {rev}{', src/ modified' if dirty else ''})"), *base,
            ("haproxy", first_line(["haproxy", "-v"])), ("nginx", first_line(["nginx", "-v"])),
            ("stunnel4", first_line(["stunnel4", "-version"])),
            ("socat", first_line(["socat", "-V"], "version")),
            ("hitch", first_line(["hitch", "--version"])),
            ("iperf3", first_line(["iperf3", "-v"])), ("wrk", first_line(["wrk", "-v"])),
            ("openssl", first_line(["openssl", "version"])),
            ("load average at start / end", f"{self.load_at_start} / {load_average()}"),
        ]

    def values(self, fig):
        """Median per peer; latency as the added time over direct."""
        if fig.key in ("lat50", "lat99"):
            idx = 0 if fig.key == "lat50" else 1
            raw = {p: statistics.median(v[idx] for v in vals)
                   for p, vals in self.results.get("lat", {}).items()}
            if "direct" not in raw:
                return {}, raw
            return {p: v - raw["direct"] for p, v in raw.items()}, raw
        if fig.key in ("idle", "idletls"):
            raw = {p: statistics.median(v["per_conn"] for v in vals)
                   for p, vals in self.results.get(fig.key, {}).items()}
            return raw, raw
        raw = {p: statistics.median(vals) for p, vals in self.results.get(fig.key, {}).items()}
        return raw, raw

    def table(self):
        figs = figures(self.settings)
        peers = self.peers
        head = ["figure", "unit"] + peers + ["best peer", "kelvane ÷ best"]
        if self.baseline:
            head.append(f"kelvane ÷ {BASELINE}")
        if self.guarded:
            head.append(f"{GUARDED} ÷ kelvane")
        rows = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for fig in figs:
            if not self.selected(fig.key):
                continue
            vals, raw = self.values(fig)
            rivals = {p: vals[p] for p in RIVALS if p in vals}
            best = (max if fig.higher else min)(rivals, key=rivals.get) if rivals else None
            cells = []
            for peer in peers:
                if not fig.supported(peer):
                    cells.append("n/a")
                    continue
                if peer == "direct" and fig.key in NO_DIRECT:
                    cells.append("—")
                    continue
                if peer not in vals:
                    cells.append("failed")
                    continue
                v = vals[peer]
                text = f"{v:.{fig.digits}f}"
                if peer == "direct":
                    if fig.key in ("lat50", "lat99"):
                        text = f"{raw['direct']:.{fig.digits}f} RTT"
                    cells.append(text)
                    continue
                ratios = []
                if "direct" in raw and fig.key not in ("idle", "idletls"):
                    d = raw["direct"]
                    ratios.append(f"{raw[peer] / d:.2f}" if d else "—")
                else:
                    ratios.append("—")
                ratios.append(f"{v / vals[best]:.2f}" if best and vals[best] > 0 else "—")
                text += f" ({' / '.join(ratios)})"
                if peer == best:
                    text = f"**{text}**"
                cells.append(text)
            kb = "—"
            if best and "kelvane" in vals and vals[best] > 0:
                kb = f"{vals['kelvane'] / vals[best]:.2f}"
            last = [best or "—", kb]
            if self.baseline:
                base = vals.get(BASELINE)
                last.append(f"{vals['kelvane'] / base:.2f}" if base and "kelvane" in vals
                            else "—")
            if self.guarded:
                kel, guarded = vals.get("kelvane"), vals.get(GUARDED)
                last.append(f"{guarded / kel:.2f}" if kel and guarded is not None else "—")
            rows.append("| " + " | ".join([fig.title, fig.unit, *cells, *last]) + " |")
        if self.selected("idle") or self.selected("idletls"):
            rows.append("| threads: idle → with idle plain / TLS connections | count | — | " +
                        " | ".join(self.thread_cell(p) for p in peers[1:]) + " |" +
                        " — |" * (len(head) - len(peers) - 2))
        return "\n".join(rows)

    def thread_cell(self, peer):
        parts = []
        for key in ("idle", "idletls"):
            runs = self.results.get(key, {}).get(peer)
            if runs:
                r = runs[-1]
                procs = f" in {r['held'][2]} proc" if r["held"][2] > 1 else ""
                parts.append(f"{r['before'][1]}→{r['held'][1]}{procs}")
        return " / ".join(parts) if parts else "n/a"

    def memory_details(self):
        rows = ["| peer | connections | RSS before | RSS with connections | RSS after close | "
                "PSS per connection | processes | set-up time |",
                "|---|---|---|---|---|---|---|---|"]
        for key, label in (("idle", "plain"), ("idletls", "TLS")):
            for peer in self.peers[1:]:
                runs = self.results.get(key, {}).get(peer)
                if not runs:
                    continue
                r = sorted(runs, key=lambda x: x["per_conn"])[len(runs) // 2]
                count = self.settings.idle_plain if key == "idle" else self.settings.idle_tls
                rows.append(f"| {peer} | {count} {label} | {r['before'][0]} KiB | "
                            f"{r['held'][0]} KiB | {r['after'][0]} KiB | "
                            f"{(r['held'][3] - r['before'][3]) / count:.2f} KiB | {r['held'][2]} | "
                            f"{r['setup']:.2f} s |")
        return "\n".join(rows)

    def cpu_table(self):
        """Relay CPU per unit of work: per GB moved, per connection, per round trip."""
        s = self.settings
        units = {"plain1": ("ms per GB", "bulk"), "plain8": ("ms per GB", "bulk"),
                 "term1": ("ms per GB", "bulk"), "term8": ("ms per GB", "bulk"),
                 "orig1": ("ms per GB", "bulk"), "churn": ("µs per conn", "conn"),
                 "churntls": ("µs per conn", "conn"), "churnres": ("µs per conn", "conn"),
                 "lat": ("µs per round trip", "rtt")}
        rows = ["| figure | unit | " + " | ".join(self.peers[1:]) + " |",
                "|" + "---|" * (len(self.peers) + 1)]
        for key, (unit, kind) in units.items():
            if not self.selected(key):
                continue
            cells = []
            for peer in self.peers[1:]:
                costs = []
                for cpu, wall, value in self.cpu.get(key, {}).get(peer, []):
                    if kind == "bulk":
                        secs = s.iperf_seconds if key.startswith("plain") else s.bulk_seconds
                        work = value * secs / 8
                        costs.append(cpu * 1e3 / work if work else 0)
                    elif kind == "conn":
                        work = value * s.churn_seconds
                        costs.append(cpu * 1e6 / work if work else 0)
                    else:
                        costs.append(cpu * 1e6 / (s.ping_count * 1.1))
                cells.append(f"{statistics.median(costs):.0f}" if costs else "")
            rows.append(f"| {key} | {unit} | " + " | ".join(cells) + " |")
        return "\n".join(rows)

    def spread(self):
        rows = ["| figure | " + " | ".join(self.peers) + " |",
                "|" + "---|" * (len(self.peers) + 1)]
        for key in ("plain1", "plain8", "term1", "term8", "orig1", "churn", "churntls",
                    "churnres", "origca"):
            if not self.selected(key):
                continue
            cells = []
            for peer in self.peers:
                vals = self.results.get(key, {}).get(peer)
                digits = 0 if key.startswith("churn") else 2
                cells.append(f"{min(vals):.{digits}f}–{max(vals):.{digits}f}" if vals else "")
            rows.append(f"| {key} | " + " | ".join(cells) + " |")
        lat = self.results.get("lat", {})
        rows.append("| ping RTT median / p99 µs | " + " | ".join(
            ", ".join(f"{m:.0f}/{p:.0f}" for m, p in lat.get(peer, []))
            for peer in self.peers) + " |")
        return "\n".join(rows)

    def report(self, command, elapsed):
        s = self.settings
        md = [f"# Relay benchmark{' (quick run)' if s.quick else ''}", "",
              f"Made by `{command}` on {datetime.date.today().isoformat()} in {elapsed:.0f} s. "
              "Loopback only; every relay has one tunnel per figure to the same backend.", "",
              "## Machine", "", "| | |", "|---|---|"]
        md += [f"| {k} | {v} |" for k, v in self.machine()]
        md += ["", "## Results", "",
               f"Each figure is the median of {s.runs} runs ({s.memory_runs} for memory); "
               "in brackets the ratio to direct, then to the best of haproxy, nginx, stunnel4, "
               "socat and hitch (bold: that best peer). For throughput and churn higher is better; "
               "for latency and memory lower is better, so a ratio to the best peer below 1 beats "
               "it." + (f" {BASELINE} is the build `{self.baseline}`, run as kelvane is; the last "
                        "column is kelvane's ratio to it." if self.baseline else "") +
               (f" {GUARDED} is the same kelvane with handshake, idle and keep-alive time-outs, "
                "a connection limit and the metrics endpoint on (no log lines)." if self.guarded
                else ""),
               "", self.table(), "",
               "## How each figure is made", "",
               f"- Relays: kelvane with {s.threads} threads (one per core); haproxy nbthread "
               f"{s.threads}, `option splice-request` and `option splice-response`; nginx stream "
               f"with worker_processes {s.threads}; stunnel4 and socat as they come (socat with "
               "`fork` and a listen backlog of 4096, stunnel4 with per-connection logging off); "
               f"hitch with {s.threads} workers and a listen backlog of 4096, TLS→TCP tunnels "
               "only, one process per tunnel (it has one backend), no PROXY header. "
               "TLS: one RSA-2048 self-signed certificate; relays that originate TLS do not verify "
               f"the backend. Negotiated with the TLS client: "
               f"{', '.join(f'{p} {c}' for p, c in self.details.get('ciphers', {}).items()) or '?'}.",
               f"- Plain bulk: iperf3 for {s.iperf_seconds} s (receiver's rate); {s.streams} tunnels "
               f"at once means {s.streams} iperf3 pairs through {s.streams} tunnels of the same "
               "relay, summed (iperf3 is single-threaded).",
               f"- TLS bulk: `bench/loadgen.c` sends 128 KiB writes for {s.bulk_seconds} s and counts "
               "what arrives at its own backend (sent = received is checked). Terminating: TLS "
               "client → relay → TCP backend; originating: TCP client → relay → TLS backend; "
               "direct: TLS client → TLS backend, the same cipher work with no relay.",
               f"- Churn: wrk -t{s.wrk_threads} -c{s.wrk_connections} -d{s.churn_seconds}s with "
               "`Connection: close`, one GET and a 3-byte body per connection, against an nginx "
               f"HTTP backend with {s.backend_workers} workers. TLS churn goes through a "
               "TLS-terminating tunnel; direct TLS is the backend's own TLS port. Full handshakes: "
               f"`bench/loadgen.c handshake` with {s.wrk_connections} threads, each making a fresh "
               "TLS session per connection (no session offered, so none resumed; checked), one "
               "GET and its reply. Resumed: wrk as for plain churn, which offers the session of "
               "its previous connection. nginx is given `ssl_protocols TLSv1.2 TLSv1.3`, so that "
               "every relay negotiates TLS 1.3 (nginx 1.22 offers only TLS 1.2 by default, whose "
               "resumption skips the key exchange that TLS 1.3 resumption still makes). Runs with "
               "more than 1 % errors fail.",
               f"- Latency: {s.ping_count} 1-byte round trips on one connection (TCP_NODELAY at "
               "both ends), median and 99th percentile; the table shows the added time over "
               "direct, whose own round trip is in the direct column.",
               f"- CPU per originated TLS connection with the system CA bundle: a TCP → TLS "
               f"tunnel whose backend (the nginx backend's TLS port, with a certificate of a "
               f"throwaway CA) is verified against `{SYSTEM_BUNDLE}` and that CA (kelvane: both "
               "files in `ca`; stunnel4: one `CAfile` of both, `verifyChain = yes`, `checkIP = "
               f"127.0.0.1`), both with a full handshake and {CA_GROUP} every time (kelvane "
               f"`\"custom\": \"curvepreferences: {CA_GROUP.lower()}\"`; stunnel4 `curves = "
               f"{CA_GROUP}`, `sessionResume = no`); {s.ca_connections} connections by {s.ca_threads} threads, each one "
               "GET and its reply, after a few that warm the relay up; the relay's user+system "
               "time over them divided by their number.",
               f"- Memory: a fresh relay, RSS summed over its processes before and with "
               f"{s.idle_plain} plain or {s.idle_tls} TLS idle connections, each of which has "
               "carried one byte each way; divided by the number of connections. Threads summed "
               "over processes.", ""]
        if self.notes:
            md += ["## Failures and notes", ""] + [f"- {n}" for n in self.notes] + [""]
        if getattr(self, "percore", None):
            md += ["## Full TLS 1.3 handshakes per core", "", self.percore, ""]
        md += ["## Memory details", "", self.memory_details(), "",
               "## Relay CPU per unit of work (median; user+system time from /proc, "
               "10 ms ticks)", "", self.cpu_table(), "",
               "## Spread of the runs (min–max)", "", self.spread(), ""]
        if getattr(self, "profile", None):
            md += ["## kelvane profile", "",
                   "`perf record --call-graph dwarf -e cpu-clock -F 250 -p PID` and "
                   "`perf stat -p PID` on kelvane "
                   "during one extra run of each load (the software clock, which works where a "
                   "virtual machine exposes no hardware counters).", ""]
            # What the profiles have shown so far and what was changed for it,
            # kept by hand beside the harness.
            notes = os.path.join(HERE, "profile-notes.md")
            if os.path.exists(notes):
                with open(notes) as f:
                    md += [f.read().rstrip(), ""]
            for key, value, elapsed, summary in self.profile:
                # Latency is a (median, p99) pair; the others one figure.
                figures = value if isinstance(value, tuple) else (value,)
                shown = (" / ".join(f"{v:.4g}" for v in figures)
                         if all(isinstance(v, float) for v in figures) else "?")
                md += [f"### {key} ({shown} during the profiled run, {elapsed:.1f} s)", "",
                       "```"] + summary["stat"] + ["", "by object (self):"] + \
                    summary["by_object"] + ["", "by system call (inclusive; children):"] + \
                    summary["by_syscall"] + ["", "by function (inclusive; children):"] + \
                    summary["by_function"] + ["", "by symbol (self):"] + \
                    summary["by_symbol"] + ["```", ""]
        return "\n".join(md)


def load_average():
    """Other work on the machine skews every figure; the report says how much there was."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def read_line(stream, timeout):
    """One line from a child's stdout within timeout seconds."""
    import selectors
    sel = selectors.DefaultSelector()
    sel.register(stream, selectors.EVENT_READ)
    buf = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not sel.select(timeout=max(0.0, end - time.monotonic())):
            break
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            break
        buf += chunk
        if chunk == b"\n":
            break
    sel.close()
    return buf.decode(errors="replace")



def prepared_bench(args):
    """A Bench whose processes end with this one, even on a signal, with its
    packages installed (unless --no-install), its file limit raised and its
    files ready."""
    bench = Bench(args)
    atexit.register(bench.processes.stop_all)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(130))
    if not args.no_install:
        bench.install()
    bench.raise_file_limit()
    bench.prepare()
    return bench

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kelvane", default=os.path.join(ROOT, "build", "kelvane"))
    ap.add_argument("--baseline", metavar="PATH",
                    help=f"a second kelvane binary, measured as kelvane is in a column {BASELINE}")
    ap.add_argument("--guarded", action="store_true",
                    help="also measure kelvane with its guards and metrics on, "
                    f"in a column {GUARDED}")
    ap.add_argument("--quick", action="store_true", help="a run of about a minute and a half")
    ap.add_argument("--profile", metavar="DIR",
                    help="also record perf profiles of kelvane under load into DIR")
    ap.add_argument("--output", help="where to write the Markdown "
                    "(default bench/RESULTS.md, or bench/RESULTS-quick.md with --quick)")
    ap.add_argument("-v", "--verbose", action="store_true", help="print each measurement")
    ap.add_argument("--no-install", action="store_true", help="do not install missing packages")
    ap.add_argument("--only", metavar="KEY[,KEY...]", type=lambda t: [k for k in t.split(",") if k],
                    default=[], help="measure only these figures (keys: " +
                    ", ".join(f.key for f in figures(Settings(True))) + ", percore); prints the table "
                    "and writes a file only with --output")
    args = ap.parse_args()
    unknown = set(args.only) - {f.key for f in figures(Settings(True))} - {"lat", "percore"}
    if unknown:
        ap.error(f"--only: no figure {', '.join(sorted(unknown))}")
    output = args.output or os.path.join(HERE, "RESULTS-quick.md" if args.quick else "RESULTS.md")
    if not os.access(args.kelvane, os.X_OK):
        sys.exit(f"bench: no kelvane binary at {args.kelvane}; run `make build` first")
    if args.baseline and not os.access(args.baseline, os.X_OK):
        sys.exit(f"bench: no kelvane binary at {args.baseline} for --baseline")

    started = time.monotonic()
    bench = prepared_bench(args)
    try:
        bench.run_main()
        bench.run_cabundle()
        bench.run_memory()
        bench.run_percore()
        if args.profile:
            bench.run_profile()
    finally:
        bench.processes.stop_all()
    command = "make bench" + (" QUICK=1" if args.quick else "") + (
        f" PROFILE={args.profile}" if args.profile else "")
    if args.only or args.baseline or args.guarded:
        command = ("python3 bench/run.py" + (" --quick" if args.quick else "") +
                   (f" --baseline {args.baseline}" if args.baseline else "") +
                   (" --guarded" if args.guarded else "") +
                   (f" --only {','.join(args.only)}" if args.only else ""))
    text = bench.report(os.environ.get("BENCH_COMMAND", command), time.monotonic() - started)
    # A run of some figures does not replace the results of a whole one.
    if not args.only or args.output:
        with open(output, "w") as f:
            f.write(text)
    print(bench.table())
    if getattr(bench, "percore", None):
        print("\n" + bench.percore)
    if not args.only or args.output:
        print(f"\nbench: wrote {os.path.relpath(output)} in {time.monotonic() - started:.0f} s")
    else:
        print(f"\nbench: {time.monotonic() - started:.0f} s")
    if bench.notes:
        print(f"bench: logs and configurations kept in {bench.tmp}", file=sys.stderr)
    else:
        shutil.rmtree(bench.tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
