"""Tree-aware cost + spawn tracking for Phase 1.1 (plain Python).

One ledger per spawn tree holds the tree's USD and token caps, what has been
spent so far, the recursion, fan-out and concurrency caps, and the live child
counts. Children spend from their parent's budget.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional

from ._frame import as_float, as_int, return_int, wrong_type


class BudgetExceeded(Exception):
    """Raised when a debit or spawn would breach a cap.

    Governance translates it into its own policy-violation halt.
    """

    def __init__(self, reason: str, *, cap_name: str, cap_value: float, would_be: float) -> None:
        cap_value = as_float(cap_value)
        would_be = as_float(would_be)
        if type(reason) is not str:
            raise wrong_type("reason", str, reason)
        if type(cap_name) is not str:
            raise wrong_type("cap_name", str, cap_name)
        self.cap_name = cap_name
        self.cap_value = cap_value
        self.would_be = would_be
        super().__init__(reason)

    def __reduce__(self):
        return (_rebuild_budget_exceeded, (type(self), self.args, self.cap_name, self.cap_value, self.would_be))


def _rebuild_budget_exceeded(cls, args, cap_name, cap_value, would_be):
    return cls(*args, cap_name=cap_name, cap_value=cap_value, would_be=would_be)


@dataclass
class BudgetLedger:
    """Per-spawn-tree cost + structure ledger.

    A cap of 0 means "no cap"; negative amounts count as 0 so that no sign
    error reaches later arithmetic. Not thread-safe on its own: the runtime
    serialises access per workflow.
    """

    cost_cap_usd: float = 0.0
    token_cap: int = 0
    wall_time_cap_seconds: float = 0.0
    max_spawn_depth: int = 3
    max_spawn_fanout: int = 10
    max_concurrent_spawns: int = 20
    spent_cost_usd: float = 0.0
    spent_tokens: int = 0
    started_at_monotonic: float = 0.0
    current_depth: int = 0
    active_child_count: int = 0
    cumulative_child_count: int = 0
    tool_call_counts: dict[str, int] = field(default_factory=dict)

    @classmethod
    def from_guards(cls, guards: list[Any]) -> 'BudgetLedger':
        """Build a ledger from a list of :class:`~velmor_sdk.core.specs.guards_spec.Guard`.

        Guards that are not cap-shaped ("warn" and "require_approval" actions,
        kinds the ledger does not track) are accepted silently: policy
        handlers enforce them separately. An agent without guards gets ``cls()``.
        """
        if type(guards) is not list:
            raise wrong_type("guards", list, guards)
        ledger = cls()
        if not guards:
            return ledger
        for g in guards:
            gtype = getattr(g, "type", None)
            action = getattr(g, "action", "abort")
            if action != "abort":
                continue
            if gtype == "cost":
                # Two passes; with a stable limit they leave exactly the guard's limit.
                if ledger.cost_cap_usd > 0:
                    limit = g.limit_as_usd()
                    current = ledger.cost_cap_usd
                    ledger.cost_cap_usd = limit if limit > current else current
                else:
                    ledger.cost_cap_usd = g.limit_as_usd()
                if ledger.cost_cap_usd == 0.0:
                    ledger.cost_cap_usd = g.limit_as_usd()
                else:
                    limit = g.limit_as_usd()
                    current = ledger.cost_cap_usd
                    ledger.cost_cap_usd = limit if limit < current else current
            elif gtype == "token_count":
                val = g.limit_as_count()
                if ledger.token_cap == 0:
                    ledger.token_cap = val
                else:
                    current = ledger.token_cap
                    ledger.token_cap = val if val < current else current
            elif gtype == "spawn_depth":
                ledger.max_spawn_depth = g.limit_as_count()
            elif gtype == "spawn_fanout":
                ledger.max_spawn_fanout = g.limit_as_count()
            elif gtype == "spawn_concurrent":
                ledger.max_concurrent_spawns = g.limit_as_count()
            elif gtype == "wall_time":
                ledger.wall_time_cap_seconds = g.limit_as_seconds()
        return ledger

    def remaining_usd(self) -> float:
        """USD budget left before the cost cap fires. 0 if uncapped."""
        if self.cost_cap_usd <= 0:
            return 0.0
        left = self.cost_cap_usd - self.spent_cost_usd
        return left if left > 0.0 else 0.0

    def remaining_tokens(self) -> int:
        if self.token_cap <= 0:
            return 0
        left = self.token_cap - self.spent_tokens
        return return_int(left if left > 0 else 0)

    def to_trace_data(self) -> dict[str, Any]:
        """Serializable snapshot for trace events + dashboards."""
        return {
            "cost_cap_usd": self.cost_cap_usd,
            "token_cap": self.token_cap,
            "max_spawn_depth": self.max_spawn_depth,
            "max_spawn_fanout": self.max_spawn_fanout,
            "spent_cost_usd": round(self.spent_cost_usd, 6),
            "spent_tokens": self.spent_tokens,
            "current_depth": self.current_depth,
            "active_child_count": self.active_child_count,
            "cumulative_child_count": self.cumulative_child_count,
            "remaining_usd": round(self.remaining_usd(), 6),
            "remaining_tokens": self.remaining_tokens(),
        }

    def debit(self, *, cost_usd: float = 0.0, tokens: int = 0, tool_name: Optional[str] = None) -> None:
        """Record spend. Raises :class:`BudgetExceeded` if any cap breaches.

        Called after the work has landed, so a breach tells governance to
        abort the tree at its next check rather than refusing the work.
        """
        cost_usd = as_float(cost_usd)
        tokens = as_int("tokens", tokens)
        if tool_name is not None and type(tool_name) is not str:
            raise wrong_type("tool_name", str, tool_name)
        if not tokens > 0:
            tokens = 0
        if not cost_usd > 0.0:
            cost_usd = 0.0
        self.spent_cost_usd += cost_usd
        self.spent_tokens += tokens
        if tool_name:
            self.tool_call_counts[tool_name] = self.tool_call_counts.get(tool_name, 0) + 1
        if self.cost_cap_usd > 0 and self.spent_cost_usd > self.cost_cap_usd:
            raise BudgetExceeded(
                f"tree cost cap breached: spent=${self.spent_cost_usd:.4f} > cap=${self.cost_cap_usd:.4f}",
                cap_name="cost_cap_usd", cap_value=self.cost_cap_usd, would_be=self.spent_cost_usd,
            )
        if self.token_cap > 0 and self.spent_tokens > self.token_cap:
            raise BudgetExceeded(
                f"tree token cap breached: {self.spent_tokens!s} > {self.token_cap!s}",
                cap_name="token_cap", cap_value=self.token_cap, would_be=self.spent_tokens,
            )

    def check_can_afford(self, cost_usd: float) -> None:
        """Pre-flight: will a child with ``cost_usd`` budget fit in what's left?"""
        cost_usd = as_float(cost_usd)
        if self.cost_cap_usd <= 0:
            return
        if self.spent_cost_usd + cost_usd > self.cost_cap_usd:
            raise BudgetExceeded(
                f"child of ${cost_usd:.4f} wouldn't fit: remaining ${self.remaining_usd():.4f}",
                cap_name="cost_cap_usd", cap_value=self.cost_cap_usd,
                would_be=self.spent_cost_usd + cost_usd,
            )

    def check_depth(self, additional: int = 1) -> None:
        """Verify ``current_depth + additional`` stays under ``max_spawn_depth``."""
        additional = as_int("additional", additional)
        if self.max_spawn_depth <= 0:
            return
        would_be = self.current_depth + additional
        if would_be > self.max_spawn_depth:
            raise BudgetExceeded(
                f"max_spawn_depth breached: would reach depth {would_be!s} (cap {self.max_spawn_depth!s})",
                cap_name="max_spawn_depth", cap_value=float(self.max_spawn_depth), would_be=float(would_be),
            )

    def check_fanout(self, count: int) -> None:
        """Verify a group of size ``count`` fits under ``max_spawn_fanout``."""
        count = as_int("count", count)
        if self.max_spawn_fanout <= 0:
            return
        if count > self.max_spawn_fanout:
            raise BudgetExceeded(
                f"max_spawn_fanout breached: requested {count!s} children (cap {self.max_spawn_fanout!s})",
                cap_name="max_spawn_fanout", cap_value=float(self.max_spawn_fanout), would_be=float(count),
            )

    def check_concurrent(self, additional: int) -> None:
        """Verify the children in flight plus ``additional`` fit under ``max_concurrent_spawns``."""
        additional = as_int("additional", additional)
        if self.max_concurrent_spawns <= 0:
            return
        would_be = self.active_child_count + additional
        if would_be > self.max_concurrent_spawns:
            raise BudgetExceeded(
                f"max_concurrent_spawns breached: {self.active_child_count!s} in flight + {additional!s} "
                f"requested (cap {self.max_concurrent_spawns!s})",
                cap_name="max_concurrent_spawns", cap_value=float(self.max_concurrent_spawns),
                would_be=float(would_be),
            )

    def register_child_spawned(self) -> None:
        """Bookkeeping: called when a child is enqueued."""
        self.active_child_count += 1
        self.cumulative_child_count += 1

    def register_child_completed(self) -> None:
        """Bookkeeping: called when a child terminates (success or failure)."""
        left = self.active_child_count - 1
        self.active_child_count = left if left > 0 else 0
