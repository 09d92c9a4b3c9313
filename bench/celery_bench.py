"""The Celery spawn dispatcher against its floor: a fan-out of N children by
CelerySpawnDispatcher (runner that does nothing, resume through the waiter
registry and the hook) beside N Celery tasks that do nothing, on 1 and 2
worker processes (each a prefork pool of one), on a throwaway redis-server.

For each run it measures, from the wall clock before the call:
- dispatch latency: until the first task started (the runner or the task
  records the time);
- end to end: until the resume hook ran (ours) or the last task finished
  (floor).

Rounds alternate ours and the floor; the medians are reported, with the
ratio ours/floor of the end-to-end times, that is of the time per child.
Run through ``bench/run.py --celery`` (``--fast`` for fewer rounds).
"""
import asyncio
import json
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from celery_workers import start_worker  # noqa: E402
from redis_server import start_redis_server  # noqa: E402

FANOUTS = (1, 10, 100)
WORKERS = (1, 2)
TARGET = 1.5


async def wait_for(client, key, timeout=120.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = await client.get(key)
        if value is not None:
            return float(value)
        await asyncio.sleep(0.002)
    raise TimeoutError(key)


async def ours(dispatcher, client, count):
    from velmor_runtime.core.runtime.exceptions import ChildSpec
    run = f"ours-{uuid.uuid4().hex}"
    specs = tuple(ChildSpec("bench", {"run": run}) for _ in range(count))
    started = time.time()
    await dispatcher.enqueue_children(parent_run_id=run, parent_resume_key="k", specs=specs,
                                      return_when="all", timeout_seconds=600)
    end = await wait_for(client, f"bench:end:{run}")
    first = await wait_for(client, f"bench:first:{run}")
    return first - started, end - started


async def floor(app, client, count):
    from celery_bench_tasks import FLOOR_TASK
    run = f"floor-{uuid.uuid4().hex}"

    def publish():
        with app.producer_or_acquire() as producer:
            for _ in range(count):
                app.send_task(FLOOR_TASK, args=(run, count), producer=producer)
    started = time.time()
    await asyncio.get_running_loop().run_in_executor(None, publish)
    end = await wait_for(client, f"bench:end:{run}")
    first = await wait_for(client, f"bench:first:{run}")
    return first - started, end - started


async def measure(url, rounds, workers):
    from redis.asyncio import Redis
    from velmor_runtime.celery import CelerySpawnDispatcher, create_app
    client = Redis.from_url(url)
    app = create_app(url)
    rows = []
    try:
        dispatcher = CelerySpawnDispatcher(app=app, client=client, namespace=f"bench{uuid.uuid4().hex[:6]}",
                                           child_runner="celery_bench_tasks:run_child")
        for count in FANOUTS:
            samples = {"ours": [], "floor": []}
            await ours(dispatcher, client, count)  # warm both paths once
            await floor(app, client, count)
            for n in range(rounds):
                order = ("ours", "floor") if n % 2 == 0 else ("floor", "ours")
                for kind in order:
                    if kind == "ours":
                        samples[kind].append(await ours(dispatcher, client, count))
                    else:
                        samples[kind].append(await floor(app, client, count))
            row = {"workers": workers, "children": count}
            for kind, values in samples.items():
                row[f"{kind}_dispatch_ms"] = statistics.median(v[0] for v in values) * 1e3
                row[f"{kind}_e2e_ms"] = statistics.median(v[1] for v in values) * 1e3
            row["ratio"] = row["ours_e2e_ms"] / row["floor_e2e_ms"]
            rows.append(row)
            print_row(row)
    finally:
        await client.aclose()
    return rows


def print_header():
    print(f"{'workers':>7} {'children':>8} | {'dispatch ms':>11} {'floor':>7} | {'end-to-end ms':>13} "
          f"{'floor':>8} | {'per child ms':>12} {'floor':>7} | {'ratio':>5}")


def print_row(r):
    n = r["children"]
    verdict = "ok" if r["ratio"] <= TARGET else "MISSED"
    print(f"{r['workers']:>7} {n:>8} | {r['ours_dispatch_ms']:>11.2f} {r['floor_dispatch_ms']:>7.2f} | "
          f"{r['ours_e2e_ms']:>13.2f} {r['floor_e2e_ms']:>8.2f} | {r['ours_e2e_ms'] / n:>12.2f} "
          f"{r['floor_e2e_ms'] / n:>7.2f} | {r['ratio']:>5.2f} {verdict}", flush=True)


def main(fast=False, json_path=None, check=False):
    rounds = 3 if fast else 9
    directory = Path(tempfile.mkdtemp(prefix="velmor-celery-bench-"))
    server = start_redis_server(directory / "redis")
    print(f"Celery spawn dispatcher vs. Celery tasks that do nothing: {rounds} rounds, target ratio <= {TARGET}")
    print_header()
    rows = []
    try:
        for workers in WORKERS:
            started = [start_worker(directory, server.url, f"bench{workers}-{n}",
                                    runners=("celery_bench_tasks:run_child",),
                                    resume_hook="celery_bench_tasks:record_resume",
                                    include=("celery_bench_tasks",), concurrency=1)
                       for n in range(workers)]
            try:
                rows += asyncio.run(measure(server.url, rounds, workers))
            finally:
                for worker in started:
                    worker.stop()
    finally:
        server.stop()
    path = Path(json_path) if json_path else HERE / "results" / f"celery-{time.strftime('%Y%m%d-%H%M%S')}.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"rounds": rounds, "target": TARGET, "rows": rows}, indent=1))
    print(f"\nsaved {path}")
    missed = [r for r in rows if r["ratio"] > TARGET]
    return 1 if check and missed else 0


if __name__ == "__main__":
    sys.exit(main(fast="--fast" in sys.argv))
