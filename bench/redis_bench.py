#!/usr/bin/env python3
"""Benchmarks the Redis adapters (velmor_runtime.redis) on a loopback server,
beside a PING round trip as the floor.

    python3 bench/run.py --redis              # starts a throwaway redis-server
    python3 bench/run.py --redis --fast
    python3 bench/redis_bench.py --url redis://127.0.0.1:6379/0   # a server of yours (keys under a fresh namespace)

Every operation is timed call by call (time.perf_counter_ns) in 1 and in 8
processes at once, in rounds: each round runs every operation (PING
included) for a stretch, in an order that rotates, all processes on the same
operation at once. The table gives the throughput of all processes together
(ops/s), the median and 99th percentile latency of one call, and two ratios
to the PING of the same client kind (sync or asyncio), each the median over
the rounds of that round's ratio: p50/PING, and time/PING, the time per call
from the throughput (with 8 processes, p50 also holds queueing). For
acquire+release, two calls, the floor is two PINGs. The sweeps run over 1k and 100k due timers; for them the table
also gives how long the server ran each script (from SLOWLOG: median, 99th
percentile and longest), which is how long a sweep held the server at a time.
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

SPAWN = multiprocessing.get_context("spawn")

# (calls of each operation per process with 1 process, with 8 processes)
MODES = {"full": (4000, 1500), "fast": (600, 200)}
ROUNDS = {"full": 10, "fast": 3}
SWEEP_SIZES = {"full": (1_000, 100_000), "fast": (1_000, 20_000)}


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100 * (len(ordered) - 1))))]


# --- one process's part --------------------------------------------------------------

SYNC_OPS = ["ping", "try_acquire", "acquire+release", "debit"]
ASYNC_OPS = ["ping (asyncio)", "register_timer", "sweep, nothing due"]
FLOOR = {op: "ping" for op in SYNC_OPS} | {op: "ping (asyncio)" for op in ASYNC_OPS}
CALLS = {"acquire+release": 2}  # client calls (round trips) per operation


def op_worker(url, namespace, count, rounds, start, out):
    """Runs every operation in `rounds` rounds of `count // rounds` calls, the
    order rotating each round, in lockstep with the other processes (a barrier
    before each stretch), so that drift in the machine's load hits every
    operation and its PING floor alike. Reports (op, round, began, ended,
    samples) for each stretch."""
    async def main():
        import redis
        import redis.asyncio
        from velmor_runtime.core.runtime.waiters import TimerWaiter
        from velmor_runtime.redis import RedisBudgetLedger, RedisTokenSemaphore, RedisWaiterRegistry
        client = redis.Redis.from_url(url)
        aclient = redis.asyncio.Redis.from_url(url)
        pid = os.getpid()
        shared = RedisTokenSemaphore(client, namespace=namespace, default_capacity=1_000_000)
        own = RedisTokenSemaphore(client, namespace=namespace, default_capacity=10 ** 9)
        tree = RedisBudgetLedger(client, "bench-tree", namespace=namespace)
        registry = RedisWaiterRegistry(aclient, namespace=namespace, clock=lambda: 0.0)
        counter = iter(range(10 ** 9))

        def acquire_release():
            shared.try_acquire("bench")
            shared.release("bench")

        calls = {
            "ping": client.ping,
            "try_acquire": lambda: own.try_acquire(f"bench-{pid}"),
            "acquire+release": acquire_release,
            "debit": lambda: tree.debit(cost_usd=0.001, tokens=10, tool_name="llm"),
            "ping (asyncio)": aclient.ping,
            "register_timer": lambda: registry.register_timer(TimerWaiter(f"run-{pid}", f"k{next(counter)}", 1e9)),
            "sweep, nothing due": registry.sweep_expired_timers,
        }
        clock = time.perf_counter_ns
        for op, call in calls.items():  # warm up: connections made, scripts loaded
            for _ in range(20):
                if op in ASYNC_OPS:
                    await call()
                else:
                    call()
        ops = list(calls)
        per_round = max(1, count // rounds)
        reports = []
        for r in range(rounds):
            for op in ops[r % len(ops):] + ops[:r % len(ops)]:
                call = calls[op]
                start.wait(120)
                samples = []
                began = clock()
                if op in ASYNC_OPS:
                    for _ in range(per_round):
                        t0 = clock()
                        await call()
                        samples.append(clock() - t0)
                else:
                    for _ in range(per_round):
                        t0 = clock()
                        call()
                        samples.append(clock() - t0)
                reports.append((op, r, began, clock(), samples))
        out.put(reports)
        client.close()
        await aclient.aclose()
    asyncio.run(main())


def sweep_worker(url, namespace, start, out):
    """Sweeps until nothing is due; reports every sweep's latency and count."""
    async def main():
        import redis.asyncio
        from velmor_runtime.redis import RedisWaiterRegistry
        client = redis.asyncio.Redis.from_url(url)
        registry = RedisWaiterRegistry(client, namespace=namespace, clock=lambda: 1e12)
        await registry.timer_count()
        start.wait(60)
        samples, handed = [], 0
        clock = time.perf_counter_ns
        began = clock()
        while True:
            t0 = clock()
            got = await registry.sweep_expired_timers()
            samples.append(clock() - t0)
            handed += len(got)
            if not got and await registry.timer_count() == 0:
                break
        out.put((began, clock(), samples, handed))
        await client.aclose()
    asyncio.run(main())


