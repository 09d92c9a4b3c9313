"""RedisBudgetLedger: one spawn tree's budget shared by every worker that
runs part of the tree."""
from __future__ import annotations

import dataclasses
import math
import re
from typing import Any, Optional

from redis.exceptions import ResponseError

from velmor_runtime.core.runtime.spendrail import BudgetLedger

from . import keys
from .arguments import as_float, as_int, checked, client_kind, optional_str
from .errors import MalformedValueError, TreeNotFoundError
from .results import text
from .scripts import call_key, register

_FIELDS = [f.name for f in dataclasses.fields(BudgetLedger) if f.name != "tool_call_counts"]
_PER_RUN = ("current_depth", "started_at_monotonic")
_TOOL = "t:"
_EXACT = 2 ** 53  # every int up to this stays exact as a Lua number (a double)


class RedisBudgetLedger:
    """The budget of one spawn tree, kept in Redis and shared by every worker
    process that runs part of the tree.

    Methods and results are those of ``BudgetLedger``: ``debit`` adds the
    spend and checks the caps in one script, with the same clamps, the same
    order of checks and the same ``BudgetExceeded`` (fields and messages);
    spend is recorded before a breach is raised. Floats stay bit-exact: they
    travel as exact decimal texts and are added as the same doubles, so a sum
    of debits here equals the in-process sum. The checks read the tree as it
    is at the call and raise what ``BudgetLedger`` would raise on that state.
    ``admit_children(count)`` is ``check_concurrent(count)`` and ``count``
    times ``register_child_spawned()`` as one atomic step, so that workers
    sharing a tree never pass ``max_concurrent_spawns`` together.

    Whole tree (in Redis, one hash under one hash tag): the caps
    (``cost_cap_usd``, ``token_cap``, ``wall_time_cap_seconds``,
    ``max_spawn_depth``, ``max_spawn_fanout``, ``max_concurrent_spawns``),
    ``spent_cost_usd``, ``spent_tokens``, ``active_child_count``,
    ``cumulative_child_count`` and ``tool_call_counts``.

    One run (attributes of this object, never shared): ``current_depth``,
    which ``check_depth`` and ``to_trace_data`` read, and
    ``started_at_monotonic``. ``save`` stores the saved ledger's values of
    these two as well, so that ``load`` gives the ledger back whole, but no
    other method reads or writes them in Redis.

    A worker on another host may rely on: every debit and child registration
    of every worker being counted exactly once, at once visible to all; caps
    as last saved; spend never recorded below what was debited. It may not
    rely on ``started_at_monotonic``: a monotonic clock means nothing on
    another host, so wall time across hosts needs a wall clock of the
    caller's own. Counters stay exact up to 2**53; a debit that would pass it
    is refused with ValueError and changes nothing. A tree that was never
    saved raises ``TreeNotFoundError``; a stored value that is not a number
    raises ``MalformedValueError`` naming the key and field.
    """

    def __init__(self, client, tree_id: str, *, namespace: str = "velmor", current_depth: int = 0,
                 started_at_monotonic: float = 0.0) -> None:
        if type(tree_id) is not str:
            raise TypeError(f"tree_id must be a str, not {type(tree_id).__name__}")
        self._client = client_kind(client, "sync", "RedisBudgetLedger")
        self._tree_id = tree_id
        self._namespace = keys.check_namespace(namespace)
        self._key = keys.unit(self._namespace, "tree", tree_id)
        self._scripts = register(client, "ledger_debit", "ledger_children", "ledger_save")
        self.current_depth = current_depth
        self.started_at_monotonic = started_at_monotonic

    @property
    def tree_id(self) -> str:
        return self._tree_id

    @property
    def key(self) -> str:
        """The Redis key of the tree's hash."""
        return self._key

    def __repr__(self) -> str:
        return f"RedisBudgetLedger(tree_id={self._tree_id!r}, key={self._key!r})"

    # -- persistence -------------------------------------------------------

    def save(self, ledger: BudgetLedger) -> None:
        """Replace the tree's stored ledger with `ledger` (one atomic step),
        and take its per-run values for this object. Values must be ints
        within 2**53 or finite floats (tool counts: str names, int counts)."""
        if not isinstance(ledger, BudgetLedger):
            raise TypeError(f"save() needs a BudgetLedger, got {type(ledger).__name__}")
        pairs = []
        for name in _FIELDS:
            pairs += [name, _number_text(name, getattr(ledger, name))]
        counts = ledger.tool_call_counts
        if type(counts) is not dict:
            raise ValueError(f"tool_call_counts must be a dict, not {type(counts).__name__}")
        for tool, count in counts.items():
            if type(tool) is not str:
                raise ValueError(f"tool_call_counts has a key that is not a str: {tool!r}")
            pairs += [_TOOL + tool, _number_text(f"tool_call_counts[{tool!r}]", count)]
        self._run("ledger_save", pairs)
        self.current_depth = ledger.current_depth
        self.started_at_monotonic = ledger.started_at_monotonic

    def load(self) -> BudgetLedger:
        """The tree's ledger as stored, per-run fields as last saved."""
        stored = self._client.hgetall(self._key)
        if not stored:
            raise TreeNotFoundError(f"no ledger saved for spawn tree {self._tree_id!r} at {self._key!r}")
        fields, tools = {}, {}
        for raw_name, raw_value in stored.items():
            name = text(raw_name)
            if name.startswith(_TOOL):
                tools[name[len(_TOOL):]] = _parse(self._key, name, raw_value)
            elif name in _FIELDS:
                fields[name] = _parse(self._key, name, raw_value)
            else:
                raise MalformedValueError(self._key, "a field that no ledger has", name)
        missing = [name for name in _FIELDS if name not in fields]
        if missing:
            raise MalformedValueError(self._key, "missing", missing[0])
        return BudgetLedger(**fields, tool_call_counts=tools)

    def _snapshot(self) -> BudgetLedger:
        ledger = self.load()
        ledger.current_depth = self.current_depth
        ledger.started_at_monotonic = self.started_at_monotonic
        return ledger

    # -- spend ------------------------------------------------------------

    @checked(cost_usd=as_float, tokens=as_int, tool_name=optional_str)
    def debit(self, *, cost_usd: float = 0.0, tokens: int = 0, tool_name: Optional[str] = None) -> None:
        """Record spend. Raises :class:`BudgetExceeded` if any cap breaches."""
        cost_usd = cost_usd if cost_usd > 0.0 else 0.0
        tokens = tokens if tokens > 0 else 0
        if tokens > _EXACT:
            raise ValueError(f"tokens must not exceed 2**53 to stay exact in Redis: {tokens}")
        cost_cap, token_cap, spent, spent_tokens = self._run(
            "ledger_debit", [repr(cost_usd), str(tokens), tool_name or ""])
        cost_cap = _parse(self._key, "cost_cap_usd", cost_cap)
        token_cap = _parse(self._key, "token_cap", token_cap)
        spent = _parse(self._key, "spent_cost_usd", spent)
        spent_tokens = _parse(self._key, "spent_tokens", spent_tokens)
        if (cost_cap > 0 and spent > cost_cap) or (token_cap > 0 and spent_tokens > token_cap):
            # The breach is the one BudgetLedger raises for the state this
            # debit left: a zero debit on that state checks it the same way.
            BudgetLedger(cost_cap_usd=cost_cap, token_cap=token_cap, spent_cost_usd=spent,
                         spent_tokens=spent_tokens).debit()
        return None

    @checked(cost_usd=as_float)
    def check_can_afford(self, cost_usd: float) -> None:
        """Pre-flight: will a child with ``cost_usd`` budget fit in what's left?"""
        return self._snapshot().check_can_afford(cost_usd)

    @checked(additional=as_int)
    def check_depth(self, additional: int = 1) -> None:
        """Verify ``current_depth + additional`` stays under ``max_spawn_depth``."""
        return self._snapshot().check_depth(additional)

    @checked(count=as_int)
    def check_fanout(self, count: int) -> None:
        """Verify a group of size ``count`` fits under ``max_spawn_fanout``."""
        return self._snapshot().check_fanout(count)

    @checked(additional=as_int)
    def check_concurrent(self, additional: int) -> None:
        """Verify in-flight children + ``additional`` fit under ``max_concurrent_spawns``."""
        return self._snapshot().check_concurrent(additional)

    # -- children ---------------------------------------------------------

    @checked()
    def register_child_spawned(self) -> None:
        """Bookkeeping: called when a child is enqueued."""
        self._children("spawned", 1)
        return None

    @checked()
    def register_child_completed(self) -> None:
        """Bookkeeping: called when a child terminates (success or failure)."""
        self._children("completed", 1)
        return None

    @checked(count=as_int)
    def admit_children(self, count: int = 1) -> None:
        """``check_concurrent(count)`` and, when it passes, ``count`` child
        registrations, as one atomic step across every worker of the tree.
        Raises the ``BudgetExceeded`` of ``check_concurrent`` and then changes
        nothing."""
        if count < 0:
            raise ValueError(f"count must not be negative: {count}")
        cap, active, admitted = self._children("admit", count)
        if admitted != 1:
            BudgetLedger(max_concurrent_spawns=_parse(self._key, "max_concurrent_spawns", cap),
                         active_child_count=_parse(self._key, "active_child_count", active)).check_concurrent(count)
        return None

    def _children(self, mode, count):
        if count > _EXACT:
            raise ValueError(f"count must not exceed 2**53 to stay exact in Redis: {count}")
        return self._run("ledger_children", [mode, str(count)])

    # -- queries ----------------------------------------------------------

    def remaining_usd(self) -> float:
        """USD budget left before the cost cap fires. 0 if uncapped."""
        return self._snapshot().remaining_usd()

    def remaining_tokens(self) -> int:
        return self._snapshot().remaining_tokens()

    def to_trace_data(self) -> dict[str, Any]:
        """Serializable snapshot for trace events + dashboards."""
        return self._snapshot().to_trace_data()

    # -- plumbing ----------------------------------------------------------

    def _run(self, name, args):
        try:
            return self._scripts[name](keys=[self._key, call_key(self._key)], args=args)
        except ResponseError as error:
            raise _converted(error, self._tree_id) from None


