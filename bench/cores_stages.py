#!/usr/bin/env python3
"""Attributes the CPU samples of one zentrova-cli run to the stages of the pass, for bench/cores.

    cores_stages.py attribute LIBJPEG < SCRIPT > STAGES
        SCRIPT: `perf script -F comm,pid,tid,time,period,ip,sym,dso` of a `perf record -e
        cpu-clock --call-graph dwarf` run; LIBJPEG: the library the program ran with. STAGES:
        one row per thread, stage and deciding frame: pid, tid, the thread's first and last
        sample of work (seconds), its sampling period (seconds), stage, frame, seconds.
    cores_stages.py table WALL ONE_CORE STAGES
        The stage table in Markdown. WALL: the profiled run's wall seconds; ONE_CORE: the median
        wall seconds of the same run on one core.
    cores_stages.py bound WALL ONE_CORE CORES STAGES
        The busiest lane and the projections, tab-separated (see bound).
    cores_stages.py lanes WALL STAGES
        The busiest lanes' seconds by stage, in Markdown.
    cores_stages.py deciders STAGES N    (pass-deciders: the pass's thread alone)
        The N frames that decided the most seconds: to check and extend the rules.

A sample goes to the stage of the first frame of its call chain, from the leaf up, that a rule
of RULES matches: a memmove called by the writer's WriteSegment is a copy, one called by libtiff
is reading. Frames no rule names (libc's memmove, a page fault, the kernel's copy routines) pass
the sample up to their caller. When no frame of the chain matches (perf could not unwind it),
LEAF_RULES judge the leaf alone, and what they do not name is "other".

libjpeg encodes every source's segments and decodes the JPEG sources, and Debian's library keeps
only its exported functions' names; its SIMD code has no unwind tables either, so perf gives
neither the name nor the caller of most of its samples. LibjpegSides reads the library itself to
tell its encoder's code from its decoder's: see there.
"""
import bisect
import collections
import re
import subprocess
import sys

STAGES = ["read", "copy", "encode", "commit", "halve", "other"]
STAGE_TITLES = {
    "read": "reading, decoding",
    "copy": "copying cells into tiles",
    "encode": "encoding",
    "commit": "committing files",
    "halve": "the pyramid's halving",
    "other": "other",
}
STAGE_DOINGS = {"read": "decoding", "copy": "copying", "encode": "encoding",
                "commit": "committing", "halve": "halving", "other": "other"}

# (stage, DSO pattern, symbol pattern): a frame matches when both patterns are found in its DSO's
# file name and its symbol (None matches anything). Frames are taken from the leaf up, and the
# first frame that any rule matches decides, by the first rule that matches it. Kernel frames have
# the DSO "kernel"; libjpeg's frames are named by LibjpegSides: "libjpeg encoder", "libjpeg
# decoder" or "libjpeg common".
RULES = [
    # Waiting for another thread and asking for memory are nobody's stage.
    ("other", "kernel", r"^__(x64|se)_sys_(futex|sched_yield|nanosleep|clock_nanosleep|mmap|munmap|"
                        r"madvise|brk|mprotect|exit_group|execve)$"),
    ("other", r"libc\.so", r"pthread_(mutex|cond)|^__lll_|futex"),
    # Reading and decoding the source.
    ("read", r"libtiff|libdeflate|libz\.so|libspng|liblzma|libzstd|libjbig|libLerc|libwebp", None),
    ("read", "libjpeg", "^libjpeg decoder$"),
    ("read", "kernel", r"^__(x64|se)_sys_(read|pread64|readv|preadv2?|io_uring_enter|readahead|"
                       r"fadvise64|cachestat)$|^io_wq_worker$|^io_read$"),
    ("read", "zentrova", r"TSourceBitmap::(LoadChunk|ReadThroughPageCache|StartReading|"
                         r"OpenReader|BandCached)|TSourceReadAhead::|TDirectSourceReader::|"
                         r"TDecodedSource::(Decode|LoadBand)|TTiffDecoder::|TJpegDecoder::|"
                         r"TPngDecoder::|ReadJpeg|ReadPng|SkipJpegScanlines|StartJpegDecompress|"
                         r"ConvertRow|ReadAt\b|BandIsCached|IsCached"),
    # The pyramid's lower levels: halving the tiles and laying the halves into the next tiles.
    ("halve", "zentrova", r"HalveTile|HalveRows|HalveWithin|AverageRowPair|AverageBlockWithin|"
                          r"KeepFirstOf|CopyQuarter|TBandSlices::|TPyramidBuilder::|"
                          r"BuildRemainingLevels"),
    # Encoding.
    ("encode", "libjpeg", "^libjpeg encoder$"),
    ("encode", "zentrova", r"EncodeJpeg|CompressRows|CompressTables|RunCompression|JpegTables|"
                           r"TJpegSegmentWriter::Encode|TParallelSegmentWriter::(Encode|"
                           r"EncodeInPlace|EncodeInto)\b|EmptyOutputBuffer|InitDestination|"
                           r"TermDestination"),
    # Copying the cells from what was read into the tile, and the tile into the writer's pool.
    ("copy", "zentrova", r"TSourceBitmap::(ReadCell|ReadSegment)|TDecodedSource::ReadCell|"
                         r"TTileBitmap::|TParallelSegmentWriter::"
                         r"(WriteSegment|HandOverCopy)\b|TTiffTileSink::Padded"),
    # Committing the files: making, writing, naming them.
    ("commit", "kernel", r"^__(x64|se)_sys_(write|pwrite64|writev|pwritev2?|open|openat|openat2|"
                         r"creat|link|linkat|rename|renameat2?|close|fsync|fdatasync|mkdir|mkdirat|"
                         r"unlink|unlinkat|ftruncate|fallocate|newfstatat|statx|newfstat|"
                         r"getdents64|sync_file_range)$"),
    ("commit", "zentrova", r"TParallelSegmentWriter::(Commit|Prepare|WriteBatch|TakeReadyBatch)\b|"
                           r"WriteSegmentFile|MakeUnnamed|NameUnnamed|NameIsFree|TPendingFile::|"
                           r"TSegmentFileWriter::|WriteAll|TLayoutSink::(MakeFolder|"
                           r"WriteSmallLevels)|WriteEntryFile|TTiffPyramidFile::|THeldSegments"),
]

