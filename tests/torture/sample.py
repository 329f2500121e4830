# SPDX-License-Identifier: Apache-2.0
"""Which runs to make: every N (full_plan), or the bounded sample
(map_plan), whose Ns come from the map of a reference run's allocations
to the job's call sites."""

from __future__ import annotations

import bisect
import collections
import os
import re
import subprocess

from place import Symbolizer, call_site


def full_plan(modes, stride: int = 1, offset: int = 1, margin: int = 10):
    """Every `stride`th N from `offset` to the count and `margin` past it,
    for each mode."""
    def plan(count, _sites, _variant):
        return [(mode, n) for mode in modes for n in range(offset, count + margin + 1, stride)]
    return plan


class Objects:
    """The objects mapped into a traced process (its path.maps copy): which
    object an address lies in, at what offset, and the exported function
    there."""

    def __init__(self, maps_text: str):
        self.ranges = []   # (start, end, path, base)
        bases = {}
        for line in maps_text.splitlines():
            parts = line.split()
            if len(parts) < 6 or not parts[5].startswith("/"):
                continue
            start, end = (int(x, 16) for x in parts[0].split("-"))
            if int(parts[2], 16) == 0:
                bases[parts[5]] = min(start, bases.get(parts[5], start))
            self.ranges.append((start, end, parts[5]))
        self.ranges = [(a, b, path, bases.get(path, a)) for a, b, path in self.ranges]
        self.symbols = {}

    def place(self, address: int):
        for start, end, path, base in self.ranges:
            if start <= address < end:
                return path, address - base
        return None, None

    def exported(self, path: str, offset: int) -> str:
        if path not in self.symbols:
            out = subprocess.run(["nm", "-D", "--defined-only", path], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=False).stdout.decode(errors="replace")
            found = sorted((int(p[0], 16), p[2].split("@")[0]) for p in (line.split() for line in out.splitlines())
                           if len(p) == 3 and p[1] in "TtWi")
            self.symbols[path] = ([a for a, _ in found], [n for _, n in found])
        addresses, names = self.symbols[path]
        i = bisect.bisect_right(addresses, offset) - 1
        return names[i] if i >= 0 else "?"


def allocation_map(trace_path: str, binary: str, symbolizer: Symbolizer) -> dict:
    """N -> the call site of allocation N in a traced run: the innermost
    function of the job's own code on its stack and the library function it
    called ("dbupdate::feed::Transport::drive -> curl_multi_perform"), or
    "" when no frame of the job's code is on the stack."""
    with open(trace_path + ".maps", encoding="utf-8", errors="replace") as f:
        objects = Objects(f.read())
    binary = os.path.realpath(binary)
    stacks = {}
    with open(trace_path, encoding="ascii", errors="replace") as f:
        for line in f:
            parts = line.split()
            frames = [objects.place(int(x, 16)) for x in parts[1:]]
            frames = [fr for fr in frames if fr[0] and "libdbupdate_failalloc" not in fr[0]]
            stacks[int(parts[0])] = frames
    real = {}
    for frames in stacks.values():
        for path, _ in frames:
            if path not in real:
                real[path] = os.path.realpath(path) == binary
    symbolizer.prefetch(offset for frames in stacks.values() for path, offset in frames if real[path])
    sites = {}
    for n, frames in stacks.items():
        is_job = [real[path] for path, _ in frames]
        names = [symbolizer.where("", offset) if mine else "" for (_, offset), mine in zip(frames, is_job)]
        inner = call_site(is_job, names)
        if inner is None:
            sites[n] = ""
            continue
        function = names[inner].split(" <- ")[-1].split(" at ")[0]
        called = ""
        if inner > 0:
            # The library called, and the next library that one called
            # (curl_multi_perform -> SSL_do_handshake), the C library aside.
            called = " -> " + objects.exported(*frames[inner - 1])
            library = frames[inner - 1][0]
            for path, offset in reversed(frames[:inner - 1]):
                if path != library and "/libc.so" not in path and not real[path]:
                    called += " -> " + objects.exported(path, offset)
                    break
        sites[n] = function + called
    return sites


def site_segments(sites: dict, gap: int = 64) -> list:
    """The Ns of each call site, cut where the site's allocations stand more
    than `gap` apart: (site, [N...]) in the order of their first N."""
    by_site = collections.defaultdict(list)
    for n in sorted(sites):
        by_site[sites[n]].append(n)
    segments = []
    for site, numbers in by_site.items():
        current = [numbers[0]]
        for n in numbers[1:]:
            if n - current[-1] > gap:
                segments.append((site, current))
                current = []
            current.append(n)
        segments.append((site, current))
    return sorted(segments, key=lambda segment: segment[1][0])


def map_plan(edge: int, stride: int, from_stride: int, whole: int = 0):
    """The bounded sample, from the run's allocation map: for "nth", every N
    of a call site's stretch of at most max(`whole`, 2×`edge`) allocations,
    the first and last `edge` of a longer one and every `stride`th between;
    for "from",
    the first and last of each stretch and every `from_stride`th N. Only
    the call sites the variant samples (Variant.sampled_sites) have their
    edges taken; start-up (before main) only every `stride`th N: that code
    is not the job's."""
    def plan(count, sites, variant):
        nth, from_ = set(range(1, count + 1, stride)), set(range(1, count + 1, from_stride))
        keys = {n: " -> ".join(site.split(" -> ")[:variant.site_depth]) for n, site in sites.items()}
        for site, numbers in site_segments(keys):
            if not re.search(variant.sampled_sites, site):
                continue
            if len(numbers) <= max(whole, 2 * edge):
                nth.update(numbers)
            else:
                nth.update(numbers[:edge] + numbers[-edge:] + numbers[edge:-edge:stride])
            from_.update((numbers[0], numbers[-1]))
        nth.update(range(count + 1, count + 6))
        return [("nth", n) for n in sorted(nth)] + [("from", n) for n in sorted(from_)]
    return plan
