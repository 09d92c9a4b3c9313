"""Stand-in for the platform's ``velmor_runtime.core.runtime.exceptions``.

The real module belongs to the workflow engine; the ``spawn`` extension module
imports ``ChildSpec`` and ``ReturnWhen`` from it. This small version carries
just enough for local development, the demo and the tests.
"""

from __future__ import annotations

import enum
from dataclasses import asdict, dataclass, field
from typing import Any


class ReturnWhen(str, enum.Enum):
    """When a parent wants to be resumed; the values compare equal to plain strings."""

    ALL = "all"
    ANY = "any"
    FIRST_SUCCESS = "first_success"


@dataclass
class ChildSpec:
    """One child run to spawn: which agent, with which inputs and budget."""

    agent: str
    inputs: dict[str, Any] = field(default_factory=dict)
    budget_usd: float = 0.0

    def to_dict(self) -> dict[str, Any]:
        return asdict(self)


class SpawnAwaited(Exception):
    """Raised by ``ctx.spawn()`` / ``ctx.spawn_many()`` to suspend the parent run."""

    def __init__(self, resume_key: str, specs: tuple[ChildSpec, ...] = (),
                 return_when: ReturnWhen | str = ReturnWhen.ALL) -> None:
        super().__init__(resume_key)
        self.resume_key = resume_key
        self.specs = specs
        self.return_when = return_when