# --- the parent ---------------------------------------------------------------------

def run_parallel(target, args, processes):
    start = SPAWN.Barrier(processes)
    out = SPAWN.Queue()
    procs = [SPAWN.Process(target=target, args=(*args, start, out)) for _ in range(processes)]
    for p in procs:
        p.start()
    results = [out.get(timeout=600) for _ in procs]
    for p in procs:
        p.join(60)
        if p.exitcode != 0:
            raise RuntimeError(f"a benchmark process failed (exit code {p.exitcode})")
    return results


def summarise_ops(processes, results):
    """One row per operation: throughput over its stretches, latency over all
    its samples, and the median over rounds of its p50 (and of its time per
    call) relative to the PING of the same client kind in the same round."""
    stretches = {}
    for report in results:
        for op, r, began, ended, samples in report:
            entry = stretches.setdefault((op, r), {"began": began, "ended": ended, "samples": []})
            entry["began"] = min(entry["began"], began)
            entry["ended"] = max(entry["ended"], ended)
            entry["samples"] += samples
    rounds = sorted({r for _, r in stretches})
    rows = []
    for op in SYNC_OPS + ASYNC_OPS:
        mine = [stretches[(op, r)] for r in rounds]
        samples = [x for e in mine for x in e["samples"]]
        seconds = sum(e["ended"] - e["began"] for e in mine) / 1e9
        p50_ratios, time_ratios = [], []
        for r in rounds:
            here, floor = stretches[(op, r)], stretches[(FLOOR[op], r)]
            calls = CALLS.get(op, 1)
            p50_ratios.append(percentile(here["samples"], 50) / (percentile(floor["samples"], 50) * calls))
            per_call = (here["ended"] - here["began"]) / len(here["samples"])
            floor_per_call = (floor["ended"] - floor["began"]) / len(floor["samples"])
            time_ratios.append(per_call / (floor_per_call * calls))
        rows.append({"operation": op, "processes": processes, "calls": len(samples), "rounds": len(rounds),
                     "ops_per_s": len(samples) / seconds,
                     "p50_us": percentile(samples, 50) / 1e3, "p99_us": percentile(samples, 99) / 1e3,
                     "vs_ping": statistics.median(p50_ratios), "rate_vs_ping": statistics.median(time_ratios)})
    return rows


async def register_due_timers(url, namespace, count):
    import redis.asyncio
    from velmor_runtime.core.runtime.waiters import TimerWaiter
    from velmor_runtime.redis import RedisWaiterRegistry
    client = redis.asyncio.Redis.from_url(url, max_connections=64)
    registry = RedisWaiterRegistry(client, namespace=namespace)
    for first in range(0, count, 60):
        await asyncio.gather(*(registry.register_timer(TimerWaiter("run", f"k{i}", float(i)))
                               for i in range(first, min(count, first + 60))))
    assert await registry.timer_count() == count
    await client.aclose()


def script_durations_us(client):
    """The server-side durations of the scripts in the slow log (which logs
    every command while the threshold is 0)."""
    entries = client.slowlog_get(1_000_000)
    return [e["duration"] for e in entries if e.get("command", b"").upper().startswith(b"EVALSHA")] or [0]


