# SPDX-License-Identifier: Apache-2.0
# run_load.py - the driver of bench/run-load: the module's cycle timer beside
# cyclictest, both at the same time under the same load, and the table of
# bench/RESULTS.md's section "Timer under a full CPU load".
#
# Four measurements, each a pair of processes on a pair of processors of its
# own: the module's timer (bench_rt_load, its thread pinned as plc-host
# --cpu pins the cycle thread) and cyclictest (its measuring thread pinned
# with -a), at 1 ms and 20 ms, with plc-host's real-time settings beside
# `cyclictest -m --policy=fifo -p80` and without them beside cyclictest in
# the normal class. A run is ten rounds: the two sides swap processors
# from round to round, and from run to run each measurement moves to another pair,
# since on a shared machine one processor is often noisier than another.
# Each run's ratios are shown, and the runs pooled.
#
# Lateness is compared in whole microseconds, cut as cyclictest cuts its
# own (a sample of 16.9 us counts as 16); every percentile of either side
# is the smallest value that many samples do not exceed.
#
#   run_load.py BENCH_RT_LOAD QUICK(0|1) RESULTS_MD
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

bench, quick, results = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
MEASUREMENTS = [(mode, period) for mode in ("rt", "normal") for period in (1, 20)]
# Wake-ups per round: both periods take 10 s a round in a full run, ten
# rounds a run, so that the two sides meet a passing burst of other work
# on either processor about as often.
COUNTS = {1: 20, 20: 5} if quick else {1: 10000, 20: 500}
RUNS, ROUNDS = (1, 2) if quick else (3, 10)
REFERENCE_CLASS = {"rt": ["-m", "--policy=fifo", "-p80"], "normal": ["--policy=other"]}  # -p0 would be FIFO
OURS_CLASS = {"rt": ["--rt"], "normal": []}
MODE_LABEL = {"rt": "--rt-priority 80 --lock-memory", "normal": "no real-time setting"}
REFERENCE_LABEL = {"rt": "cyclictest -m --policy=fifo -p80", "normal": "cyclictest, normal class"}


