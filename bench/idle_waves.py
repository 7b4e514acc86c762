#!/usr/bin/env python3
"""Waves of idle connections through one kelvane, with the benchmark's own
classes: the memory per idle connection, and the daemon's RSS before each wave,
while it holds the connections and a few seconds after they have closed. Shows
whether each load reuses the memory of the ones before it rather than adding to it.

    python3 bench/idle_waves.py --kelvane build/kelvane [--tls] [--waves 2]
        [--count 9800] [--after 3] [--hold SECONDS]

--hold keeps the daemon running after the last wave and prints its pid, for
tools/heap_pages.py. Loopback only; every process it starts is stopped at the end.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kelvane", required=True)
    p.add_argument("--tls", action="store_true", help="TLS-terminating connections")
    p.add_argument("--waves", type=int, default=2)
    p.add_argument("--count", type=int, help="connections per wave (9800 plain, 2000 TLS)")
    p.add_argument("--after", type=float, default=3.0, help="seconds after the close")
    p.add_argument("--hold", type=float, default=0.0)
    a = p.parse_args()
    kind = "term" if a.tls else "plain"
    count = a.count or (2000 if a.tls else 9800)
    b = run.Bench(argparse.Namespace(quick=False, kelvane=a.kelvane, profile=None,
                                     verbose=False, no_install=True))
    try:
        b.raise_file_limit()
        b.prepare()
        b.settings.after_close_seconds = a.after
        port = b.take_ports(1)[0]
        relay = b.start_relay("kelvane", [(kind, port, b.sink["idle"])], capacity=count + 100)
        head = relay.main_process()
        time.sleep(1)
        first = None
        for w in range(a.waves):
            r = b.idle(relay, port, count, a.tls)
            before, held, after = r["before"][0], r["held"][0], r["after"][0]
            first = first or (held, after)
            print(f"wave {w + 1}: {count} {kind} connections, {r['per_conn']:.2f} KiB each, "
                  f"RSS before {before} KiB, held {held} KiB ({held / first[0]:.3f} x the "
                  f"first wave's), {a.after:g} s after close {after} KiB "
                  f"({after / first[1]:.3f} x the first wave's)", flush=True)
        if a.hold > 0:
            print(f"daemon pid {head.pid}, held for {a.hold:g} s", flush=True)
            time.sleep(a.hold)
    finally:
        b.processes.stop_all()


if __name__ == "__main__":
    main()