def _number_text(name: str, value) -> str:
    if type(value) is int:
        if abs(value) > _EXACT:
            raise ValueError(f"{name} must be within 2**53 to stay exact in Redis: {value}")
        return str(value)
    if type(value) is float:
        if not math.isfinite(value):
            raise ValueError(f"{name} must be a finite number: {value!r}")
        return repr(value)
    raise ValueError(f"{name} must be an int or a float to be stored, not {type(value).__name__}")


# The texts the ledger writes: ints as digits, floats as Python's repr or
# Lua's '%.17g' (with '.0' added when that has neither point nor exponent).
_INT = re.compile(r"-?[0-9]+")
_FLOAT = re.compile(r"-?(?:[0-9]+\.?[0-9]*(?:e[-+]?[0-9]+)?|inf|nan)", re.IGNORECASE)


def _parse(key: str, field: str, raw) -> Any:  # int or float, as stored
    if raw is None:
        raise MalformedValueError(key, "missing", field)
    value = text(raw)
    if _INT.fullmatch(value):
        return int(value)
    if _FLOAT.fullmatch(value):
        return float(value)
    raise MalformedValueError(key, f"not a number: {value!r}", field)


def _converted(error: ResponseError, tree_id: str) -> Exception:
    message = str(error)
    kind, _, rest = message.partition(" ")
    if kind == "NOTREE":
        return TreeNotFoundError(f"no ledger saved for spawn tree {tree_id!r} at {rest!r}")
    if kind in ("MALFORMED", "RANGE"):
        key, _, rest = rest.partition("\t")
        field, _, detail = rest.partition("\t")
        if kind == "RANGE":
            return ValueError(f"{field} of {key!r} {detail}: nothing was changed")
        return MalformedValueError(key, detail, field)
    return error
