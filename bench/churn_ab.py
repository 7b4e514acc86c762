#!/usr/bin/env python3
"""Connection churn through kelvane builds and nginx in turn, with what each
costs per connection: the relay's CPU time (from /proc), the load generator's
CPU time, and perf counters of the relay's processes (context switches,
migrations, system calls, or the events given with --events; none with an
empty list).

    python3 bench/churn_ab.py [--kind churnres] [--rounds 3] [--events E,...]
        old=/path/to/kelvane new=build/kelvane [nginx] [haproxy]

A build may be given as NAME=BINARY@TUNABLES to run it with that
GLIBC_TUNABLES instead of the packaged service's ("none": unset). The kinds
are the benchmark's: churn (plain), churnres (TLS, wrk resumes its sessions),
churntls (full handshakes through bench/loadgen.c); and ping, the benchmark's
1-byte round trips through a plain tunnel, with the direct round trip measured
before each relay's and the counters per round trip. Each round runs every build
once, in the order given, 3 s each after a warm-up run; alternate builds in
rounds, as here, because this machine's speed drifts from minute to minute.
Loopback only; every process it starts is stopped at the end.
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

DEFAULT_EVENTS = "task-clock,context-switches,cpu-migrations,raw_syscalls:sys_enter"
STAT_SECONDS = 2.5


def environment_with(tunables, unit_environment):
    """The packaged service's environment with GLIBC_TUNABLES replaced."""
    def env():
        e = unit_environment()
        if tunables == "none":
            e.pop("GLIBC_TUNABLES", None)
        else:
            e["GLIBC_TUNABLES"] = tunables
        return e
    return env


def counted(pids, events, seconds, out):
    """perf stat of the processes for `seconds` (None: until the waiter is
    called), started now; returns the waiter."""
    command = ["perf", "stat", "-e", events, "-p", ",".join(map(str, pids)), "-x,", "-o", out]
    p = subprocess.Popen(command + (["--", "sleep", str(seconds)] if seconds else []))
    if not seconds:
        time.sleep(0.5)  # perf has attached

    def wait():
        if not seconds:
            p.send_signal(signal.SIGINT)
        p.wait()
        totals = {}
        with open(out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 3 and fields[0].replace(".", "").isdigit():
                    totals[fields[2]] = float(fields[0])
        return totals
    return wait


def per_unit(totals, units):
    return ", ".join(f"{k} {v / units:.2f}" for k, v in totals.items())


def measure_ping(bench, a, relay, pids, port, sink, stat_file):
    """Round trips through the relay, the direct ones just before."""
    direct = bench.ping(sink, sink)
    wait = counted(pids, a.events, None, stat_file) if a.events else None
    median, p99 = bench.ping(port, sink)
    totals = wait() if wait else {}
    trips = bench.settings.ping_count * 1.1 + 10  # with loadgen's warm-up
    return (f"median {median:.1f} us, p99 {p99:.1f} us (direct {direct[0]:.1f} / "
            f"{direct[1]:.1f}); per round trip: {per_unit(totals, trips)}")


def measure_churn(bench, a, relay, pids, port, sink, stat_file):
    """Connections per second through the relay after a warm-up run, and what
    each cost."""
    url = f"{'http' if a.kind == 'churn' else 'https'}://127.0.0.1:{port}/"
    bench.churn(url)  # warm-up
    cpu0 = relay.cpu_seconds()
    load0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    wait = counted(pids, a.events, STAT_SECONDS, stat_file) if a.events else None
    start = time.monotonic()
    rate = bench.handshakes(port) if a.kind == "churntls" else bench.churn(url)
    elapsed = time.monotonic() - start
    load1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu1 = relay.cpu_seconds()
    totals = wait() if wait else {}
    conns = rate * elapsed
    load_us = 1e6 * (load1.ru_utime + load1.ru_stime - load0.ru_utime - load0.ru_stime)
    return (f"{rate:.0f} conn/s, relay CPU {1e6 * (cpu1 - cpu0) / conns:.0f} us/conn, load "
            f"generator {load_us / conns:.0f} us/conn; per conn: "
            f"{per_unit(totals, rate * STAT_SECONDS)}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kind", choices=["churn", "churnres", "churntls", "ping"], default="churnres")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--events", default=DEFAULT_EVENTS)
    p.add_argument("builds", nargs="+", help="NAME=BINARY[@TUNABLES], nginx or haproxy")
    a = p.parse_args()
    builds = []
    for given in a.builds:
        if given in ("nginx", "haproxy"):
            builds.append((given, None, None))
        else:
            name, _, built = given.partition("=")
            path, _, tunables = built.partition("@")
            builds.append((name, path, tunables))
    first = next((path for _, path, _ in builds if path), os.path.join(run.ROOT, "build", "kelvane"))
    bench = run.Bench(argparse.Namespace(quick=False, kelvane=first, profile=None, verbose=False,
                                         no_install=True))
    bench.settings.churn_seconds = 3
    unit_environment = run.service_environment
    kind = "plain" if a.kind in ("churn", "ping") else "term"
    with tempfile.NamedTemporaryFile(prefix="churn_ab-", suffix=".stat", delete=False) as f:
        stat_file = f.name
    try:
        bench.raise_file_limit()
        bench.prepare()
        for rnd in range(a.rounds):
            for name, path, tunables in builds:
                port = bench.take_ports(1)[0]
                if path:
                    bench.kelvane = path
                    run.service_environment = (environment_with(tunables, unit_environment)
                                               if tunables else unit_environment)
                sink = bench.take_ports(1)[0] if a.kind == "ping" else bench.http_port
                relay = bench.start_relay("kelvane" if path else name,
                                          [(kind, port, sink)])
                pids = [q.pid for q in relay.procs]
                pids += [pid for q in relay.procs for pid, _ in run.descendants(q.pid)]
                measure = measure_ping if a.kind == "ping" else measure_churn
                print(f"round {rnd} {name}: " + measure(bench, a, relay, pids, port, sink,
                                                        stat_file), flush=True)
                relay.stop()
    finally:
        bench.processes.stop_all()
        if os.path.exists(stat_file):
            os.unlink(stat_file)


if __name__ == "__main__":
    main()