def bench(url, mode):
    import redis
    from velmor_runtime.core.runtime.spendrail import BudgetLedger
    from velmor_runtime.redis import RedisBudgetLedger
    admin = redis.Redis.from_url(url)
    per_one, per_eight = MODES[mode]
    rows = []
    for processes, count in ((1, per_one), (8, per_eight)):
        namespace = f"bench-{uuid.uuid4().hex[:8]}"
        RedisBudgetLedger(admin, "bench-tree", namespace=namespace).save(BudgetLedger())
        results = run_parallel(op_worker, (url, namespace, count, ROUNDS[mode]), processes)
        for row in summarise_ops(processes, results):
            rows.append(row)
            print_row(row)
        stale = list(admin.scan_iter(f"{namespace}:*", count=1000))
        for first in range(0, len(stale), 1000):
            admin.delete(*stale[first:first + 1000])

    admin.config_set("slowlog-log-slower-than", 0)
    admin.config_set("slowlog-max-len", 1_000_000)
    for pending in SWEEP_SIZES[mode]:
        for processes in (1, 8):
            namespace = f"bench-{uuid.uuid4().hex[:8]}"
            asyncio.run(register_due_timers(url, namespace, pending))
            admin.slowlog_reset()
            results = run_parallel(sweep_worker, (url, namespace), processes)
            durations = script_durations_us(admin)
            handed = sum(r[3] for r in results)
            assert handed == pending, (handed, pending)
            began, ended = min(r[0] for r in results), max(r[1] for r in results)
            samples = [s for r in results for s in r[2]]
            row = {"operation": f"sweep {pending // 1000}k due", "processes": processes,
                   "calls": len(samples), "ops_per_s": pending / ((ended - began) / 1e9),
                   "p50_us": percentile(samples, 50) / 1e3, "p99_us": percentile(samples, 99) / 1e3,
                   "wall_ms": (ended - began) / 1e6, "scripts": len(durations),
                   "script_p50_us": percentile(durations, 50), "script_p99_us": percentile(durations, 99),
                   "longest_script_us": max(durations)}
            rows.append(row)
            print_row(row)
    admin.config_set("slowlog-log-slower-than", 10000)
    admin.config_set("slowlog-max-len", 128)
    admin.close()
    return rows


def print_header():
    print(f"{'operation':<22} {'procs':>5} {'ops/s':>10} {'p50 us':>9} {'p99 us':>9} {'p50/PING':>9} "
          f"{'time/PING':>9}  notes")


def print_row(row):
    ratio = f"{row['vs_ping']:.2f}" if "vs_ping" in row else ""
    rate = f"{row['rate_vs_ping']:.2f}" if "rate_vs_ping" in row else ""
    notes = ""
    if "longest_script_us" in row:
        notes = (f"timers/s; {row['calls']} sweep calls, all done in {row['wall_ms']:.0f} ms; "
                 f"{row['scripts']} scripts of p50 {row['script_p50_us'] / 1000:.2f} ms, "
                 f"p99 {row['script_p99_us'] / 1000:.2f} ms, longest {row['longest_script_us'] / 1000:.2f} ms")
    print(f"{row['operation']:<22} {row['processes']:>5} {row['ops_per_s']:>10.0f} {row['p50_us']:>9.1f} "
          f"{row['p99_us']:>9.1f} {ratio:>9} {rate:>9}  {notes}", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fast", action="store_true", help="fewer calls and a 20k sweep instead of 100k")
    ap.add_argument("--url", help="a running server to use (default: start a throwaway redis-server)")
    ap.add_argument("--json", metavar="PATH", help="where to save the results (default: bench/results/)")
    args = ap.parse_args(argv)
    try:
        import velmor_runtime.redis  # noqa: F401
    except ImportError as e:
        print(f"cannot import velmor_runtime.redis ({e})", file=sys.stderr)
        return 2
    mode = "fast" if args.fast else "full"
    server = None
    url = args.url
    if url is None:
        from redis_server import start_redis_server
        server = start_redis_server(tempfile.mkdtemp(prefix="velmor-bench-redis-"))
        url = server.url
    try:
        import redis
        info = redis.Redis.from_url(url).info("server")
        print(f"velmor_runtime.redis on redis-server {info['redis_version']} at {url} "
              f"({os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}), mode {mode}\n")
        print_header()
        rows = bench(url, mode)
    finally:
        if server is not None:
            server.stop()
    report = {"mode": mode, "started": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "rows": rows,
              "cpus": os.cpu_count(), "python": sys.version.split()[0]}
    path = Path(args.json) if args.json else HERE / "results" / time.strftime("redis-%Y%m%d-%H%M%S.json")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(report, indent=1))
    print(f"\nsaved {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