# For a chain no rule matched: the leaf's own DSO and symbol.
LEAF_RULES = [
    ("encode", "libjpeg", "^libjpeg common$"),
    ("copy", None, r"^__(memmove|memcpy|memset)_|CopySwappingRedAndBlue"),
    ("read", None, r"pread|^__libc_read$"),
    ("read", "kernel", r"copy_to_iter|copy_user|filemap_|page_cache|readahead"),
    ("commit", None, r"^(__GI___)?__libc_write$|fstatat|openat|linkat|rename"),
    ("commit", "kernel", r"ext4_|jbd2|copy_from_iter|copy_folio_from_iter|d_alloc|dentry|inode"),
]

COMPILED = [(stage, dso and re.compile(dso), sym and re.compile(sym)) for stage, dso, sym in RULES]
COMPILED_LEAF = [(stage, dso and re.compile(dso), re.compile(sym))
                 for stage, dso, sym in LEAF_RULES]


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class LibjpegSides:
    """Which of libjpeg's code encodes and which decodes, read from the library itself.

    Its C code is laid out file by file: the compressor's files (jc*.c) before the
    decompressor's (jd*.c), then the forward DCTs, the inverse DCTs and the utilities, each
    group opening with an exported function (C_SIDES). Then come the SIMD routines, which have
    no unwind entries (readelf's FDEs): they are the widest gap between two entries. After them,
    the C glue (jsimd.c) that picks a SIMD routine for the code that asks. A glue function's
    side is that of the C code that refers to it, and a SIMD routine's side that of the glue that
    refers to it (objdump's call, jump and lea targets); a routine runs to the next one. What
    both sides use, or neither, is "common". The constructor fails when a known entry point
    comes out on the wrong side: a libjpeg laid out otherwise must not be misread quietly.
    """

    C_SIDES = [
        ("jpeg_CreateCompress", "encoder"),
        ("jpeg_CreateDecompress", "decoder"),
        ("jpeg_std_error", "common"),
        ("jpeg_fdct_float", "encoder"),
        ("jpeg_idct_float", "decoder"),
        ("jdiv_round_up", "common"),
    ]
    KNOWN = {"jpeg_write_scanlines": "encoder", "jinit_huff_encoder": "encoder",
             "jpeg_read_scanlines": "decoder", "jinit_upsampler": "decoder",
             "jpeg_fdct_islow": "encoder", "jpeg_idct_islow": "decoder"}

    def __init__(self, path):
        exported = {}
        for line in run("nm", "-D", "--defined-only", path).splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] in "Tt":
                exported[fields[2].split("@")[0]] = int(fields[0], 16)
        groups = sorted((exported[name], side) for name, side in self.C_SIDES)
        self.c_starts = [start for start, _ in groups]
        self.c_sides = [side for _, side in groups]
        functions = sorted(
            tuple(int(bound, 16) for bound in match.groups())
            for match in re.finditer(r"pc=([0-9a-f]+)\.\.([0-9a-f]+)",
                                     run("readelf", "--debug-dump=frames", path)))
        gaps = [(functions[i][1], functions[i + 1][0]) for i in range(len(functions) - 1)]
        self.simd = max(gaps, key=lambda gap: gap[1] - gap[0])
        references = self.references(path)
        self.glue = []  # (start, end, side) of the C functions that pick SIMD routines
        routines = collections.defaultdict(set)  # a SIMD routine's start: its glue's sides
        for start, end in functions:
            if start < self.simd[1]:
                continue
            picked = {target for source, target in references
                      if start <= source < end and self.in_simd(target)}
            if picked:
                side = self.one_side({self.c_side(source) for source, target in references
                                      if start <= target < end and source < self.simd[0]})
                self.glue.append((start, end, side))
                for target in picked:
                    routines[target].add(side)
        self.simd_starts = sorted(routines)
        self.simd_sides = [self.one_side(routines[start]) for start in self.simd_starts]
        wrong = {name: self.side(exported[name]) for name, side in self.KNOWN.items()
                 if self.side(exported[name]) != side}
        if wrong or not {"encoder", "decoder"} <= set(self.simd_sides):
            sys.exit(f"cores_stages.py: cannot tell {path}'s encoder from its decoder: {wrong}")

    @staticmethod
    def references(path):
        """(instruction address, target) of every call, jump and lea to a code address."""
        pattern = re.compile(
            r"^\s*([0-9a-f]+):\s+(call|jmp|j[a-z]+|lea)\s+(\S+)(?:.*#\s*([0-9a-f]+))?")
        found = []
        for line in run("objdump", "-d", "--no-show-raw-insn", path).splitlines():
            match = pattern.match(line)
            if match:
                source, opcode, operand, lea_target = match.groups()
                target = lea_target if opcode == "lea" else operand
                if target and re.fullmatch(r"[0-9a-f]+", target):
                    found.append((int(source, 16), int(target, 16)))
        return found

    @staticmethod
    def one_side(sides):
        return next(iter(sides)) if len(sides) == 1 else "common"

    def in_simd(self, address):
        return self.simd[0] <= address < self.simd[1]

    def c_side(self, address):
        index = bisect.bisect_right(self.c_starts, address) - 1
        return self.c_sides[index] if index >= 0 else "common"

    def side(self, address):
        for start, end, side in self.glue:
            if start <= address < end:
                return side
        if self.in_simd(address):
            index = bisect.bisect_right(self.simd_starts, address) - 1
            return self.simd_sides[index] if index >= 0 else "common"
        return self.c_side(address)


