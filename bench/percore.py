#!/usr/bin/env python3
"""Full TLS 1.3 handshakes per core: kelvane beside haproxy and nginx, each
pinned to the same two processors, with the load generator and the backend
pinned to others, for an RSA-2048 and an ECDSA P-256 certificate; next to
`openssl speed`'s cost of the signature and the key exchange on one of those
processors, the floor of a full handshake's server side.

Uses run.py's relays and process list: every process started is ended by its
pid, every wait is bounded. See bench/README.md."""

import argparse
import copy
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402

# The relays of these figures, in the order of their columns.
PEERS = ["kelvane", run.BASELINE, "haproxy", "nginx"]
RIVALS = ["haproxy", "nginx"]
# The key exchange every client offers, whatever the system's OpenSSL
# configuration puts first, so that every relay does the same work.
GROUP = "X25519"
CERTS = {"rsa": "RSA-2048", "ecdsa": "ECDSA P-256"}
# `openssl speed` algorithms for each certificate's signature, and the exchange.
SPEED = {"rsa": "rsa2048", "ecdsa": "ecdsap256", "kx": "ecdhx25519"}


def split_cpus(cpus, relay_cpus):
    """The processors of the relay, the backend and the load generator: the
    relay's two given (default the last two), the backend's the two before
    them, the load generator's all the rest."""
    cpus = sorted(cpus)
    relay = relay_cpus or cpus[-2:]
    rest = [c for c in cpus if c not in relay]
    if len(relay) != 2 or len(rest) < 3:
        raise SystemExit(f"percore: needs two relay processors and three others of {cpus}")
    return relay, rest[-2:], rest[:-2]


class PinnedContext:
    """The harness as a relay sees it, with a certificate of its own and as
    many threads or workers as the relay has processors."""

    OWN = {"_bench", "cert", "key", "combined", "settings"}

    def __init__(self, bench, cert, key, threads):
        object.__setattr__(self, "_bench", bench)
        object.__setattr__(self, "cert", cert)
        object.__setattr__(self, "key", key)
        combined = cert[:-len(".pem")] + "-combined.pem"
        with open(combined, "w") as out:
            for path in (cert, key):
                with open(path) as f:
                    out.write(f.read())
        object.__setattr__(self, "combined", combined)
        settings = copy.copy(bench.settings)
        settings.threads = threads
        object.__setattr__(self, "settings", settings)

    def __getattr__(self, name):
        return getattr(self._bench, name)

    def __setattr__(self, name, value):
        # Counters such as config_count stay the harness's own.
        setattr(self._bench, name, value)


