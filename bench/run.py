#!/usr/bin/env python3
"""Benchmarks the runtime modules against a plain-Python baseline and the
interpreter's own floor, in one run, and prints the ratios.

    python3 bench/run.py            # full run (a minute or two)
    python3 bench/run.py --fast     # quick pass
    python3 bench/run.py --only debit --only matches
    python3 bench/run.py --only get_policy --instructions   # callgrind counts
    python3 bench/run.py --redis    # the Redis adapters instead (bench/redis_bench.py)
    python3 bench/run.py --celery   # the Celery spawn dispatcher against Celery's floor

For every case the three columns are timed in interleaved rounds (the order
rotates each round), each sample a calibrated loop of the statement, so that
drift on a noisy machine hits all three alike. The ratios are taken per round
and summarised by their median and interquartile range. Results, with every
sample, are saved as JSON (bench/results/ by default).
"""
import argparse
import gc
import importlib
import itertools
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The plain-Python baseline and the comparison of results live with the tests.
sys.path.insert(0, str(HERE.parent / "tests"))

from support import RUNTIME  # noqa: E402

try:
    from differential import BASELINE, PACKAGE
except ImportError as e:
    print(f"cannot import {RUNTIME} ({e}); see bench/README.md for how to stage the package", file=sys.stderr)
    sys.exit(2)

from cases import build_cases  # noqa: E402

COLUMNS = ("package", "baseline", "floor")
SYNC_TARGET = 1 / 3      # package/baseline: at least 3x faster
ASYNC_TARGET = 1 / 2     # package/baseline: at least 2x faster
FLOOR_TARGET = 1.5       # package/floor, for the binding of a trivial call

MODES = {
    #          rounds, sample seconds
    "full": (31, 0.025),
    "fast": (7, 0.004),
}


# --- timing -------------------------------------------------------------------------

def compile_timer(stmt, ns, unroll):
    """A function that runs `stmt` `unroll` times per loop, with the namespace as locals."""
    body = "".join("        " + line + "\n" for _ in range(unroll) for line in stmt.rstrip("\n").split("\n"))
    bind = "".join(f"    {name} = _ns[{name!r}]\n" for name in ns)
    src = (
        "def _timed(_ns, _loops, _clock):\n"
        f"{bind}"
        "    _t0 = _clock()\n"
        "    for _ in _repeat(None, _loops):\n"
        f"{body}"
        "    return _clock() - _t0\n"
    )
    scope = {"_repeat": itertools.repeat}
    exec(compile(src, "<bench>", "exec"), scope)
    timed = scope["_timed"]
    return lambda loops: timed(ns, loops, time.perf_counter_ns)


def calibrate(run, sample_ns):
    """Loops per sample so that one sample takes about `sample_ns`; warms the code up too."""
    loops = 1
    while True:
        elapsed = run(loops)
        if elapsed >= sample_ns / 4 or loops >= 1 << 30:
            break
        loops *= 2
    return max(1, round(loops * sample_ns / max(elapsed, 1)))


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def measure(case, namespaces, rounds, sample_s):
    runs = {col: compile_timer(case.floor_stmt if col == "floor" else case.stmt, namespaces[col], case.unroll)
            for col in COLUMNS}
    per_call = case.unroll
    loops = {col: calibrate(runs[col], sample_s * 1e9) for col in COLUMNS}
    for col in COLUMNS:          # one discarded sample each after calibration
        runs[col](loops[col])
    samples = {col: [] for col in COLUMNS}
    order = list(COLUMNS)
    for r in range(rounds):
        rotated = order[r % 3:] + order[:r % 3]
        for col in rotated:
            gc.collect()
            elapsed = runs[col](loops[col])
            samples[col].append(elapsed / (loops[col] * per_call))
    result = {"loops": loops, "ns_per_call": samples}
    for col in COLUMNS:
        values = samples[col]
        lo, hi = quartiles(values)
        result.setdefault("median_ns", {})[col] = statistics.median(values)
        result.setdefault("iqr_ns", {})[col] = [lo, hi]
    for name, (num, den) in {"package/baseline": ("package", "baseline"),
                             "package/floor": ("package", "floor")}.items():
        ratios = [a / b for a, b in zip(samples[num], samples[den])]
        lo, hi = quartiles(ratios)
        result.setdefault("ratio", {})[name] = {"median": statistics.median(ratios), "iqr": [lo, hi]}
    return result


def targets_for(case, res):
    """The targets that apply to this case and whether the run met them."""
    limits = case.targets
    if limits is None:
        limits = {"package/baseline": SYNC_TARGET if case.kind == "sync" else ASYNC_TARGET}
        if case.trivial:
            limits["package/floor"] = FLOOR_TARGET
    out = []
    for ratio, limit in limits.items():
        value = res["ratio"][ratio]["median"]
        out.append({"target": f"{ratio} <= {limit:.2f}", "met": value <= limit})
    return out


# --- machine --------------------------------------------------------------------------