def frame_name(symbol, dso, address, libjpeg):
    if dso.startswith("[kernel"):
        return "kernel", symbol
    if "libjpeg" in dso:
        return dso, "libjpeg " + libjpeg.side(address)
    return dso, symbol


def stage_of(frames):
    """The stage of a sample, and the frame that decided it, from its (dso, symbol) frames."""
    for dso, symbol in frames:
        for stage, dso_pattern, symbol_pattern in COMPILED:
            if (dso_pattern is None or dso_pattern.search(dso)) and (
                    symbol_pattern is None or symbol_pattern.search(symbol)):
                return stage, symbol
    if frames:
        dso, symbol = frames[0]
        for stage, dso_pattern, symbol_pattern in COMPILED_LEAF:
            if (dso_pattern is None or dso_pattern.search(dso)) and symbol_pattern.search(symbol):
                return stage, symbol + " (leaf)"
        return "other", symbol
    return "other", "[no frames]"


def samples(lines):
    """(comm, pid, tid, time in seconds, period in ns, [(address, symbol, DSO), ...] from the
    leaf up) of each sample of perf script's output."""
    header = re.compile(r"^(\S.*?)\s+(\d+)/(\d+)\s+(\d+\.\d+):\s+(\d+)\s*$")
    frame = re.compile(r"^\s+([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$")
    current = None
    for line in lines:
        match = header.match(line)
        if match:
            if current:
                yield current
            comm, pid, tid, time, period = match.groups()
            current = (comm, int(pid), int(tid), float(time), int(period), [])
            continue
        match = frame.match(line)
        if match and current:
            address, symbol, dso = match.groups()
            current[5].append((int(address, 16), re.sub(r"\+0x[0-9a-f]+$", "", symbol), dso))
    if current:
        yield current


