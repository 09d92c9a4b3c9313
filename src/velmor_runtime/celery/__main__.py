"""The spawn worker command:

    python -m velmor_runtime.celery worker --redis-url redis://127.0.0.1:6379/0 \\
        --runner mypackage.children:run_child [--resume-hook mypackage.engine:resume] \\
        [--include MODULE] [-- any further `celery worker` options, e.g. --concurrency 2]

Further options after the known ones (or after ``--``) go to Celery's own
worker command. ``--include`` imports a module before the worker starts and
calls its ``register(app)`` when it has one (to add tasks of your own).
"""
from __future__ import annotations

import argparse
import importlib
import sys

from .app import DEFAULT_QUEUE, create_app
from .worker import DEFAULT_SPEC_LOADER


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = argparse.ArgumentParser(prog="python -m velmor_runtime.celery worker",
                                     description="Run a spawn worker.")
    parser.add_argument("--redis-url", required=True, help="Redis URL: broker, result store and batch store")
    parser.add_argument("--runner", action="append", default=[],
                        help="import path of a child runner this worker runs (repeatable; the first is the default)")
    parser.add_argument("--resume-hook", default=None, help="import path of hook(parent_run_id, resume_key, payload)")
    parser.add_argument("--spec-loader", default=DEFAULT_SPEC_LOADER,
                        help="import path of a callable that rebuilds a ChildSpec from its to_dict()")
    parser.add_argument("--queue", action="append", default=[],
                        help=f"a queue to take tasks from (repeatable; default {DEFAULT_QUEUE})")
    parser.add_argument("--visibility-timeout", type=float, default=3600.0,
                        help="seconds before a message of a vanished worker is delivered again")
    parser.add_argument("--delivery-lease", type=float, default=60.0,
                        help="seconds a worker holds a resume it delivers before another may take it over")
    parser.add_argument("--include", action="append", default=[], help="module to import (repeatable)")
    if not argv or argv[0] != "worker":
        parser.print_usage(sys.stderr)
        print("the only command is: worker", file=sys.stderr)
        return 2
    args, rest = parser.parse_known_args(argv[1:])
    if rest and rest[0] == "--":
        rest = rest[1:]
    app = create_app(args.redis_url, runners=args.runner, resume_hook=args.resume_hook,
                     spec_loader=args.spec_loader, queue=(args.queue or [DEFAULT_QUEUE])[0],
                     visibility_timeout=args.visibility_timeout, delivery_lease_seconds=args.delivery_lease)
    for name in args.include:
        module = importlib.import_module(name)
        if hasattr(module, "register"):
            module.register(app)
    app.worker_main(["worker", "--queues", ",".join(args.queue or [DEFAULT_QUEUE]), *rest])
    return 0


if __name__ == "__main__":
    sys.exit(main())