def machine_info():
    cpu = platform.processor() or "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "-C", str(HERE), "describe", "--always", "--dirty"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        commit = ""
    pkg_file = importlib.import_module(RUNTIME).__file__
    return {
        "cpu": cpu,
        "cpus": os.cpu_count(),
        "pinned_to_cpu": sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "loadavg": os.getloadavg() if hasattr(os, "getloadavg") else None,
        "platform": platform.platform(),
        "python": sys.version.split()[0],
        "python_build": " ".join(platform.python_build()),
        "package": pkg_file,
        "commit": commit,
    }


def pin_to_one_cpu():
    if not hasattr(os, "sched_setaffinity"):
        return
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) > 1:
        os.sched_setaffinity(0, {cpus[-1]})


# --- output ---------------------------------------------------------------------------

def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.1f} ns"


def fmt_ratio(r):
    return f"{r['median']:.2f} ({r['iqr'][0]:.2f}-{r['iqr'][1]:.2f})"


HEADER = (f"{'case':<52} {'kind':<5} {'package':>10} {'baseline':>10} {'floor':>10}  "
          f"{'pkg/base (IQR)':<18} {'pkg/floor (IQR)':<18} targets")


def print_header(out=sys.stdout):
    print(HEADER, file=out)
    print("-" * len(HEADER), file=out)


def print_row(entry, out=sys.stdout):
    name = entry["name"][:52]
    if entry["status"] != "measured":
        print(f"{name:<52} {entry['kind']:<5} {entry['status']}: {entry['reason']}", file=out)
        return
    med = entry["median_ns"]
    marks = " ".join(f"{t['target'].split()[0]}:{'ok' if t['met'] else 'MISSED'}" for t in entry["targets"])
    print(f"{name:<52} {entry['kind']:<5} {fmt_time(med['package']):>10} {fmt_time(med['baseline']):>10} "
          f"{fmt_time(med['floor']):>10}  {fmt_ratio(entry['ratio']['package/baseline']):<18} "
          f"{fmt_ratio(entry['ratio']['package/floor']):<18} {marks}", file=out)
    if entry.get("probe_mismatch"):
        print(f"{'':<4}!! package and baseline disagree: {entry['probe_mismatch']}", file=out)


def print_scaling(report, out=sys.stdout):
    families = {}
    for entry in report["cases"]:
        if entry["status"] == "measured" and entry.get("scaling"):
            families.setdefault(entry["scaling"], []).append(entry)
    if not families:
        return
    print("\nGrowth with N (time per item; linear cost keeps it near flat):", file=out)
    for family, entries in families.items():
        cells = []
        for col in ("package", "baseline"):
            per_item = [(e["items"], e["median_ns"][col] / e["items"]) for e in entries]
            # The smallest N carries the fixed cost of the call; growth is read between the larger two.
            first = per_item[1] if len(per_item) > 2 else per_item[0]
            cells.append(f"{col}: " + ", ".join(f"N={n}: {fmt_time(t)}" for n, t in per_item)
                         + f"  (per item, N={per_item[-1][0]} / N={first[0]}: {per_item[-1][1] / first[1]:.2f})")
        print(f"  {family}", file=out)
        for cell in cells:
            print(f"    {cell}", file=out)


def print_summary(report, out=sys.stdout):
    missed = [(e["name"], t["target"]) for e in report["cases"] if e["status"] == "measured"
              for t in e["targets"] if not t["met"]]
    skipped = [e["name"] for e in report["cases"] if e["status"] != "measured"]
    measured = sum(e["status"] == "measured" for e in report["cases"])
    print(f"\n{measured} cases measured, {len(skipped)} not measured; "
          f"{len(missed)} target(s) missed.", file=out)
    for name, target in missed:
        print(f"  missed: {name}: {target}", file=out)


# --- instruction counts (callgrind) ------------------------------------------------------

def inner_run(case_name, column, loops):
    """Runs one column of one case `loops` times; used under callgrind."""
    case = next(c for c in build_cases() if c.name == case_name)
    if column == "floor":
        ns, stmt = case.floor_setup(), case.floor_stmt
    else:
        ns, stmt = case.setup(PACKAGE if column == "package" else BASELINE), case.stmt
    run = compile_timer(stmt, ns, case.unroll)
    run(loops)


def count_instructions(case, loops=2000):
    """Instructions per call, from two callgrind runs of different lengths."""
    counts = {}
    for col in COLUMNS:
        totals = []
        for n in (loops, 3 * loops):
            cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                   sys.executable, str(Path(__file__).resolve()), "--_inner", case.name, col, str(n)]
            env = dict(os.environ, PYTHONHASHSEED="0")
            proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
            found = re.search(r"Collected\s*:\s*(\d+)", proc.stderr)
            if proc.returncode != 0 or not found:
                raise RuntimeError(f"callgrind failed for {case.name} / {col}:\n{proc.stderr[-2000:]}")
            totals.append(int(found.group(1)))
        counts[col] = (totals[1] - totals[0]) / (2 * loops * case.unroll)
    return counts