def named_frames(frames, libjpeg):
    """The (dso, symbol) of each frame. perf names an inlined function's frame "(inlined)" in
    place of its DSO; the frame that follows it at the same address has the DSO."""
    named = []
    for index, (address, symbol, dso) in enumerate(frames):
        if dso == "inlined":
            dso = next((d for a, _, d in frames[index + 1:] if a == address and d != "inlined"),
                       dso)
        named.append(frame_name(symbol, dso, address, libjpeg))
    return named


def attribute(libjpeg_path):
    libjpeg = LibjpegSides(libjpeg_path)
    rows = list(samples(sys.stdin))
    by_pid = collections.Counter(pid for comm, pid, *_ in rows if comm == "zentrova-cli")
    if not by_pid:
        sys.exit("cores_stages.py: no samples of zentrova-cli in the script")
    pass_pid = by_pid.most_common(1)[0][0]
    seconds = collections.Counter()
    spans, periods = {}, {}
    for comm, pid, tid, time, period, frames in rows:
        if pid != pass_pid:
            continue  # /usr/bin/time and perf itself
        stage, decider = stage_of(named_frames(frames, libjpeg))
        seconds[(tid, stage, decider)] += period / 1e9
        # The span of a thread's work leaves out what is no stage's (starting, handing over,
        # stopping), where a thread that passes its work on to the next overlaps it.
        for key in ([tid, (tid, "work")] if stage != "other" else [tid]):
            first, last = spans.get(key, (time, time))
            spans[key] = (min(first, time), max(last, time))
        periods[tid] = period / 1e9
    for (tid, stage, decider), value in sorted(seconds.items()):
        first, last = spans.get((tid, "work"), spans[tid])
        print(f"{pass_pid}\t{tid}\t{first:.6f}\t{last:.6f}\t{periods[tid]:.6f}\t{stage}\t"
              f"{decider}\t{value:.6f}")


class Lane:
    """Threads that worked one after another, never two at once: the pass's own thread, one
    encoder, or the chain of short threads that decode a JPEG's bands in turn. Threads that only
    happened to take turns (a TIFF's tile decoders, a new set for each band) make lanes too."""

    def __init__(self, start):
        self.threads, self.stages, self.start, self.end = [], collections.Counter(), start, start

    def busy(self):
        return sum(self.stages.values())

    def name(self, pass_tid):
        if pass_tid in self.threads:
            return "the pass's thread"
        threads = f"{len(self.threads)} threads in turn" if len(self.threads) > 1 else "a thread"
        return f"{threads}, {STAGE_DOINGS[self.stages.most_common(1)[0][0]]}"


def read_lanes(path):
    """The run's lanes, the busiest first, and the pass's tid (the process's first thread).

    A thread continues a lane when its first sample of work comes after the lane's last and
    the lane, with it, would not have worked for longer than it spans (a sample stands for the
    period before it; 5 % for the sampling's jitter): a thread that starts once another has
    handed its work on continues that work in order. Anything else starts a lane of its own.
    """
    threads = collections.defaultdict(collections.Counter)
    spans, pass_tid = {}, None
    with open(path) as rows:
        for row in rows:
            pid, tid, first, last, period, stage, _, value = row.rstrip("\n").split("\t")
            threads[int(tid)][stage] += float(value)
            spans[int(tid)] = (float(first), float(last), float(period))
            pass_tid = int(pid)
    lanes = []
    for tid in sorted(threads, key=lambda t: spans[t][0]):
        first, last, period = spans[tid]
        busy = sum(threads[tid].values())
        free = [lane for lane in lanes
                if lane.end <= first and lane.busy() + busy <= 1.05 * (last - lane.start)]
        lane = max(free, key=lambda l: l.end) if free else Lane(first - period)
        if not free:
            lanes.append(lane)
        lane.threads.append(tid)
        lane.stages.update(threads[tid])
        lane.end = last
    return sorted(lanes, key=lambda lane: -lane.busy()), pass_tid


def amdahl(serial, cores):
    return 1 / (serial + (1 - serial) / cores)


PROJECTED = (8, 16, 64)


