# SPDX-License-Identifier: Apache-2.0
"""Where a failed allocation was: the allocator's backtrace read into frames,
the job's own frames symbolized, and the frame of the job's code that made
the call which led to the allocation."""

from __future__ import annotations

import os
import re
import subprocess
import threading
from dataclasses import dataclass


@dataclass
class Frame:
    obj: str        # the object's file name, such as libcrypto.so.3 or dbupdate
    symbol: str     # the dynamic symbol, or "" when there is none
    offset: int     # from the symbol, or from the object's start when there is no symbol
    where: str = ""  # for the job's own frames: function at file:line


FRAME = re.compile(r"^(?P<path>[^(\[]+)\((?P<symbol>[^+)]*)(?:\+0x(?P<offset>[0-9a-f]+))?\) ?\[0x[0-9a-f]+\]$")


class Symbolizer:
    """Turns frames of the binary (PIE, no dynamic symbols) into function and
    source position with addr2line; cached, shared by the workers."""

    def __init__(self, binary: str):
        self.binary = os.path.realpath(binary)
        self.cache = {}
        self.lock = threading.Lock()
        self.symbols = None

    def _symbol_address(self, name: str):
        if self.symbols is None:
            out = subprocess.run(["nm", "--defined-only", self.binary], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=False).stdout.decode(errors="replace")
            self.symbols = {}
            for line in out.splitlines():
                parts = line.split()
                if len(parts) == 3:
                    self.symbols[parts[2]] = int(parts[0], 16)
        return self.symbols.get(name)

    def prefetch(self, offsets):
        """Symbolizes many offsets (no symbol) with one addr2line."""
        with self.lock:
            wanted = sorted({o for o in offsets if ("", o) not in self.cache})
        for chunk in (wanted[i:i + 2000] for i in range(0, len(wanted), 2000)):
            out = subprocess.run(["addr2line", "-e", self.binary, "-f", "-C", *(hex(o - 1) for o in chunk)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 check=False).stdout.decode(errors="replace").splitlines()
            with self.lock:
                for i, offset in enumerate(chunk):
                    if 2 * i + 1 < len(out):
                        self.cache[("", offset)] = f"{_short_function(out[2 * i])} at {_short_path(out[2 * i + 1])}"

    def where(self, symbol: str, offset: int) -> str:
        key = (symbol, offset)
        with self.lock:
            if key in self.cache:
                return self.cache[key]
            base = self._symbol_address(symbol) if symbol else 0
            text = ""
            if base is not None:
                out = subprocess.run(["addr2line", "-e", self.binary, "-f", "-C", "-i", hex(base + offset - 1)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     check=False).stdout.decode(errors="replace").splitlines()
                # addr2line -i: innermost inline first; pairs of function, file:line.
                pairs = [(out[i], out[i + 1]) for i in range(0, len(out) - 1, 2)]
                text = " <- ".join(f"{_short_function(fn)} at {_short_path(pos)}" for fn, pos in pairs
                                   if "/usr/include/" not in pos) or " <- ".join(
                                       f"{_short_function(fn)} at {_short_path(pos)}" for fn, pos in pairs)
            self.cache[key] = text
            return text


def _short_function(name: str) -> str:
    """The function's qualified name without template arguments and
    parameters: dbupdate::feed::Transport::drive."""
    out, depth = [], 0
    for ch in name:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    return "".join(out).strip()


def _short_path(position: str) -> str:
    marker = position.find("/src/")
    if marker < 0:
        marker = position.find("/tests/")
    return position[marker + 1:] if marker >= 0 else position


def call_site(is_job: list, names: list):
    """The index of the frame of the job's own code that made the call which
    led to the allocation: the innermost frame of the job's code that is not
    a callback. A callback is a frame of the job's code called from a
    library while more of the job's code lies further out: OpenSSL's
    allocation hooks, the HTTP library's write callback. None when no frame
    is the job's."""
    own = [i for i, mine in enumerate(is_job) if mine and not names[i].startswith("_start")]
    for k, i in enumerate(own):
        called_from_library = i + 1 < len(is_job) and not is_job[i + 1]
        # A standard library template compiled into the binary (std::thread's
        # constructor) is the library's code too.
        library_template = " at /usr/include/" in names[i] and " at src/" not in names[i]
        if (called_from_library or library_template) and k + 1 < len(own):
            continue
        return i
    return None


@dataclass
class FailedAllocation:
    number: int
    size: int
    main_thread: bool
    in_main: bool
    frames: list

    @property
    def job_frames(self):
        return [f for f in self.frames if f.where]

    @property
    def owner(self) -> str:
        """"job" when the job's own code is on the stack, else "start-up" for
        a failure before main, "library thread" for one on a thread that no
        frame of the job's code started."""
        if self.job_frames:
            return "job"
        return "start-up" if not self.in_main else "library thread"

    @property
    def library(self) -> str:
        """The object the failing call came from (the innermost frame that is
        neither the allocator nor the C library's own allocation code)."""
        for f in self.frames:
            if f.obj.startswith("libc.so") and f.symbol in ("", "malloc", "calloc", "realloc", "strdup"):
                continue
            return f.obj
        return "?"

    @property
    def site(self):
        """The frame of the job's code that made the call (see call_site)."""
        i = call_site([bool(f.where) for f in self.frames], [f.where for f in self.frames])
        return None if i is None else self.frames[i]

    def our_source(self) -> str:
        """The source file of the call site, or of the job's innermost frame, or ""."""
        for f in ([self.site] if self.site else []) + self.job_frames:
            match = re.search(r" at (src/[^: ]+)", f.where)
            if match:
                return match.group(1)
        return ""

    def signature(self) -> str:
        site = self.site
        inner = site.where.split(" <- ")[-1] if site else ""
        inner = re.sub(r":\d+( \(discriminator \d+\))?", "", inner)
        return f"{self.owner}/{self.library}/{inner}"

    def text(self) -> str:
        head = (f"allocation {self.number} of {self.size} bytes, {'main thread' if self.main_thread else 'other thread'}, "
                f"{'in main' if self.in_main else 'before main'}")
        lines = [head]
        for f in self.frames:
            name = f"{f.obj}({f.symbol}+{f.offset:#x})" if f.symbol else f"{f.obj}(+{f.offset:#x})"
            lines.append(f"  {name}" + (f"  {f.where}" if f.where else ""))
        return "\n".join(lines)


def read_failed_allocation(path: str, symbolizer: Symbolizer):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    if not lines:
        return None
    head = re.match(r"allocation (\d+) of (\d+) bytes failed in thread \d+( \(main\))?, (in|before) main", lines[0])
    if not head:
        return None
    frames = []
    for line in lines[1:]:
        match = FRAME.match(line.strip())
        if not match:
            continue
        path_, symbol, offset = match.group("path"), match.group("symbol"), int(match.group("offset") or "0", 16)
        obj = os.path.basename(path_)
        if obj.startswith("libdbupdate_failalloc"):
            continue
        frame = Frame(obj, symbol, offset)
        if os.path.realpath(path_) == symbolizer.binary or path_ == symbolizer.binary:
            frame.where = symbolizer.where(symbol, offset) or f"{symbol}+{offset:#x}"
        frames.append(frame)
    return FailedAllocation(int(head.group(1)), int(head.group(2)), bool(head.group(3)), head.group(4) == "in",
                            frames)
