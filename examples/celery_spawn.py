"""A parent run that spawns children across Celery workers, and the child
runner those workers run.

Start Redis and one or more workers (see the README), then:

    python examples/celery_spawn.py --redis-url redis://127.0.0.1:6379/0 --children 8

Each child reports the worker process that ran it; the parent waits for its
resume, collects the results and prints them.
"""
import argparse
import asyncio
import os
import socket
import uuid

from redis.asyncio import Redis

from velmor_runtime.celery import CelerySpawnDispatcher, create_app
from velmor_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen
from velmor_runtime.core.runtime.spawn import ChildResult


async def run_child(spec):
    """The child runner of the workers (``--runner celery_spawn:run_child``)."""
    await asyncio.sleep(spec.inputs.get("seconds", 0.1))
    return ChildResult(output={"agent": spec.agent, "worker": f"{socket.gethostname()}:{os.getpid()}",
                               "tenant": spec.inputs.get("_tenant_id")},
                       error=None, cost_usd=0.001, tokens=10)


async def main(redis_url, children, timeout, runner):
    client = Redis.from_url(redis_url)
    dispatcher = CelerySpawnDispatcher(app=create_app(redis_url), client=client, child_runner=runner)
    parent_run_id, resume_key = f"parent-{uuid.uuid4().hex[:8]}", "spawn-1"
    specs = tuple(ChildSpec(f"agent-{n}", {"seconds": 0.1}) for n in range(children))
    ids = await dispatcher.enqueue_children(parent_run_id=parent_run_id, parent_resume_key=resume_key,
                                            specs=specs, return_when=ReturnWhen.ALL,
                                            timeout_seconds=timeout, tenant_id="tenant-1")
    print(f"{parent_run_id} spawned {len(ids)} children")
    # An engine resumes the parent when the resume signal is resolved; this
    # script just looks until the batch has resumed.
    while await dispatcher.resume_state(parent_run_id=parent_run_id, resume_key=resume_key) == "waiting":
        await asyncio.sleep(0.05)
    results = await dispatcher.collect_results(parent_run_id=parent_run_id, resume_key=resume_key)
    for child_run_id, result in results.items():
        output = result["output"] or {}
        print(f"{child_run_id}: {output.get('agent')} on {output.get('worker')} error={result['error']}")
    workers = {(r["output"] or {}).get("worker") for r in results.values()}
    print(f"resumed with {len(results)} of {len(ids)} results from {len(workers)} worker process(es)")
    await client.aclose()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--redis-url", default="redis://127.0.0.1:6379/0")
    parser.add_argument("--children", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--runner", default="celery_spawn:run_child")
    options = parser.parse_args()
    asyncio.run(main(options.redis_url, options.children, options.timeout, options.runner))
