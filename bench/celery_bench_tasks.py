"""What the benchmark's workers run (``--include celery_bench_tasks``): the
floor task, a child runner that does as little, and the resume hook. Each
records the wall-clock time of the first task started and of the end."""
import os
import time

import redis

from velmor_runtime.core.runtime.spawn import ChildResult

FLOOR_TASK = "velmor_bench.floor"
_client = None


def client():
    global _client
    if _client is None:
        _client = redis.Redis.from_url(os.environ["VELMOR_TEST_REDIS_URL"])
    return _client


def register(app):
    @app.task(name=FLOOR_TASK)
    def floor(run, count):
        """A Celery task that does nothing but say that it ran (one round trip)."""
        pipe = client().pipeline(transaction=False)
        pipe.setnx(f"bench:first:{run}", repr(time.time()))
        pipe.incr(f"bench:done:{run}")
        if pipe.execute()[1] == count:
            client().set(f"bench:end:{run}", repr(time.time()))


async def run_child(spec):
    """The child runner: says that it ran (one round trip) and succeeds."""
    client().setnx(f"bench:first:{spec.inputs['run']}", repr(time.time()))
    return ChildResult(output={}, error=None, cost_usd=0.0, tokens=0, duration_ms=0.0)


def record_resume(parent_run_id, resume_key, payload):
    client().set(f"bench:end:{parent_run_id}", repr(time.time()))
