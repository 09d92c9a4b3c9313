"""Creates, awaits, throws into and closes coroutines of the spawn module a
million times each, and reports the reference counts of the argument objects
and the process's resident memory along the way. Everything should stay flat.

    python bench/coroutine_leakcheck.py [rounds]
"""
import gc
import sys

from velmor_runtime.core.runtime.exceptions import ChildSpec
from velmor_runtime.core.runtime.spawn import InMemorySpawnDispatcher


class Halt(BaseException):
    """Not an Exception: leaves enqueue_children instead of becoming an error entry."""


class Suspend:
    def __await__(self):
        return (yield "tick")


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


def main(rounds):
    inline = InMemorySpawnDispatcher()
    suspending = InMemorySpawnDispatcher(child_runner=lambda spec: Suspend())
    specs = (ChildSpec("a"), ChildSpec("b"))
    run_id, key = "run-" + "r" * 20, "key-" + "k" * 20
    error, halt = KeyError("thrown"), Halt("halt")
    watched = {"specs": specs, "spec": specs[0], "run_id": run_id, "key": key, "error": error, "halt": halt}
    args = dict(parent_run_id=run_id, parent_resume_key=key, specs=specs, return_when="all", timeout_seconds=1)

    async def parent():
        await inline.enqueue_children(**args)
        return await inline.collect_results(parent_run_id=run_id, resume_key=key)

    def finish(coro, step, *arg):
        try:
            step(coro, *arg)
        except (StopIteration, Halt):
            pass

    def send(coro, value):
        return coro.send(value)

    def throw(coro, exception):
        # A re-raised instance grows its traceback on every raise; start afresh.
        try:
            return coro.throw(exception)
        finally:
            exception.__traceback__ = exception.__context__ = None

    def once():
        finish(parent(), send, None)                      # await three, through __await__
        coro = suspending.enqueue_children(**args)        # throw: an error entry, then the next child
        coro.send(None)
        throw(coro, error)
        finish(coro, throw, error)                        # the second too; the batch is stored
        coro = suspending.enqueue_children(**args)        # throw: leaves the body
        coro.send(None)
        finish(coro, throw, halt)
        coro = suspending.enqueue_children(**args)        # close while suspended
        coro.send(None)
        coro.close()
        inline.enqueue_children(**args).close()           # close before the start

    def refcounts():
        error.__traceback__ = error.__context__ = halt.__traceback__ = halt.__context__ = None
        gc.collect()
        return {k: sys.getrefcount(v) for k, v in watched.items()}

    for _ in range(10_000):  # warm caches, allocator pools and frame sizes before the first reading
        once()
    counts = refcounts()
    start = rss_kib()
    step = rounds // 4
    print(f"{'rounds':>10} {'coroutines':>11} {'rss KiB':>10}  refcounts")
    for done in range(step, rounds + 1, step):
        for _ in range(step):
            once()
        print(f"{done:>10} {done * 8:>11} {rss_kib():>10}  {refcounts()}")
    now = refcounts()
    grew = sorted(k for k in watched if now[k] != counts[k])
    print(f"rss grew by {rss_kib() - start} KiB over {rounds} rounds; refcount changes: {grew or 'none'}")
    return 1 if grew else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000))
