"""The child runners and the resume hook that the test workers run
(importable by path from tests/), driven by each spec's agent name."""
import asyncio
import json
import os
import time

import redis

from velmor_runtime.core.runtime.spawn import ChildResult

_client = None


def client():
    global _client
    if _client is None:
        _client = redis.Redis.from_url(os.environ["VELMOR_TEST_REDIS_URL"])
    return _client


async def run(spec):
    """Agents: ok, fail (ValueError boom), sleep (for inputs["seconds"]),
    none (output None), list (returns a list), nan (an output JSON cannot
    keep), die-once (records its pid under inputs["key"], then hangs until
    killed; succeeds on the next delivery), count (counts its runs under
    inputs["key"])."""
    agent, inputs = spec.agent, spec.inputs
    if agent == "fail":
        raise ValueError("boom")
    if agent == "sleep":
        await asyncio.sleep(inputs["seconds"])
    if agent == "none":
        return ChildResult(output=None, error=None, cost_usd=0.0, tokens=0, duration_ms=0.0)
    if agent == "list":
        return ["not", "a", "mapping"]
    if agent == "nan":
        return ChildResult(output={"x": float("nan")}, error=None)
    if agent == "die-once":
        if client().set(inputs["key"], os.getpid(), nx=True):
            await asyncio.sleep(120)  # the test kills this process meanwhile
    if agent == "count":
        client().incr(inputs["key"])
    return ChildResult(child_run_id="ignored", spec="ignored", output={"agent": agent, "inputs": inputs},
                       error=None, cost_usd=0.25, tokens=7, duration_ms=1.5, extra="kept")


def record_resume(parent_run_id, resume_key, payload):
    """The resume hook: appends each resume to a list of the pair's own.
    For a run whose id starts with "hook-fails-once-" its first call raises."""
    if parent_run_id.startswith("hook-fails-once-") and client().set(f"hook-failed:{parent_run_id}", 1, nx=True):
        raise RuntimeError("the engine is not there")
    client().rpush(f"test-resumed:{json.dumps([parent_run_id, resume_key])}",
                   json.dumps({"payload": payload, "at": time.time(), "pid": os.getpid()}))
