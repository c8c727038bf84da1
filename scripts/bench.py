#!/usr/bin/env python3
"""Per-frame costs of the session path next to GStreamer's, as `make bench` prints them.

Every figure is a steady-state cost per frame: a run of N frames is subtracted from a run of 2N
frames of the same program, which cancels start-up, set-up and tear-down. Instructions come from
callgrind (the totals of all threads), wall time and CPU time (perf's task-clock, the scheduler's
account of every thread) from the same subtraction outside valgrind. The peer runs gst-launch-1.0
with the core elements (fakesrc, identity, queue, fakesink) under the same method in the same run.

The hand-off is paced: a frame every PACE_US, so that both threads are idle when it begins, as at
a camera's frame rate. Our driver sleeps between frames; the peer sleeps in an identity element
before the queue (sleep-time), and that element's own instructions, measured in the same run
without the queue, are taken out of the peer's figure. Latency is taken alike on both sides, with
no tracer: CLOCK_MONOTONIC when a frame enters (our enqueueBuffer; a probe on the queue's sink
pad, bench_gst_hop) and when it arrives on the other thread (our HAL callback; a probe on the
sink's pad). Futex calls come from strace for both (run 2N less run N).

The multi-core rows run T sessions (T = 8, or the CPUs less two) fed by T threads in one process,
the same T sessions as T processes started together, and T fakesrc ! identity ! fakesink
pipelines in one gst-launch, each as the wall time of 2N frames per thread less that of N; and one
session fed by 1, 2 and T threads. The idle rows start a session of one and of three pipelines
(and the peer's one and three pipelines, each paced to one buffer a second) and read the process's
threads and resident memory after a second.

    python3 scripts/bench.py [--build DIR] [--quick] [--json FILE] [--only scaling]
    python3 scripts/bench.py --profile SCENARIO [--against SCENARIO] [--frames N]
"""

import argparse
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

# Frames per run (the 2N run has twice as many).
SYNC_FRAMES = 20000
HANDOFF_FRAMES = 1000
WALL_SYNC_FRAMES = 500000
WALL_HANDOFF_FRAMES = 2000
# Pacing of the hand-off runs: a frame every PACE_US (threads idle when it starts), slower under
# valgrind so that each frame still ends before the next.
PACE_US = 500
CALLGRIND_PACE_US = 3000
# A small frame, so that the hand-off rather than the copy is measured.
HANDOFF_BYTES = 32 * 32 * 3 // 2
CHAIN_LONG = 9
TRIALS = 3
CPU_TRIALS = 7
# Frames per feeding thread in the multi-core runs (the 2N run has twice as many).
SCALING_FRAMES = 500000

# Functions counted per frame in the callgrind output, by kind.
CALL_KINDS = {
    "allocations": [r"malloc", r"calloc", r"realloc", r"aligned_alloc", r"posix_memalign",
                    r"g_slice_alloc0?"],
    "locks": [r"pthread_mutex_lock", r"pthread_mutex_trylock", r"g_mutex_lock",
              r"g_rec_mutex_lock"],
    "signals": [r"pthread_cond_signal", r"pthread_cond_broadcast", r"g_cond_signal",
                r"g_cond_broadcast"],
}
CALL_PATTERNS = {kind: re.compile(r"^(?:%s)(?:@.*)?$" % "|".join(names))
                 for kind, names in CALL_KINDS.items()}