def make_certificate(bench, kind):
    """A throwaway self-signed certificate of `kind` for 127.0.0.1 and localhost."""
    cert = os.path.join(bench.tmp, f"percore-{kind}.pem")
    key = os.path.join(bench.tmp, f"percore-{kind}.key")
    algorithm = (["-newkey", "rsa:2048"] if kind == "rsa" else
                 ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"])
    subprocess.run(["openssl", "req", "-x509", *algorithm, "-nodes", "-days", "2",
                    "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def pin_tree(pid, cpus):
    """Pins a process the harness started, and every process below it."""
    for each in [pid] + [p for p, _ in run.descendants(pid)]:
        try:
            os.sched_setaffinity(each, cpus)
        except OSError:
            pass


def openssl_speed(cpu, seconds):
    """Microseconds per signature (RSA-2048, ECDSA P-256) and per X25519
    derivation, from `openssl speed` on processor `cpu`."""
    r = run.run_tool(["taskset", "-c", str(cpu), "openssl", "speed", "-seconds", str(seconds),
                      SPEED["rsa"], SPEED["ecdsa"], SPEED["kx"]], 30 * seconds + 60)
    cost = {}
    for line in r.stdout.splitlines():
        words = line.split()
        if line.startswith("rsa 2048 bits"):
            cost["rsa"] = 1e6 / float(words[5])  # sign/s
        elif re.match(r"\s*256 bits ecdsa \(nistp256\)", line):
            cost["ecdsa"] = 1e6 / float(words[6])
        elif re.match(r"\s*253 bits ecdh \(X25519\)", line):
            cost["kx"] = 1e6 / float(words[5])  # op/s
    if set(cost) != {"rsa", "ecdsa", "kx"}:
        raise RuntimeError(f"openssl speed: {r.stdout.strip()[-300:]} {r.stderr.strip()[-200:]}")
    return cost


class PerCore:
    def __init__(self, bench, rounds, seconds, threads, relay_cpus=None):
        self.bench, self.rounds, self.seconds, self.threads = bench, rounds, seconds, threads
        self.relay_cpus, self.backend_cpus, self.load_cpus = split_cpus(
            os.sched_getaffinity(0), relay_cpus)
        self.peers = [p for p in PEERS if p in bench.peers]
        self.results = {}  # (cert, peer) -> [(rate, cpu µs per handshake)]
        self.speed = []
        self.notes = []
        self.load = []

    def handshakes(self, relay, port):
        """One run: (full handshakes per second, relay CPU µs per handshake)."""
        before = relay.cpu_seconds()
        argv = [self.bench.loadgen, "handshake", "--connect", str(port), "--threads",
                str(self.threads), "--seconds", str(self.seconds), "--groups", GROUP, "--tls13"]
        doc = self.loadgen(argv)
        cpu = relay.cpu_seconds() - before
        if doc["protocol"] != "TLSv1.3" or doc["group"].lower() != GROUP.lower():
            raise RuntimeError(f"negotiated {doc['protocol']} with {doc['group']}")
        return doc["connections"] / doc["seconds"], cpu * 1e6 / doc["connections"]

    def loadgen(self, argv):
        r = run.run_tool(["taskset", "-c", ",".join(map(str, self.load_cpus)), *argv],
                         self.seconds + 60)
        try:
            doc = run.json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise RuntimeError(f"loadgen: {r.stderr.strip()[-300:]}")
        if not doc.get("ok"):
            raise RuntimeError(f"loadgen not ok: {r.stdout.strip()} {r.stderr.strip()[-200:]}")
        return doc

    def run(self):
        b = self.bench
        pin_tree(b.backend_pid(), self.backend_cpus)
        relays = {}
        self.load.append(run.load_average())
        try:
            for kind in CERTS:
                cert, key = make_certificate(b, kind)
                ctx = PinnedContext(b, cert, key, len(self.relay_cpus))
                for peer in self.peers:
                    port = b.take_ports(1)[0]
                    relay = run.RELAYS[peer](ctx, peer, 4096, cpus=self.relay_cpus)
                    if not relay.start([("term", port, b.http_port)]) or not relay.alive():
                        relay.stop()
                        self.notes.append(f"{peer} ({CERTS[kind]}) did not start")
                        continue
                    relays[(kind, peer)] = (relay, port)
            self.speed.append(openssl_speed(self.relay_cpus[0], 1 if b.settings.quick else 3))
            keys = list(relays)
            for rep in range(self.rounds):
                order = keys[rep % len(keys):] + keys[:rep % len(keys)]
                for key in order:
                    relay, port = relays[key]
                    if not relay.alive():
                        self.notes.append(f"{key[1]} ({CERTS[key[0]]}) exited during the run")
                        continue
                    try:
                        value = self.handshakes(relay, port)
                    except (RuntimeError, subprocess.TimeoutExpired, OSError, ValueError) as e:
                        self.notes.append(f"{key[1]} ({CERTS[key[0]]}): {e}")
                        continue
                    self.results.setdefault(key, []).append(value)
                    if b.args.verbose:
                        print(f"percore: {key[0]} {key[1]}: {value[0]:.0f}/s, "
                              f"{value[1]:.0f} µs per handshake", file=sys.stderr)
            self.speed.append(openssl_speed(self.relay_cpus[0], 1 if b.settings.quick else 3))
        finally:
            for relay, _ in relays.values():
                relay.stop()
            self.load.append(run.load_average())

    def floor(self, kind):
        """µs of one signature and one X25519 derivation, the lower of the two
        `openssl speed` runs (the key generation beside it is not counted)."""
        return min(s[kind] + s["kx"] for s in self.speed) if self.speed else None

    def table(self):
        rows = ["| certificate | relay | full handshakes/s (spread) | relay CPU µs per handshake "
                "(spread) | CPU ÷ best peer's | CPU ÷ floor |",
                "|---|---|---|---|---|---|"]
        for kind, title in CERTS.items():
            medians = {}
            for peer in self.peers:
                runs = self.results.get((kind, peer))
                if runs:
                    medians[peer] = (statistics.median(r[0] for r in runs),
                                     statistics.median(r[1] for r in runs))
            best = min((medians[p][1] for p in RIVALS if p in medians), default=None)
            floor = self.floor(kind)
            for peer in self.peers:
                runs = self.results.get((kind, peer))
                if not runs:
                    rows.append(f"| {title} | {peer} | — | — | — | — |")
                    continue
                rate, cpu = medians[peer]
                rates, cpus = [r[0] for r in runs], [r[1] for r in runs]
                to_best = f"{cpu / best:.2f}" if best else "—"
                to_floor = f"{cpu / floor:.2f}" if floor else "—"
                rows.append(f"| {title} | {peer} | {rate:.0f} ({min(rates):.0f}–{max(rates):.0f}) "
                            f"| {cpu:.0f} ({min(cpus):.0f}–{max(cpus):.0f}) | {to_best} | "
                            f"{to_floor} |")
            if floor:
                rows.append(f"| {title} | floor: `openssl speed` | — | {floor:.0f} | — | 1.00 |")
        speed = "; ".join(
            f"{CERTS['rsa']} sign {s['rsa']:.0f} µs, {CERTS['ecdsa']} sign {s['ecdsa']:.0f} µs, "
            f"X25519 derive {s['kx']:.0f} µs" for s in self.speed)
        md = [f"Each relay pinned to processors {','.join(map(str, self.relay_cpus))} "
              "(`taskset`; kelvane then runs a loop per processor, haproxy `nbthread 2`, nginx "
              "`worker_processes 2`), the HTTP backend on "
              f"{','.join(map(str, self.backend_cpus))}, `loadgen handshake --threads "
              f"{self.threads} --seconds {self.seconds} --groups {GROUP} --tls13` on "
              f"{','.join(map(str, self.load_cpus))}: a fresh TLS 1.3 session per connection "
              f"(none resumed; checked), key exchange {GROUP} (checked), one GET and its reply. "
              f"Median of {self.rounds} runs, the runs of all relays and both certificates "
              "interleaved; relay CPU is its user+system time from `/proc` over the run divided "
              "by the handshakes. The floor is one signature of the certificate's key and one "
              f"X25519 derivation, from `taskset -c {self.relay_cpus[0]} openssl speed` "
              f"({SPEED['rsa']} {SPEED['ecdsa']} {SPEED['kx']}) before and after the runs, the "
              f"lower of the two: {speed}. Load average before / after: "
              f"{' / '.join(self.load)}.", "", "\n".join(rows)]
        if self.notes:
            md += [""] + [f"- {n}" for n in self.notes]
        return "\n".join(md)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kelvane", default=os.path.join(run.ROOT, "build", "kelvane"))
    ap.add_argument("--baseline", metavar="PATH", help="a second kelvane binary, as kelvane-base")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--threads", type=int, default=64, help="load generator threads")
    ap.add_argument("--relay-cpus", metavar="A,B",
                    type=lambda t: [int(c) for c in t.split(",") if c],
                    help="the two processors of the relays (default: the last two)")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("-v", "--verbose", action="store_true")
    ap.add_argument("--no-install", action="store_true")
    args = ap.parse_args()
    args.only, args.profile, args.guarded = [], None, False
    if not 1 <= args.rounds <= 50 or not 0.5 <= args.seconds <= 60:
        ap.error("--rounds 1-50, --seconds 0.5-60")
    bench = run.prepared_bench(args)
    try:
        percore = PerCore(bench, args.rounds, args.seconds, args.threads, args.relay_cpus)
        percore.run()
    finally:
        bench.processes.stop_all()
    print(percore.table())
    run.shutil.rmtree(bench.tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