def table(wall, one_core, path):
    """Per stage: its CPU seconds on all threads, the busiest lane's seconds in it and their
    share of the wall, and what Amdahl's law allows if those seconds were all that cannot
    spread over the cores (s = them / the one-core wall)."""
    wall, one_core = float(wall), float(one_core)
    lanes, pass_tid = read_lanes(path)
    print("| stage | busy CPU s, all threads | busiest lane s (which) | share of the wall | "
          "s | Amdahl x8 | x16 | x64 |")
    print("|---|---|---|---|---|---|---|---|")
    rows = [(STAGE_TITLES[stage], sum(lane.stages[stage] for lane in lanes),
             max(lanes, key=lambda lane: lane.stages[stage]), stage) for stage in STAGES]
    rows.append(("**busiest lane, all its stages**", sum(lane.busy() for lane in lanes),
                 lanes[0], None))
    for title, busy, lane, stage in rows:
        most = lane.stages[stage] if stage else lane.busy()
        serial = min(most / one_core, 1)
        print(f"| {title} | {busy:.2f} | {most:.2f} ({lane.name(pass_tid)}) | "
              f"{100 * most / wall:.0f} % | {serial:.3f} | "
              + " | ".join(f"{amdahl(serial, n):.1f}" for n in PROJECTED) + " |")


def bound(wall, one_core, cores, path):
    """Tab-separated: the busiest lane's name, busy seconds and share of the wall (per cent), its
    largest stage and that stage's seconds; s; Amdahl's speed-up at CORES; the pipeline's bound
    at CORES, min(CORES, 1 / s); Amdahl's at each of PROJECTED; and 1 / s, the limit of both.

    Amdahl's law has the serial part run alone; in this pass it runs beside the rest (the pass
    hands each tile to the encoders and goes on), so the wall tends to max(serial, one-core
    wall / N) instead: a pipeline's bound, which Amdahl's law stays below."""
    wall, one_core, cores = float(wall), float(one_core), int(cores)
    lanes, pass_tid = read_lanes(path)
    lane = lanes[0]
    stage, most = lane.stages.most_common(1)[0]
    serial = min(lane.busy() / one_core, 1)
    print("\t".join([lane.name(pass_tid), f"{lane.busy():.2f}", f"{100 * lane.busy() / wall:.0f}",
                     STAGE_TITLES[stage], f"{most:.2f}", f"{serial:.3f}",
                     f"{amdahl(serial, cores):.1f}", f"{min(cores, 1 / serial):.1f}"]
                    + [f"{amdahl(serial, n):.1f}" for n in PROJECTED] + [f"{1 / serial:.1f}"]))


def lane_report(wall, path):
    """Each lane's busy seconds by stage: the six busiest, then the rest together."""
    wall = float(wall)
    lanes, pass_tid = read_lanes(path)
    print("| lane | busy s | share of the wall | "
          + " | ".join(STAGE_TITLES[s] for s in STAGES) + " |")
    print("|---" * (len(STAGES) + 3) + "|")
    for lane in lanes[:6]:
        print(f"| {lane.name(pass_tid)} | {lane.busy():.2f} | {100 * lane.busy() / wall:.0f} % | "
              + " | ".join(f"{lane.stages[s]:.2f}" for s in STAGES) + " |")
    if len(lanes) > 6:
        rest = lanes[6:]
        print(f"| {len(rest)} more lanes | {sum(l.busy() for l in rest):.2f} | at most "
              f"{100 * rest[0].busy() / wall:.0f} % each | "
              + " | ".join(f"{sum(l.stages[s] for l in rest):.2f}" for s in STAGES) + " |")


def deciders(path, limit, which="all"):
    """The frames that decided the most seconds (of the pass's thread alone with "pass"): to
    check and extend the rules."""
    decided = collections.Counter()
    with open(path) as rows:
        for row in rows:
            pid, tid, _, _, _, stage, decider, value = row.rstrip("\n").split("\t")
            if which == "all" or pid == tid:
                decided[(stage, decider)] += float(value)
    for (stage, decider), value in decided.most_common(int(limit)):
        print(f"{value:8.3f} s  {stage:7} {decider[:120]}")


if __name__ == "__main__":
    verbs = {"attribute": (attribute, 1), "table": (table, 3), "bound": (bound, 4),
             "lanes": (lane_report, 2), "deciders": (deciders, 2),
             "pass-deciders": (lambda path, limit: deciders(path, limit, "pass"), 2)}
    if len(sys.argv) < 2 or sys.argv[1] not in verbs or len(sys.argv) != 2 + verbs[sys.argv[1]][1]:
        sys.exit(__doc__)
    verbs[sys.argv[1]][0](*sys.argv[2:])
