"""Spawn dispatcher protocol plus its in-memory default (plain Python).

The runtime raises ``SpawnAwaited`` from ``ctx.spawn()``/``ctx.spawn_many()``;
the envelope persists the parent; the infrastructure's ``SpawnDispatcher``
enqueues the children and arranges the parent's resume, when the parent
re-enters with ``ctx.inputs["spawn_results"][resume_key]`` filled in.

``InMemorySpawnDispatcher`` is the default for local development and tests:
it runs child specs inline, with no real distribution and no Redis.
"""
from __future__ import annotations

from typing import Awaitable, Callable, Optional, Protocol, runtime_checkable

from velmor_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen

from ._frame import as_float, return_dict, wrong_type


class ChildResult(dict):
    """Dict-shaped child result. Plain dict so it serializes cleanly for resume.

    Keys: child_run_id, spec, output, error, cost_usd, tokens, duration_ms.
    """


def _check_enqueue(parent_run_id, parent_resume_key, specs, timeout_seconds, group_key, tenant_id,
                   parent_trace_id, parent_span_id, parent_sub_user_identity):
    timeout_seconds = as_float(timeout_seconds)
    if type(parent_run_id) is not str:
        raise wrong_type("parent_run_id", str, parent_run_id)
    if type(parent_resume_key) is not str:
        raise wrong_type("parent_resume_key", str, parent_resume_key)
    if type(specs) is not tuple:
        raise wrong_type("specs", tuple, specs)
    if group_key is not None and type(group_key) is not str:
        raise wrong_type("group_key", str, group_key)
    if tenant_id is not None and type(tenant_id) is not str:
        raise wrong_type("tenant_id", str, tenant_id)
    if parent_trace_id is not None and type(parent_trace_id) is not str:
        raise wrong_type("parent_trace_id", str, parent_trace_id)
    if parent_span_id is not None and type(parent_span_id) is not str:
        raise wrong_type("parent_span_id", str, parent_span_id)
    if parent_sub_user_identity is not None and type(parent_sub_user_identity) is not dict:
        raise wrong_type("parent_sub_user_identity", dict, parent_sub_user_identity)
    return timeout_seconds


def _check_collect(parent_run_id, resume_key):
    if type(parent_run_id) is not str:
        raise wrong_type("parent_run_id", str, parent_run_id)
    if type(resume_key) is not str:
        raise wrong_type("resume_key", str, resume_key)


@runtime_checkable
class SpawnDispatcher(Protocol):
    """Enqueue child runs and return their results on resume.

    Runtime defines the shape; infra implements against Celery + Redis.
    """

    async def enqueue_children(
        self,
        *,
        parent_run_id: str,
        parent_resume_key: str,
        specs: tuple[ChildSpec, ...],
        return_when: ReturnWhen,
        timeout_seconds: float,
        group_key: str | None = None,
        tenant_id: str | None = None,
        parent_trace_id: str | None = None,
        parent_span_id: str | None = None,
        parent_sub_user_identity: dict | None = None,
    ) -> list[str]:
        """Enqueue child runs; return their child_run_ids. Non-blocking.

        The parent is already suspended. The dispatcher mints run ids, starts
        the work and arranges a resume once ``return_when`` is satisfied.
        ``group_key`` overrides the deduplication key derived from
        (parent_run_id, parent_resume_key); ``tenant_id``, the parent's trace
        and span ids and ``parent_sub_user_identity`` are handed on to the
        children by infrastructure implementations.
        """
        _check_enqueue(parent_run_id, parent_resume_key, specs, timeout_seconds, group_key, tenant_id,
                       parent_trace_id, parent_span_id, parent_sub_user_identity)

    async def collect_results(self, *, parent_run_id: str, resume_key: str) -> dict[str, ChildResult]:
        """Called on the parent's resume: the completed child results, keyed by
        child_run_id, that satisfy the ``return_when`` clause."""
        _check_collect(parent_run_id, resume_key)


class InMemorySpawnDispatcher:
    """Synchronous, in-process dispatcher. Local dev + tests only.

    Children run inline inside ``enqueue_children``; ``collect_results``
    returns the results computed in advance. The ``child_runner`` turns a
    ``ChildSpec`` into an awaitable ``ChildResult``.
    """

    def __init__(self, *, child_runner: Optional[Callable[[ChildSpec], Awaitable[ChildResult]]] = None) -> None:
        self._child_runner = child_runner or _default_noop_child_runner
        self._pending: dict[str, dict[str, dict[str, ChildResult]]] = {}

    async def enqueue_children(
        self,
        *,
        parent_run_id: str,
        parent_resume_key: str,
        specs: tuple[ChildSpec, ...],
        return_when: ReturnWhen,
        timeout_seconds: float,
        group_key: str | None = None,
        tenant_id: str | None = None,
        parent_trace_id: str | None = None,
        parent_span_id: str | None = None,
        parent_sub_user_identity: dict | None = None,
    ) -> list[str]:
        _check_enqueue(parent_run_id, parent_resume_key, specs, timeout_seconds, group_key, tenant_id,
                       parent_trace_id, parent_span_id, parent_sub_user_identity)
        results: dict[str, ChildResult] = {}
        child_ids: list[str] = []
        for idx, spec in enumerate(specs):
            child_run_id = f"inmem-{parent_run_id}-{parent_resume_key}-{idx}"
            child_ids.append(child_run_id)
            try:
                result = await self._child_runner(spec)
                result["child_run_id"] = child_run_id
                result["spec"] = spec.to_dict()
            except Exception as e:
                result = ChildResult(
                    child_run_id=child_run_id,
                    spec=spec.to_dict(),
                    output=None,
                    error=str(e),
                    cost_usd=0.0,
                    tokens=0,
                    duration_ms=0.0,
                )
            results[child_run_id] = result
            if return_when == "first_success" and result.get("output") is not None:
                break
            if return_when == "any":
                break
        self._pending.setdefault(parent_run_id, {})[parent_resume_key] = results
        return child_ids

    async def collect_results(self, *, parent_run_id: str, resume_key: str) -> dict[str, ChildResult]:
        _check_collect(parent_run_id, resume_key)
        return return_dict(self._pending.get(parent_run_id, {}).pop(resume_key, {}))


async def _default_noop_child_runner(spec: ChildSpec) -> ChildResult:
    """Default fake child runner — returns an empty success.

    Tests and local-development configurations override it.
    """
    return ChildResult(
        child_run_id="",
        spec=spec.to_dict(),
        output={"_noop": True, "agent": spec.agent},
        error=None,
        cost_usd=0.0,
        tokens=0,
        duration_ms=0.0,
    )