# --- main ------------------------------------------------------------------------------

def select(cases, patterns):
    if not patterns:
        return cases
    return [c for c in cases if any(p.lower() in c.name.lower() or p.lower() == c.group for p in patterns)]


def prepare(case):
    """The three namespaces, and what the package and the baseline disagree on, if anything."""
    namespaces = {"package": case.setup(PACKAGE), "baseline": case.setup(BASELINE),
                  "floor": case.floor_setup()}
    mismatch = None
    if case.probe:
        got = {col: case.probe(namespaces[col]) for col in ("package", "baseline")}
        if got["package"] != got["baseline"]:
            mismatch = f"package {got['package']!r} != baseline {got['baseline']!r}"[:400]
        # The probe may have changed state; start the timing from a fresh setup.
        namespaces["package"] = case.setup(PACKAGE)
        namespaces["baseline"] = case.setup(BASELINE)
    return namespaces, mismatch


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if "--redis" in argv:  # a benchmark of its own: the Redis adapters against PING
        from redis_bench import main as redis_main
        return redis_main([a for a in argv if a != "--redis"])
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fast", action="store_true", help="a quick pass: fewer, shorter samples")
    ap.add_argument("--only", action="append", default=[], metavar="TEXT",
                    help="run the cases whose name contains TEXT (or whose group is TEXT); repeatable")
    ap.add_argument("--list", action="store_true", help="list the cases and exit")
    ap.add_argument("--json", metavar="PATH", help="where to save the results (default: bench/results/)")
    ap.add_argument("--no-pin", action="store_true", help="do not pin the process to one CPU")
    ap.add_argument("--check", action="store_true", help="exit with status 1 when a target is missed")
    ap.add_argument("--instructions", action="store_true",
                    help="instead of timing, count instructions per call under callgrind (slow: use --only)")
    ap.add_argument("--celery", action="store_true",
                    help="instead, the Celery spawn dispatcher against Celery tasks that do nothing "
                         "(needs the [celery] extra and redis-server; see bench/celery_bench.py)")
    ap.add_argument("--_inner", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.celery:
        import celery_bench
        return celery_bench.main(fast=args.fast, json_path=args.json, check=args.check)

    if args._inner:
        inner_run(args._inner[0], args._inner[1], int(args._inner[2]))
        return 0

    cases = select(build_cases(), args.only)
    if args.list:
        for c in cases:
            print(f"{c.group:<10} {c.kind:<5} {c.name}")
        return 0
    if not cases:
        print("no case matches", file=sys.stderr)
        return 2
    if args.instructions:
        print(f"{'case':<52} {'package':>12} {'baseline':>12} {'floor':>12}   instructions per call")
        for case in cases:
            counts = count_instructions(case)
            print(f"{case.name:<52} {counts['package']:>12.0f} {counts['baseline']:>12.0f} {counts['floor']:>12.0f}")
        return 0

    if not args.no_pin:
        pin_to_one_cpu()
    rounds, sample_s = MODES["fast" if args.fast else "full"]
    report = {
        "machine": machine_info(),
        "settings": {"mode": "fast" if args.fast else "full", "rounds": rounds, "sample_seconds": sample_s,
                     "gc": "enabled, collected before every sample", "timer": "time.perf_counter_ns"},
        "started": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "cases": [],
    }
    m = report["machine"]
    print(f"velmor_runtime benchmarks: {m['cpu']} ({m['cpus']} CPUs, pinned to {m['pinned_to_cpu']}), "
          f"Python {m['python']}, load {m['loadavg']}")
    print(f"package: {m['package']}  commit: {m['commit']}  mode: {report['settings']['mode']} "
          f"({rounds} rounds of {sample_s * 1e3:.0f} ms samples per column)\n", flush=True)

    started = time.perf_counter()
    print_header()
    for case in cases:
        entry = {"name": case.name, "group": case.group, "kind": case.kind, "items": case.items,
                 "scaling": case.scaling, "stmt": case.stmt, "floor_stmt": case.floor_stmt,
                 "floor": case.floor_label, "unroll": case.unroll}
        try:
            namespaces, mismatch = prepare(case)
            entry.update(measure(case, namespaces, rounds, sample_s))
            entry["status"] = "measured"
            entry["probe_mismatch"] = mismatch
            entry["targets"] = targets_for(case, entry)
        except Exception as e:  # one broken case: report it and go on with the others
            entry.update(status="failed", reason=f"{type(e).__name__}: {e}")
        report["cases"].append(entry)
        print_row(entry)
        sys.stdout.flush()
    report["seconds"] = round(time.perf_counter() - started, 1)

    print_scaling(report)
    print_summary(report)
    path = Path(args.json) if args.json else HERE / "results" / time.strftime("run-%Y%m%d-%H%M%S.json")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(report, indent=1))
    print(f"\nsaved {path} ({report['seconds']} s)")
    missed = any(not t["met"] for e in report["cases"] if e["status"] == "measured" for t in e["targets"])
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