class Bench:
    def __init__(self, build, quick, verbose, instructions_only=False):
        self.driver = os.path.join(build, "bench", "bench_driver")
        self.session_bench = os.path.join(build, "bench", "bench_session")
        self.gst_hop = os.path.join(build, "bench", "bench_gst_hop")
        self.quick = quick
        self.instructions_only = instructions_only
        self.verbose = verbose
        self.tmp = tempfile.mkdtemp(prefix="kivbench.")
        self.env = dict(os.environ, KIV_LOG_LEVEL="1", GST_DEBUG="0")
        self.perf = self.perf_works()
        # Hand-off frames the library dropped (its queue was full), by kind of run:
        # [dropped, frames, runs].
        self.dropped = {}

    def perf_works(self):
        done = subprocess.run(["perf", "stat", "-x,", "-e", "task-clock", "--", "true"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0 or "task-clock" not in done.stderr:
            print("bench: perf stat does not work here, CPU time from getrusage (tick-sampled)",
                  file=sys.stderr)
            return False
        return True

    def frames(self, n):
        return max(n // 10, 50) if self.quick else n

    def log(self, text):
        if self.verbose:
            print(text, file=sys.stderr, flush=True)

    # --- running -------------------------------------------------------------------------------

    def run(self, cmd, env=None):
        self.log("  $ " + " ".join(cmd))
        done = subprocess.run(cmd, env=env or self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit("bench: %s failed (%d):\n%s" % (cmd[0], done.returncode, done.stderr))
        fields = dict(item.split("=", 1) for item in done.stdout.split() if "=" in item)
        if fields.get("scenario") == "handoff":
            kind = "under callgrind" if cmd[0] == "valgrind" else (
                "for latency" if "--latency" in cmd else "for time")
            runs = self.dropped.setdefault(kind, [0, 0, 0])
            runs[0] += int(fields["dropped"])
            runs[1] += int(fields["frames"])
            runs[2] += 1
        return done.stdout

    def callgrind(self, cmd, tag):
        out = os.path.join(self.tmp, tag + ".callgrind")
        self.run(["valgrind", "--tool=callgrind", "--fair-sched=yes",
                  "--callgrind-out-file=" + out] + cmd)
        return out

    def timed(self, cmd, env=None):
        """Wall and CPU seconds of one run of cmd (every thread's, from perf's task-clock)."""
        stat = os.path.join(self.tmp, "perf.csv")
        prefix = ["perf", "stat", "-x,", "-e", "task-clock", "-o", stat, "--"] if self.perf else []
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        stdout = self.run(prefix + cmd, env)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        if self.perf:
            with open(stat) as text:
                for line in text:
                    fields = line.split(",")
                    if len(fields) > 2 and fields[2] == "task-clock":
                        cpu = float(fields[0]) / 1e3
        return wall, cpu, stdout

    # --- per-frame figures ---------------------------------------------------------------------

    def per_frame_callgrind(self, make_cmd, n, tag):
        """Instructions and counted calls per frame: callgrind of 2N minus callgrind of N."""
        small = parse_callgrind(self.callgrind(make_cmd(n), "%s.%d" % (tag, n)))
        large = parse_callgrind(self.callgrind(make_cmd(2 * n), "%s.%d" % (tag, 2 * n)))
        result = {"instructions": (large["instructions"] - small["instructions"]) / n}
        for kind in CALL_KINDS:
            result[kind] = (large[kind] - small[kind]) / n
        self.log("  %s: %s" % (tag, result))
        return result

    def per_frame_times(self, makers, n, trials):
        """Wall and CPU nanoseconds per frame of each command, (run 2N - run N), for each of
        `trials` trials; the commands take turns so that drift of the machine hits all alike."""
        times = {name: {"wall": [], "cpu": []} for name in makers}
        for _ in range(1 if self.quick else trials):
            for name, make_cmd in makers.items():
                wall_n, cpu_n, _ = self.timed(make_cmd(n))
                wall_2n, cpu_2n, _ = self.timed(make_cmd(2 * n))
                times[name]["wall"].append((wall_2n - wall_n) / n * 1e9)
                times[name]["cpu"].append((cpu_2n - cpu_n) / n * 1e9)
        self.log("  times: %s" % times)
        return times

    # --- ours ----------------------------------------------------------------------------------

    def ours(self, scenario, *extra):
        return lambda n: [self.driver, scenario, str(n)] + list(extra)

    def ours_latency(self, n):
        out = self.run(self.ours("handoff", "--pace-us", str(PACE_US), "--latency")(n))
        fields = dict(item.split("=", 1) for item in out.split())
        return float(fields["p50_ns"])

    def ours_async_caller(self):
        """Median over 5 runs of the 1080p caller time, of a bare memcpy of the frame and of the
        memcpy followed by one wake, in ns; the benchmark takes ours and the floor in turn (the
        bare memcpy is the floor's copy timed to its end)."""
        out = self.run([self.session_bench,
                        "--benchmark_filter=^BM_AsyncCaller1080p",
                        "--benchmark_repetitions=%d" % (2 if self.quick else 5),
                        "--benchmark_min_time=%s" % ("0.05" if self.quick else "0.3"),
                        "--benchmark_format=json"])
        runs = {"caller_ns": [], "memcpy_ns": [], "memcpy_wake_ns": []}
        for entry in json.loads(out)["benchmarks"]:
            if entry.get("run_type") == "iteration":
                for name in runs:
                    runs[name].append(entry[name])
        return tuple(statistics.median(runs[name])
                     for name in ("caller_ns", "memcpy_ns", "memcpy_wake_ns"))

    # --- the peer ------------------------------------------------------------------------------

    @staticmethod
    def gst_chain(identities):
        def make(n):
            cmd = ["gst-launch-1.0", "-q", "fakesrc", "num-buffers=%d" % n, "silent=true"]
            for _ in range(identities):
                cmd += ["!", "identity", "silent=true"]
            return cmd + ["!", "fakesink", "silent=true", "sync=false"]
        return make

    @staticmethod
    def gst_handoff(pace_us, queue=True):
        """Small buffers, paced by an identity that sleeps before each push, through a queue."""
        def make(n):
            cmd = ["gst-launch-1.0", "-q", "fakesrc", "num-buffers=%d" % n, "silent=true",
                   "sizetype=fixed", "sizemax=%d" % HANDOFF_BYTES]
            if pace_us:
                cmd += ["!", "identity", "silent=true", "sleep-time=%d" % pace_us]
            if queue:
                cmd += ["!", "queue", "silent=true"]
            return cmd + ["!", "fakesink", "silent=true", "sync=false"]
        return make

    def gst_latency(self, n):
        """The queue hop's p50 latency, timed like ours (probes, CLOCK_MONOTONIC, no tracer)."""
        out = self.run([self.gst_hop, str(n), str(PACE_US), str(HANDOFF_BYTES)])
        fields = dict(item.split("=", 1) for item in out.split())
        return float(fields["p50_ns"])

    # --- synchronisation -----------------------------------------------------------------------

    def futex_calls(self, make_cmd, n):
        """Futex system calls per frame (every thread), from strace: run 2N less run N."""
        def count(frames):
            out = os.path.join(self.tmp, "strace.txt")
            self.run(["strace", "-f", "-c", "-e", "trace=futex", "-o", out] + make_cmd(frames))
            with open(out) as text:
                for line in text:
                    fields = line.split()
                    if fields and fields[-1] == "futex":
                        return int(fields[3])
            return 0
        return (count(2 * n) - count(n)) / n

    # --- several cores -------------------------------------------------------------------------

    @staticmethod
    def scaling_threads():
        cpus = len(os.sched_getaffinity(0))
        return max(2, min(8, cpus - 2)) if cpus >= 4 else max(1, cpus)

    def wall_of(self, commands):
        """Wall seconds of running `commands` at once, to the end of the last."""
        for cmd in commands:
            self.log("  $ " + " ".join(cmd))
        start = time.perf_counter()
        procs = [subprocess.Popen(cmd, env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for cmd in commands]
        for proc, cmd in zip(procs, commands):
            _, err = proc.communicate()
            if proc.returncode != 0:
                sys.exit("bench: %s failed (%d):\n%s" % (cmd[0], proc.returncode, err))
        return time.perf_counter() - start

    def rate(self, make_commands, frames_total, n):
        """Frames per second over (run of 2N - run of N), median of the trials."""
        rates = []
        for _ in range(1 if self.quick else TRIALS):
            small = self.wall_of(make_commands(n))
            large = self.wall_of(make_commands(2 * n))
            rates.append(frames_total(n) / max(large - small, 1e-9))
        return statistics.median(rates)

    def scaling(self):
        t = self.scaling_threads()
        n = self.frames(SCALING_FRAMES)
        f = {"threads": t, "cpus": len(os.sched_getaffinity(0))}
        driver = lambda k, feeders=1: [self.driver, "sync", str(k), "--sessions", str(t)] if \
            feeders == 1 else [self.driver, "sync", str(k), "--sessions", "1", "--feeders",
                               str(feeders)]
        f["one_process"] = self.rate(lambda k: [driver(k)], lambda k: t * k, n)
        f["processes"] = self.rate(
            lambda k: [[self.driver, "sync", str(k), "--sessions", "1"] for _ in range(t)],
            lambda k: t * k, n)

        def gst(k):
            cmd = ["gst-launch-1.0", "-q"]
            for _ in range(t):
                cmd += ["fakesrc", "num-buffers=%d" % k, "silent=true", "!", "identity",
                        "silent=true", "!", "fakesink", "silent=true", "sync=false"]
            return [cmd]
        f["gst"] = self.rate(gst, lambda k: t * k, n)
        f["one_session"] = {}
        for feeders in sorted({1, 2, t}):
            f["one_session"][feeders] = self.rate(
                lambda k, fe=feeders: [[self.driver, "sync", str(k), "--sessions", "1",
                                        "--feeders", str(fe)]], lambda k, fe=feeders: fe * k, n)
        return f

    # --- idle cost -----------------------------------------------------------------------------

    def idle(self):
        f = {}
        for pipelines in (1, 3):
            out = self.run([self.driver, "sync", "0", "--idle", str(pipelines)])
            fields = dict(item.split("=", 1) for item in out.split())
            f["ours%d" % pipelines] = (int(fields["threads"]), int(fields["rss_kb"]))
            cmd = ["gst-launch-1.0", "-q"]
            for _ in range(pipelines):
                cmd += ["fakesrc", "silent=true", "!", "identity", "silent=true",
                        "sleep-time=1000000", "!", "fakesink", "silent=true", "sync=false"]
            proc = subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(1.5)
            threads, rss = 0, 0
            with open("/proc/%d/status" % proc.pid) as status:
                for line in status:
                    if line.startswith("Threads:"):
                        threads = int(line.split()[1])
                    elif line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
            proc.kill()
            proc.wait()
            f["gst%d" % pipelines] = (threads, rss)
        return f

    # --- the table -----------------------------------------------------------------------------

    def measure(self):
        f = {}
        n_sync = self.frames(SYNC_FRAMES)
        n_handoff = self.frames(HANDOFF_FRAMES)
        # The first run after an install builds GStreamer's registry; keep that out of valgrind.
        self.run(self.gst_chain(1)(1))

        print("measuring instructions (callgrind) ...", file=sys.stderr, flush=True)
        pace = ["--pace-us", str(CALLGRIND_PACE_US)]
        f["sync"] = self.per_frame_callgrind(self.ours("sync"), n_sync, "sync")
        f["chain"] = self.per_frame_callgrind(self.ours("chain:%d" % CHAIN_LONG), n_sync, "chain")
        f["roots4"] = self.per_frame_callgrind(self.ours("roots:4"), n_sync, "roots4")
        f["roots64"] = self.per_frame_callgrind(self.ours("roots:64"), n_sync, "roots64")
        f["cameras1"] = self.per_frame_callgrind(self.ours("cameras:1"), n_sync, "cameras1")
        f["cameras8"] = self.per_frame_callgrind(self.ours("cameras:8"), n_sync, "cameras8")
        # Our hand-off as run, less what the driver's own pacing costs (its sleep between
        # frames), as the peer's pacing is taken out of its figure below.
        paced_ours = self.per_frame_callgrind(self.ours("handoff", *pace), n_handoff, "handoff")
        pacer_ours = self.per_frame_callgrind(self.ours("handoff", "--pace-only", *pace),
                                              n_handoff, "handoff_pacer")
        f["handoff_paced"] = paced_ours
        f["handoff"] = {k: paced_ours[k] - pacer_ours[k] for k in paced_ours}
        f["gst_sync"] = self.per_frame_callgrind(self.gst_chain(1), n_sync, "gst_sync")
        f["gst_chain"] = self.per_frame_callgrind(self.gst_chain(CHAIN_LONG), n_sync, "gst_chain")
        # The hop as the peer runs it, paced by a sleeping identity whose own cost (the paced
        # pipeline without the queue, less the bare one) is taken out.
        paced = self.per_frame_callgrind(self.gst_handoff(CALLGRIND_PACE_US), n_handoff,
                                         "gst_queue_paced")
        pacer = self.per_frame_callgrind(self.gst_handoff(CALLGRIND_PACE_US, queue=False),
                                         n_handoff, "gst_pacer")
        bare = self.per_frame_callgrind(self.gst_handoff(0, queue=False), n_sync, "gst_bare")
        f["gst_queue_paced"] = paced
        f["gst_queue"] = {k: paced[k] - pacer[k] + bare[k] for k in paced}

        if self.instructions_only:
            return f
        print("counting futex calls (strace) ...", file=sys.stderr, flush=True)
        f["sync"]["futex"] = self.futex_calls(self.ours("sync"), n_sync)
        f["gst_sync"]["futex"] = self.futex_calls(self.gst_chain(1), n_sync)
        f["handoff"]["futex"] = self.futex_calls(self.ours("handoff", "--pace-us", str(PACE_US)),
                                                 n_handoff)
        f["gst_queue"]["futex"] = self.futex_calls(self.gst_handoff(PACE_US), n_handoff)
        print("measuring several cores and the idle cost ...", file=sys.stderr, flush=True)
        f["scaling"] = self.scaling()
        f["idle"] = self.idle()
        print("measuring time ...", file=sys.stderr, flush=True)
        n_wall = self.frames(WALL_SYNC_FRAMES)
        n_wall_handoff = self.frames(WALL_HANDOFF_FRAMES)
        sync = self.per_frame_times({"ours": self.ours("sync"), "gst": self.gst_chain(1)},
                                    n_wall, TRIALS)
        f["sync_ns"] = statistics.median(sync["ours"]["wall"])
        f["gst_sync_ns"] = statistics.median(sync["gst"]["wall"])
        # Waking a sleeping thread dominates the hand-off's CPU time and varies from run to
        # run, hence the larger number of trials.
        handoff = self.per_frame_times(
            {"ours": self.ours("handoff", "--pace-us", str(PACE_US)),
             "gst": self.gst_handoff(PACE_US)}, n_wall_handoff, CPU_TRIALS)
        f["handoff_cpu_ns"] = statistics.median(handoff["ours"]["cpu"])
        f["gst_queue_cpu_ns"] = statistics.median(handoff["gst"]["cpu"])
        f["handoff_cpu_trial_ratios"] = sorted(
            o / g for o, g in zip(handoff["ours"]["cpu"], handoff["gst"]["cpu"]))
        ours_p50, gst_p50 = [], []
        for _ in range(1 if self.quick else CPU_TRIALS):
            ours_p50.append(self.ours_latency(2 * n_wall_handoff))
            gst_p50.append(self.gst_latency(2 * n_wall_handoff))
        f["handoff_p50_ns"] = statistics.median(ours_p50)
        f["gst_queue_p50_ns"] = statistics.median(gst_p50)
        f["handoff_p50_trial_ratios"] = sorted(o / g for o, g in zip(ours_p50, gst_p50))
        f["async_caller_ns"], f["memcpy_ns"], f["memcpy_wake_ns"] = self.ours_async_caller()
        return f


def parse_callgrind(path):
    """Total instructions and calls of the counted functions in one callgrind output file."""
    names = {}
    counts = {kind: 0 for kind in CALL_KINDS}
    instructions = None
    target = None
    name_re = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")
    with open(path, errors="replace") as data:
        for line in data:
            if line.startswith(("fn=", "cfn=")):
                match = name_re.match(line.rstrip("\n"))
                if match:
                    ident, name = match.groups()
                    if name is not None:
                        names[ident] = name
                    if line.startswith("cfn="):
                        target = names.get(ident)
            elif line.startswith("calls=") and target is not None:
                calls = int(line.split()[0][len("calls="):])
                for kind, pattern in CALL_PATTERNS.items():
                    if pattern.match(target):
                        counts[kind] += calls
                target = None
            elif line.startswith("totals:"):
                instructions = int(line.split()[1])
            elif line.startswith("summary:") and instructions is None:
                instructions = int(line.split()[1])
    if instructions is None:
        sys.exit("bench: no totals in " + path)
    counts["instructions"] = instructions
    return counts


def table(f):
    """The figures side by side, each against its goal (the verdict is the goal's)."""
    rows = []

    def row(figure, ours, peer, ratio, target, met):
        rows.append((figure, ours, peer, ratio, target, met))

    def num(value, digits=0):
        return "{:,.{}f}".format(value, digits)

    def verdict(ok):
        return "met" if ok else "NOT MET"

    if "sync" in f:
        sync = f["sync"]["instructions"]
        gst_sync = f["gst_sync"]["instructions"]
        row("sync frame, 1 inline node: instructions", num(sync), num(gst_sync),
            "%.2f" % (sync / gst_sync), "<= 0.50 (aim 0.40)", verdict(sync <= 0.5 * gst_sync))
        if "sync_ns" in f:
            row("sync frame, 1 inline node: ns", num(f["sync_ns"]), num(f["gst_sync_ns"]),
                "%.2f" % (f["sync_ns"] / f["gst_sync_ns"]), "-", "-")
        node = (f["chain"]["instructions"] - sync) / (CHAIN_LONG - 1)
        gst_node = (f["gst_chain"]["instructions"] - gst_sync) / (CHAIN_LONG - 1)
        row("each further inline node: instructions", num(node), num(gst_node),
            "%.2f" % (node / gst_node), "<= 680", verdict(node <= 680))
        roots = f["roots64"]["instructions"] / f["roots4"]["instructions"]
        row("64 root nodes vs 4, frame's root last", "%s vs %s" % (
            num(f["roots64"]["instructions"]), num(f["roots4"]["instructions"])), "-",
            "%.2fx" % roots, "<= 1.10x", verdict(roots <= 1.10))
        cams = f["cameras8"]["instructions"] / f["cameras1"]["instructions"]
        row("8 cameras vs 1", "%s vs %s" % (
            num(f["cameras8"]["instructions"]), num(f["cameras1"]["instructions"])), "-",
            "%.2fx" % cams, "<= 1.10x", verdict(cams <= 1.10))
    if "async_caller_ns" in f:
        floor = f["async_caller_ns"] / f["memcpy_wake_ns"]
        row("async 1080p NV12: caller's us in enqueueBuffer (median of 5, taken in turn)",
            num(f["async_caller_ns"] / 1e3, 1), "floor " + num(f["memcpy_wake_ns"] / 1e3, 1),
            "%.2fx" % floor, "<= 1.05x floor", verdict(floor <= 1.05))
        row("  the floor: a memcpy of the frame, then waking a sleeping thread",
            num(f["memcpy_wake_ns"] / 1e3, 1), "memcpy " + num(f["memcpy_ns"] / 1e3, 1),
            "%.2fx" % (f["memcpy_wake_ns"] / f["memcpy_ns"]), "-", "-")
        lat = f["handoff_p50_ns"] / f["gst_queue_p50_ns"]
        row("async hand-off, %d B frame: p50 latency us (median, probes alike)" % HANDOFF_BYTES,
            num(f["handoff_p50_ns"] / 1e3, 1), num(f["gst_queue_p50_ns"] / 1e3, 1), "%.2f" % lat,
            "<= 1.00", verdict(lat <= 1.0))
        cpu = f["handoff_cpu_ns"] / f["gst_queue_cpu_ns"]
        row("async hand-off: CPU us per frame (median)", num(f["handoff_cpu_ns"] / 1e3, 1),
            num(f["gst_queue_cpu_ns"] / 1e3, 1), "%.2f" % cpu, "<= 1.00", verdict(cpu <= 1.0))
    if "handoff" in f:
        handoff = f["handoff"]["instructions"]
        gst_queue = f["gst_queue"]["instructions"]
        row("async hand-off: instructions", num(handoff), num(gst_queue),
            "%.2f" % (handoff / gst_queue), "<= 0.60", verdict(handoff <= 0.6 * gst_queue))
        for key, peer, label in (("sync", "gst_sync", "sync frame"),
                                 ("handoff", "gst_queue", "async hand-off")):
            kinds = list(CALL_KINDS) + (["futex"] if "futex" in f[key] else [])
            row("%s: %s" % (label, " / ".join(
                k.replace("locks", "mutex locks").replace("futex", "futex calls")
                for k in kinds)),
                " / ".join(num(f[key][k], 1) for k in kinds),
                " / ".join(num(f[peer][k], 1) for k in kinds), "-", "-", "-")
    if "scaling" in f:
        sc = f["scaling"]
        t = sc["threads"]
        row("%d sessions fed by %d threads, one process (%d CPUs): frames/s" % (t, t, sc["cpus"]),
            num(sc["one_process"]), num(sc["gst"]), "%.2f" % (sc["one_process"] / sc["gst"]),
            ">= 2.00 (%d pipelines, one gst-launch)" % t,
            verdict(sc["one_process"] >= 2 * sc["gst"]))
        row("  the same %d sessions as %d processes (the machine's limit)" % (t, t),
            num(sc["processes"]), "-", "%.2f" % (sc["one_process"] / sc["processes"]),
            ">= 0.90 (one process / processes)",
            verdict(sc["one_process"] >= 0.9 * sc["processes"]))
        feeders = sorted(sc["one_session"], key=int)
        row("  one session fed by %s threads: frames/s" % " / ".join(str(k) for k in feeders),
            " / ".join(num(sc["one_session"][k]) for k in feeders), "-", "-",
            "bound by the session mutex", "-")
    if "idle" in f:
        idle = f["idle"]
        for pipelines in (1, 3):
            ours, peer = idle["ours%d" % pipelines], idle["gst%d" % pipelines]
            row("idle session, %d pipeline%s: threads / resident MiB" % (
                pipelines, "s" if pipelines > 1 else ""),
                "%d / %.1f" % (ours[0], ours[1] / 1024), "%d / %.1f" % (peer[0], peer[1] / 1024),
                "-", "-", "-")

    headers = ("figure (per frame unless said)", "ours", "GStreamer", "ratio", "goal", "")
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
    lines = []
    for r in [headers] + rows:
        lines.append("  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w) if i < 4
                               else str(c).ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
    lines.insert(1, "-" * len(lines[0]))
    return "\n".join(line.rstrip() for line in lines)


def parse_function_costs(path):
    """Self and inclusive instructions of every function (by name, all threads) in one
    callgrind output file."""
    names, costs = {}, {}
    current, after_call = None, False
    name_re = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")
    with open(path, errors="replace") as data:
        for line in data:
            first = line[:1]
            if first.isdigit() or first in "+-*":
                if current is not None:
                    fields = line.split()
                    if len(fields) >= 2:
                        entry = costs.setdefault(current, [0, 0])
                        cost = int(fields[1])
                        entry[1] += cost
                        if not after_call:
                            entry[0] += cost
                after_call = False
            elif line.startswith(("fn=", "cfn=")):
                match = name_re.match(line.rstrip("\n"))
                if match:
                    ident, name = match.groups()
                    if name is not None:
                        names[ident] = name
                    if line.startswith("fn="):
                        current = names.get(ident)
            elif line.startswith("calls="):
                after_call = True
    return costs


def profile(bench, scenario, frames, against):
    """Per-frame self and inclusive instructions of every function, as callgrind of 2N frames
    less callgrind of N (every thread: the pool's too), optionally next to another scenario."""
    def per_frame(name):
        extra = ["--pace-us", str(CALLGRIND_PACE_US)] if name in ("handoff", "async1080p") else []
        tag = re.sub(r"\W", "_", name)
        runs = [parse_function_costs(bench.callgrind([bench.driver, name, str(n)] + extra,
                                                     "profile.%s.%d" % (tag, n)))
                for n in (frames, 2 * frames)]
        result = {}
        for fn in set(runs[0]) | set(runs[1]):
            small, large = runs[0].get(fn, [0, 0]), runs[1].get(fn, [0, 0])
            result[fn] = [(large[0] - small[0]) / frames, (large[1] - small[1]) / frames]
        return result

    def short(fn):
        fn = fn.replace("std::__cxx11::basic_string<char, std::char_traits<char>, "
                        "std::allocator<char> >", "std::string")
        return fn if len(fn) <= 110 else fn[:107] + "..."

    first = per_frame(scenario)
    second = per_frame(against) if against else None
    total = sum(c[0] for c in first.values())
    print("%s: %.0f instructions per frame (%d vs %d frames)" % (scenario, total, 2 * frames,
                                                                 frames))
    for title, index in (("inclusive", 1), ("self", 0)):
        if second is None:
            print("\n%10s  function (%s, per frame)" % (title, title))
            rows = sorted(first.items(), key=lambda kv: -kv[1][index])
            for fn, cost in rows[:60]:
                if abs(cost[index]) >= 5:
                    print("%10.0f  %s" % (cost[index], short(fn)))
        else:
            print("\n%10s %10s %10s  function (%s, per frame)" % (scenario, against, "diff",
                                                                   title))
            keys = set(first) | set(second)
            diff = {fn: first.get(fn, [0, 0])[index] - second.get(fn, [0, 0])[index]
                    for fn in keys}
            for fn in sorted(keys, key=lambda k: -abs(diff[k]))[:60]:
                if abs(diff[fn]) >= 5:
                    print("%10.0f %10.0f %10.0f  %s" % (first.get(fn, [0, 0])[index],
                                                       second.get(fn, [0, 0])[index], diff[fn],
                                                       short(fn)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/bench", help="build folder (default %(default)s)")
    parser.add_argument("--quick", action="store_true", help="a tenth of the frames: a smoke run")
    parser.add_argument("--json", help="also write every figure to this file")
    parser.add_argument("--instructions", action="store_true",
                        help="callgrind figures only (about a minute, and exact)")
    parser.add_argument("--profile", metavar="SCENARIO",
                        help="print the per-frame callgrind profile of one driver scenario")
    parser.add_argument("--against", metavar="SCENARIO",
                        help="with --profile: side by side with this scenario, and the difference")
    parser.add_argument("--frames", type=int, default=5000, help="frames of --profile")
    parser.add_argument("--only", choices=["scaling"],
                        help="only the multi-core rows (run it under taskset -c to pick CPUs)")
    parser.add_argument("-v", "--verbose", action="store_true", help="show each command")
    args = parser.parse_args()

    for tool in ("valgrind", "callgrind_annotate", "gst-launch-1.0", "strace"):
        if shutil.which(tool) is None:
            sys.exit("bench: %s is missing; run scripts/install-deps.sh --bench" % tool)
    bench = Bench(args.build, args.quick, args.verbose, args.instructions)
    for program in (bench.driver, bench.gst_hop):
        if not os.access(program, os.X_OK):
            sys.exit("bench: %s is not built" % program)
    try:
        if args.profile:
            profile(bench, args.profile, args.frames, args.against)
            return
        if args.only == "scaling":
            print(table({"scaling": bench.scaling()}))
            return
        figures = bench.measure()
        if args.json:
            with open(args.json, "w") as out:
                json.dump(figures, out, indent=2, sort_keys=True)
        print(table(figures))
        if args.instructions:
            return
        ratios = figures["handoff_cpu_trial_ratios"]
        latency = figures["handoff_p50_trial_ratios"]
        notes = (
            "Steady state per frame (run of 2N minus run of N): N = %d sync and %d hand-off "
            "frames under callgrind, %d and %d for time; the hand-off paced at %d us (%d us "
            "under valgrind). Our hand-off: %s instructions as run, less the driver's pacing "
            "loop's %s. GStreamer's hand-off: fakesrc ! identity sleep-time ! queue ! "
            "fakesink, %s instructions as run, less the pacing identity's %s. Over %d trials "
            "the hand-off's latency ratio ranged from %.2f to %.2f and its CPU ratio from %.2f "
            "to %.2f; the medians of each side are shown. Mutex locks count pthread and GLib "
            "mutex calls; our spin locks are inline and not counted (atomic read-modify-writes are "
            "not counted on either side). The 1080p caller time and "
            "its floor are taken in turn in every iteration, each after the thread has slept; "
            "each copies into a buffer written once per iteration and wakes a thread woken once "
            "per iteration, and the bare memcpy is the floor's copy timed to its end.%s" % (
                bench.frames(SYNC_FRAMES), bench.frames(HANDOFF_FRAMES),
                bench.frames(WALL_SYNC_FRAMES), bench.frames(WALL_HANDOFF_FRAMES), PACE_US,
                CALLGRIND_PACE_US, "{:,.0f}".format(figures["handoff_paced"]["instructions"]),
                "{:,.0f}".format(figures["handoff_paced"]["instructions"] -
                                 figures["handoff"]["instructions"]),
                "{:,.0f}".format(figures["gst_queue_paced"]["instructions"]),
                "{:,.0f}".format(figures["gst_queue_paced"]["instructions"] -
                                 figures["gst_queue"]["instructions"]),
                len(ratios), latency[0], latency[-1], ratios[0], ratios[-1],
                "" if bench.perf else " CPU from getrusage: perf stat did not work."))
        print("\n" + textwrap.fill(notes, width=100))
        for kind, (dropped, frames, runs) in sorted(bench.dropped.items()):
            if dropped > 0:
                print("warning: the context's pool fell behind and dropped %d of %d hand-off "
                      "frames in %d runs %s (a busy machine); those figures are less sure" % (
                          dropped, frames, runs, kind))
    finally:
        shutil.rmtree(bench.tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
