#!/usr/bin/env python3
"""Benchmarks the Redis adapters (velmor_runtime.redis) on a loopback server,
beside a PING round trip as the floor.

    python3 bench/run.py --redis              # starts a throwaway redis-server
    python3 bench/run.py --redis --fast
    python3 bench/redis_bench.py --url redis://127.0.0.1:6379/0   # a server of yours (keys under a fresh namespace)

Every operation is timed call by call (time.perf_counter_ns) in 1 and in 8
processes at once; the table gives the throughput of all processes together
(ops/s), the median and 99th percentile latency of one call, and p50 relative
to the PING of the same client kind (sync or asyncio) with the same number
of processes, and time/PING: the time per call from the throughput, over
PING's (with 8 processes p50 also holds queueing). For acquire+release, two
calls, the floor is two PINGs. The sweeps run over 1k and 100k due timers; for them the table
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

# (operations per process with 1 process, with 8 processes)
MODES = {"full": (4000, 1500), "fast": (600, 200)}
SWEEP_SIZES = {"full": (1_000, 100_000), "fast": (1_000, 20_000)}


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100 * (len(ordered) - 1))))]


# --- one process's part --------------------------------------------------------------

def sync_worker(url, namespace, op, count, start, out):
    import redis
    from velmor_runtime.core.runtime.spendrail import BudgetLedger
    from velmor_runtime.redis import RedisBudgetLedger, RedisTokenSemaphore
    client = redis.Redis.from_url(url)
    pid = os.getpid()
    if op == "ping":
        call = client.ping
    elif op == "acquire+release":
        sem = RedisTokenSemaphore(client, namespace=namespace, default_capacity=1_000_000)

        def call():
            sem.try_acquire("bench")
            sem.release("bench")
    elif op == "try_acquire":
        sem = RedisTokenSemaphore(client, namespace=namespace, default_capacity=10 ** 9)

        def call():
            sem.try_acquire(f"bench-{pid}")
    elif op == "debit":
        tree = RedisBudgetLedger(client, "bench-tree", namespace=namespace)

        def call():
            tree.debit(cost_usd=0.001, tokens=10, tool_name="llm")
    else:
        raise ValueError(op)
    for _ in range(20):  # warm up: connection made, scripts loaded
        call()
    start.wait(60)
    samples = []
    clock = time.perf_counter_ns
    began = clock()
    for _ in range(count):
        t0 = clock()
        call()
        samples.append(clock() - t0)
    out.put((began, clock(), samples))
    client.close()


def async_worker(url, namespace, op, count, start, out):
    async def main():
        import redis.asyncio
        from velmor_runtime.core.runtime.waiters import TimerWaiter
        from velmor_runtime.redis import RedisWaiterRegistry
        client = redis.asyncio.Redis.from_url(url)
        registry = RedisWaiterRegistry(client, namespace=namespace, clock=lambda: 0.0)
        pid = os.getpid()
        if op == "ping (asyncio)":
            call = client.ping
        elif op == "register_timer":
            counter = iter(range(10 ** 9))

            def call():
                return registry.register_timer(TimerWaiter(f"run-{pid}", f"k{next(counter)}", 1e9))
        elif op == "sweep, nothing due":
            call = registry.sweep_expired_timers
        else:
            raise ValueError(op)
        for _ in range(20):
            await call()
        start.wait(60)
        samples = []
        clock = time.perf_counter_ns
        began = clock()
        for _ in range(count):
            t0 = clock()
            await call()
            samples.append(clock() - t0)
        out.put((began, clock(), samples))
        await client.aclose()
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


def summarise(op, processes, results, ops_per_sample=1, floor=None):
    began = min(r[0] for r in results)
    ended = max(r[1] for r in results)
    samples = [s for r in results for s in r[2]]
    ops = sum(len(r[2]) for r in results) * ops_per_sample
    row = {"operation": op, "processes": processes, "calls": len(samples),
           "ops_per_s": ops / ((ended - began) / 1e9),
           "p50_us": percentile(samples, 50) / 1e3, "p99_us": percentile(samples, 99) / 1e3}
    if floor:
        row["vs_ping"] = row["p50_us"] / floor
    return row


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
    floors, rates = {}, {}
    sync_ops = ["ping", "try_acquire", "acquire+release", "debit"]
    async_ops = ["ping (asyncio)", "register_timer", "sweep, nothing due"]
    for processes, count in ((1, per_one), (8, per_eight)):
        namespace = f"bench-{uuid.uuid4().hex[:8]}"
        RedisBudgetLedger(admin, "bench-tree", namespace=namespace).save(BudgetLedger())
        for op in sync_ops + async_ops:
            worker = sync_worker if op in sync_ops else async_worker
            results = run_parallel(worker, (url, namespace, op, count), processes)
            row = summarise(op, processes, results)
            if op.startswith("ping"):
                floors[(op, processes)] = row["p50_us"]
                rates[(op, processes)] = row["ops_per_s"]
            floor = floors[("ping" if op in sync_ops else "ping (asyncio)", processes)]
            # acquire+release is two calls, two round trips: its floor is two PINGs
            calls = 2 if op == "acquire+release" else 1
            row["vs_ping"] = row["p50_us"] / (floor * calls)
            ping_rate = rates[("ping" if op in sync_ops else "ping (asyncio)", processes)]
            row["rate_vs_ping"] = ping_rate / (row["ops_per_s"] * calls)
            rows.append(row)
            print_row(row)
        admin.delete(*admin.keys(f"{namespace}:*") or ["-"])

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