def processor_pairs():
    """Pairs of allowed processors from the highest down, at most one per measurement."""
    cpus = sorted(os.sched_getaffinity(0))
    pairs = [(cpus[-1 - 2 * i], cpus[-2 - 2 * i]) for i in range(min(len(cpus) // 2, len(MEASUREMENTS)))]
    return pairs or [(None, None)]


def load_average():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def run_round(out, run, round_, pairs):
    """One round of every measurement, as many at once as there are pairs."""
    for wave in range(0, len(MEASUREMENTS), len(pairs)):
        procs = []
        for slot, (mode, period) in enumerate(MEASUREMENTS[wave:wave + len(pairs)]):
            a, b = pairs[(slot + run) % len(pairs)]
            if round_ % 2:
                a, b = b, a
            count = COUNTS[period]
            tag = f"{mode}.{period}.{run}.{round_}"
            reference = ["cyclictest", "-q", "--default-system", *REFERENCE_CLASS[mode], "-t1",
                         "-i", str(period * 1000), "-l", str(count), "-h", "100000"]
            ours = [bench, *OURS_CLASS[mode], str(period), str(count)]
            if a is not None:
                reference[1:1] = ["-a", str(a)]
                ours[1:1] = ["--cpu", str(b)]
            procs.append(subprocess.Popen(reference, stdout=open(os.path.join(out, "ref." + tag), "w"),
                                          stderr=subprocess.DEVNULL))
            procs.append(subprocess.Popen(ours, stdout=open(os.path.join(out, "ours." + tag), "w")))
        for p in procs:
            p.wait()
        failed = [p.args[0] for p in procs if p.returncode != 0 and p.args[0] == bench]
        if failed:
            sys.exit(f"run_load: {bench} failed")


def reference_histogram(path):
    """cyclictest's histogram (whole us -> count) and its maximum."""
    counts, top = {}, None
    for line in open(path):
        m = re.match(r"^(\d+)\s+(\d+)\s*$", line)
        if m and int(m.group(2)):
            counts[int(m.group(1))] = counts.get(int(m.group(1)), 0) + int(m.group(2))
        m = re.match(r"# Max Latencies:\s+(\d+)", line)
        if m:
            top = int(m.group(1))
    if top is not None and counts and top > max(counts):  # beyond the histogram: its maximum
        counts[top] = counts.get(top, 0)
    return counts, top


def our_histogram(path):
    counts = {}
    for word in open(path).read().split():
        us = int(float(word))  # cut to whole us, as cyclictest does
        counts[us] = counts.get(us, 0) + 1
    return counts, (max(counts) if counts else None)


def merged(histograms):
    counts = {}
    for h, _ in histograms:
        for us, c in h.items():
            counts[us] = counts.get(us, 0) + c
    tops = [t for _, t in histograms if t is not None]
    return counts, (max(tops) if tops else None)


def figures(histogram):
    """Samples, p50, p99 and the maximum of a histogram."""
    counts, top = histogram
    total = sum(counts.values())

    def percentile(p):
        want, seen = -(-p * total // 100), 0  # ceil
        for us in sorted(counts):
            seen += counts[us]
            if seen >= want:
                return us
        return float("nan")
    return total, percentile(50), percentile(99), (top if top is not None else float("nan"))


def ratio(a, b):
    return a / b if b else float("inf")


def main():
    pairs = processor_pairs()
    out = tempfile.mkdtemp(prefix="plc-run-load-")
    load_before = load_average()
    stress = None
    if not quick:
        stress = subprocess.Popen(["stress-ng", "--cpu", str(os.cpu_count()), "--quiet"])
        time.sleep(1)
    run_loads = []
    try:
        for run in range(RUNS):
            run_loads.append(load_average())
            for round_ in range(ROUNDS):
                run_round(out, run, round_, pairs)
    finally:
        if stress:
            stress.terminate()
            stress.wait()
    load_after = load_average()
    try:
        rows = summarise(out)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    write_results(rows, pairs, load_before, run_loads, load_after)
    return 0


def summarise(out):
    """One table row per measurement: pooled figures and each run's ratios."""
    rows = []
    for mode, period in MEASUREMENTS:
        per_run = []
        for run in range(RUNS):
            ours = merged([our_histogram(os.path.join(out, f"ours.{mode}.{period}.{run}.{r}")) for r in range(ROUNDS)])
            ref = merged([reference_histogram(os.path.join(out, f"ref.{mode}.{period}.{run}.{r}")) for r in range(ROUNDS)])
            per_run.append((ours, ref))
        pooled_ours = figures(merged([o for o, _ in per_run]))
        pooled_ref = figures(merged([r for _, r in per_run]))
        run_figures = [(figures(o), figures(r)) for o, r in per_run]
        p99_ratios = [ratio(o[2], r[2]) for o, r in run_figures]
        max_ratios = [ratio(o[3], r[3]) for o, r in run_figures]
        judged = mode == "rt"
        met = all(x <= 1.2 for x in p99_ratios) and all(x <= 2 for x in max_ratios)
        rows.append((f"{period} ms, {MODE_LABEL[mode]}", f"{pooled_ours[0]} / {pooled_ref[0]}",
                     "{} / {} / {}".format(*pooled_ours[1:]), "{} / {} / {}".format(*pooled_ref[1:]),
                     f"{ratio(pooled_ours[2], pooled_ref[2]):.2f}", " / ".join(f"{x:.2f}" for x in p99_ratios),
                     f"{ratio(pooled_ours[3], pooled_ref[3]):.2f}", " / ".join(f"{x:.2f}" for x in max_ratios),
                     ("p99 <= 1.2 x, max <= 2 x in every run: " + ("yes" if met else "NO")) if judged else "(reported)"))
    return rows


def write_results(rows, pairs, load_before, run_loads, load_after):
    head = ("period, module's settings", "samples (module / cyclictest)", "module p50 / p99 / max (us)",
            "cyclictest p50 / p99 / max (us)", "p99 ratio, pooled", "p99 ratio, each run",
            "max ratio, pooled", "max ratio, each run", "target")
    table = "\n".join(["| " + " | ".join(head) + " |", "|" + "---|" * len(head)] +
                      ["| " + " | ".join(r) + " |" for r in rows])
    print(table)
    if quick:
        return
    pair_text = ", ".join(f"{a}+{b}" for a, b in pairs)
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    section = (
        f"## Timer under a full CPU load\n\n"
        f"{stamp}, {os.cpu_count()} processors, `stress-ng --cpu {os.cpu_count()}` on every one of them. "
        f"The machine is shared with other work (builds and tests of other branches), which adds to the "
        f"load: load average {load_before} before the run, {' then '.join(run_loads)} at the start of each "
        f"of the {RUNS} runs, {load_after} at the end.\n\n"
        f"The module's timer runs on a thread started as `plc-host --cpu N` starts the cycle thread "
        f"(`bench_rt_load`), at the same time as cyclictest (`-q --default-system -t1 -a M`), each side "
        f"pinned to a processor of its own; the four measurements run at once on the processor pairs "
        f"{pair_text}. Each run is {ROUNDS} rounds of {COUNTS[1]} wake-ups at 1 ms and {COUNTS[20]} at 20 ms, "
        f"the two sides swapping processors between the rounds; from run to run each measurement moves "
        f"to another pair. Lateness in whole microseconds, cut as cyclictest cuts its own.\n\n"
        + table + "\n")
    text = open(results).read() if os.path.exists(results) else "# Benchmark results\n"
    title = "## Timer under a full CPU load"
    if title in text:
        before, rest = text.split(title, 1)
        after = rest[rest.find("\n## "):] if "\n## " in rest else ""
        text = before.rstrip("\n") + "\n\n" + section + after
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(results, "w") as f:
        f.write(text)


if __name__ == "__main__":
    sys.exit(main())
