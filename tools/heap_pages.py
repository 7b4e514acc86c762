#!/usr/bin/env python3
"""Which pages of a live process's glibc heaps are resident, and what keeps them.

    python3 tools/heap_pages.py PID

For the main heap and every thread heap, the resident pages are sorted by what
lies on them: a block in use ("live"), only blocks that sit in some thread's
cache of freed blocks ("cache"), the free top of the heap ("top"), or no block
in use at all ("free"). Run as root or as the process's user, on a process that
is not allocating at the time (a daemon at rest after a load).

It reads glibc's heap layout directly, as glibc 2.36 lays it out on x86-64
(Debian 12): chunk headers of two words, a thread heap's first chunk 2,256
bytes into its 64 MiB-aligned mapping, the thread cache in each heap's first
chunk, and cached blocks marked by the cache's key in their second word. On
another glibc the figures mean nothing.
"""
import collections
import struct
import sys

THREAD_HEAP_ALIGN = 1 << 26
THREAD_FIRST_CHUNK = 2256
CACHE_STRUCT_SIZE = 0x290
PAGE = 4096


def main():
    pid = int(sys.argv[1])
    maps = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            p = line.split()
            lo, hi = (int(x, 16) for x in p[0].split("-"))
            maps.append((lo, hi, p[1], p[5] if len(p) > 5 else ""))
    mem = open(f"/proc/{pid}/mem", "rb", 0)
    pagemap = open(f"/proc/{pid}/pagemap", "rb", 0)

    def read(addr, n):
        mem.seek(addr)
        return mem.read(n)

    def word(addr):
        return struct.unpack("<Q", read(addr, 8))[0]

    def resident(page):
        pagemap.seek(page // PAGE * 8)
        return bool(struct.unpack("<Q", pagemap.read(8))[0] >> 63)

    def chunks(start, end):
        out, a = [], start
        while a + 16 <= end:
            size = word(a + 8) & ~7
            if size < 16 or a + size > end:
                break
            out.append((a, size))
            a += size
        return out

    heaps = []
    for lo, hi, perm, name in maps:
        if name == "[heap]":
            heaps.append(("main", lo, hi, lo))
        elif name == "" and perm == "rw-p" and lo % THREAD_HEAP_ALIGN == 0:
            heaps.append(("thread", lo, hi, lo + THREAD_FIRST_CHUNK))

    # The cache key is one for the process: read it from a cached block.
    key = None
    for kind, lo, hi, start in heaps:
        first = chunks(start, start + CACHE_STRUCT_SIZE + 16)
        if kind != "thread" or not first or first[0][1] != CACHE_STRUCT_SIZE:
            continue
        cache = first[0][0] + 16
        counts = struct.unpack("<64H", read(cache, 128))
        entries = struct.unpack("<64Q", read(cache + 128, 512))
        for count, entry in zip(counts, entries):
            if count and entry:
                key = word(entry + 8)
                break
        if key is not None:
            break

    total = collections.Counter()
    for kind, lo, hi, start in heaps:
        cs = chunks(start, hi)
        if not cs:
            continue
        in_use = [c for i, c in enumerate(cs[:-1]) if word(cs[i + 1][0] + 8) & 1]
        cached = {a for a, size in in_use if key is not None and size >= 32 and word(a + 24) == key}
        on_page = collections.defaultdict(list)
        for a, size in in_use:
            for page in range(a & ~(PAGE - 1), a + size, PAGE):
                on_page[page].append(a)
        top_at, top_size = cs[-1]
        top_pages = set(range((top_at + PAGE - 1) & ~(PAGE - 1), top_at + top_size, PAGE))
        counts = collections.Counter()
        for page in range(lo, hi, PAGE):
            if not resident(page):
                continue
            if page in top_pages:
                counts["top"] += 1
            elif not on_page[page]:
                counts["free"] += 1
            elif all(a in cached for a in on_page[page]):
                counts["cache"] += 1
            else:
                counts["live"] += 1
        total.update(counts)
        print(f"{kind:6s} {lo:#x}: {sum(counts.values()) * 4:6d} KiB resident, "
              + ", ".join(f"{k} {v * 4} KiB" for k, v in sorted(counts.items())))
    print("all heaps: " + ", ".join(f"{k} {v * 4} KiB" for k, v in sorted(total.items())))


if __name__ == "__main__":
    main()
