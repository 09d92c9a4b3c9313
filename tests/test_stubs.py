"""The type stubs shipped beside the extension modules: mypy's stubtest finds
no difference from the built modules, the annotations that stubtest does not
compare agree with the runtime's, and a strict mypy run over user code sees
the package as typed."""
import importlib
import re
import textwrap
from pathlib import Path

import pytest

from stub_annotations import agrees, parse_annotation, stub_differences
from support import RUNTIME

import velmor_runtime

SHORT_NAMES = ["waiters", "spendrail", "spawn", "faultsort", "policy", "tokens", "inmemory_tokens"]
MODULES = [f"{RUNTIME}.{short}" for short in SHORT_NAMES]
PACKAGE_ROOT = Path(velmor_runtime.__file__).resolve().parent

def stub_path(short):
    return PACKAGE_ROOT / "core" / "runtime" / f"{short}.pyi"


@pytest.mark.parametrize("short", SHORT_NAMES)
def test_stub_sits_beside_its_module(short):
    module = importlib.import_module(f"{RUNTIME}.{short}")
    assert Path(module.__file__).with_name(f"{short}.pyi") == stub_path(short)
    assert stub_path(short).is_file()
    assert (PACKAGE_ROOT / "py.typed").is_file()


def test_stubtest_finds_no_difference(mypy):
    # No allowlist: every runtime name, parameter kind and default is in the stubs.
    result = mypy("mypy.stubtest", *MODULES)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"Success: no issues found in {len(MODULES)} modules" in result.stdout


# ---------------------------------------------------------------------------
# What stubtest leaves out (annotations, field defaults, decorations) is
# compared by stub_annotations.

# Where a stub says more than the runtime's annotation, on purpose.
REFINED = {
    "faultsort": {
        # Returns one of the four category constants and nothing else.
        ("classify_failure", "return"):
            "Literal['terminated_by_signal', 'suspected_oom', 'abnormal_exit', 'unknown']",
    },
    "spendrail": {
        # Built with cls(), so a subclass gets an instance of itself.
        ("BudgetLedger.from_guards", "return"): "Self",
    },
}


@pytest.mark.parametrize("short", SHORT_NAMES)
def test_stub_annotations_agree_with_the_runtime(short):
    module = importlib.import_module(f"{RUNTIME}.{short}")
    assert stub_differences(stub_path(short).read_text(), module, REFINED.get(short, {})) == []


@pytest.mark.parametrize("runtime_text, stub_text, expected", [
    ("dict", "dict[str, Any]", True),
    ("Dict[str, Any]", "dict[str, Any]", True),
    ("Optional[list[str]]", "list[str] | None", True),
    ("'BudgetLedger'", "BudgetLedger", True),
    ("list[tuple[str, str, dict]]", "list[tuple[str, str, dict[str, Any]]]", True),
    ("str", "bytes", False),
    ("int", "float", False),
    ("str | None", "str", False),
    ("dict[str, Any]", "dict", False),
    ("tuple[str, str]", "tuple[str, str, str]", False),
])
def test_annotation_comparison(runtime_text, stub_text, expected):
    assert agrees(parse_annotation(runtime_text), parse_annotation(stub_text)) is expected


# ---------------------------------------------------------------------------
# A strict mypy run over user code: the package is found as typed (py.typed),
# the in-process defaults satisfy their protocols, and misuse is reported.

USAGE = """\
    import asyncio
    from velmor_runtime.core.runtime.faultsort import classify_failure
    from velmor_runtime.core.runtime.inmemory_tokens import InMemoryTokenSemaphore
    from velmor_runtime.core.runtime.policy import NoOpPolicyProvider, PolicyProvider
    from velmor_runtime.core.runtime.spawn import ChildSpec, InMemorySpawnDispatcher, ReturnWhen, SpawnDispatcher
    from velmor_runtime.core.runtime.spendrail import BudgetLedger
    from velmor_runtime.core.runtime.tokens import TokenSemaphore
    from velmor_runtime.core.runtime.waiters import InMemoryWaiterRegistry, TimerWaiter, WaiterRegistry, parse_duration
"""

CHECKS = [
    ("reveal_type(parse_duration('1h'))", r'Revealed type is "float"'),
    ("reveal_type(classify_failure({}))", r"Literal\['terminated_by_signal'\] \| .*Literal\['unknown'\]"),
    ("reveal_type(BudgetLedger.from_guards([]))", r'"velmor_runtime\.core\.runtime\.spendrail\.BudgetLedger"'),
    ("sweep = InMemoryWaiterRegistry().sweep_expired_timers(); reveal_type(sweep); sweep.close()",
     r'"typing\.Coroutine\[Any, Any, list\[tuple\[str, str\]\]\]"'),
    ("reveal_type(InMemoryTokenSemaphore().try_acquire('q'))", r'"bool"'),
    ("gate: TokenSemaphore = InMemoryTokenSemaphore()", None),
    ("provider: PolicyProvider = NoOpPolicyProvider()", None),
    ("registry: WaiterRegistry = InMemoryWaiterRegistry(clock=lambda: 0.0)", None),
    ("dispatcher: SpawnDispatcher = InMemorySpawnDispatcher()", None),
    ("asyncio.run(InMemorySpawnDispatcher().enqueue_children(parent_run_id='r', parent_resume_key='k', "
     "specs=(ChildSpec('a'),), return_when=ReturnWhen.ALL, timeout_seconds=1))", None),
    ("InMemoryTokenSemaphore().set_capacity('q', '3')",
     r'Argument 2 to "set_capacity" of "InMemoryTokenSemaphore" has incompatible type "str"; expected "int"'),
    ("BudgetLedger().debit(1.0)", r'Too many positional arguments for "debit"'),
    ("TimerWaiter('r', 'k')", r'Missing positional argument "resume_at_unix"'),
    ("NoOpPolicyProvider().get_policy(None)", r'incompatible type "None"; expected "str"'),
]


def test_strict_mypy_sees_the_stubs(mypy, tmp_path):
    header = textwrap.dedent(USAGE)
    first_line = header.count("\n") + 1
    (tmp_path / "usage.py").write_text(header + "".join(code + "\n" for code, _ in CHECKS))
    result = mypy("mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / ".cache"), "usage.py")
    by_line = {}
    for line in result.stdout.splitlines():
        found = re.match(r"usage\.py:(\d+): (?:error|note): (.*)", line)
        assert found, line
        by_line.setdefault(int(found[1]), []).append(found[2])
    for offset, (code, expected) in enumerate(CHECKS):
        messages = by_line.pop(first_line + offset, [])
        if expected is None:
            assert messages == [], code
        else:
            # Older mypy versions qualify builtin types as "builtins.float".
            assert any(re.search(expected, m.replace("builtins.", "")) for m in messages), (code, messages)
    assert by_line == {}, "messages on the import lines"
