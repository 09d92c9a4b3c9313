"""The type stubs shipped beside the extension modules: mypy's stubtest finds
no difference from the built modules, the annotations that stubtest does not
compare agree with the runtime's, and a strict mypy run over user code sees
the package as typed."""
import ast
import dataclasses
import importlib
import inspect
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from support import RUNTIME

import velmor_runtime

SHORT_NAMES = ["waiters", "spendrail", "spawn", "faultsort", "policy", "tokens", "inmemory_tokens"]
MODULES = [f"{RUNTIME}.{short}" for short in SHORT_NAMES]
PACKAGE_ROOT = Path(velmor_runtime.__file__).resolve().parent

# mypy is a test dependency that scripts/test.sh installs; an environment
# without it (a leak-hunting debug interpreter, say) skips these checks.
pytest.importorskip("mypy")


def mypy_env():
    """The environment of a mypy subprocess that sees the very package these tests import."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_ROOT.parent), env.get("PYTHONPATH")]))
    return env


def run_mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd,
                          env=mypy_env(), timeout=600)


def stub_path(short):
    return PACKAGE_ROOT / "core" / "runtime" / f"{short}.pyi"


@pytest.mark.parametrize("short", SHORT_NAMES)
def test_stub_sits_beside_its_module(short):
    module = importlib.import_module(f"{RUNTIME}.{short}")
    assert Path(module.__file__).with_name(f"{short}.pyi") == stub_path(short)
    assert stub_path(short).is_file()
    assert (PACKAGE_ROOT / "py.typed").is_file()


def test_stubtest_finds_no_difference(tmp_path):
    # No allowlist: every runtime name, parameter kind and default is in the stubs.
    result = run_mypy("mypy.stubtest", *MODULES, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"Success: no issues found in {len(MODULES)} modules" in result.stdout


# ---------------------------------------------------------------------------
# What stubtest leaves out: parameter and return annotations, data-class field
# defaults, and the runtime_checkable decoration. The runtime keeps its
# annotations as source text, so both sides are compared as parsed
# expressions, after spelling typing aliases the builtin way.

ALIASES = {"Dict": "dict", "List": "list", "Tuple": "tuple"}

# Where a stub says more than the runtime's annotation, on purpose.
REFINED = {
    # Returns one of the four category constants and nothing else.
    ("faultsort", "classify_failure", "return"):
        "Literal['terminated_by_signal', 'suspected_oom', 'abnormal_exit', 'unknown']",
    # Built with cls(), so a subclass gets an instance of itself.
    ("spendrail", "BudgetLedger.from_guards", "return"): "Self",
}


class Normalise(ast.NodeTransformer):
    def visit_Constant(self, node):  # a quoted forward reference
        if isinstance(node.value, str):
            return self.visit(ast.parse(node.value, mode="eval").body)
        return node

    def visit_Name(self, node):
        return ast.Name(ALIASES.get(node.id, node.id), ast.Load())

    def visit_Subscript(self, node):
        node = self.generic_visit(node)
        if isinstance(node.value, ast.Name) and node.value.id == "Optional":
            return ast.BinOp(node.slice, ast.BitOr(), ast.Constant(None))
        return node


def parse_annotation(text_or_node):
    node = ast.parse(text_or_node, mode="eval").body if isinstance(text_or_node, str) else text_or_node
    return Normalise().visit(node)


def agrees(runtime, stub):
    """The stub's annotation is the runtime's, or fills in type arguments that
    the runtime leaves out (a bare `dict` in the runtime, `dict[str, Any]` in the stub)."""
    if ast.dump(runtime) == ast.dump(stub):
        return True
    if isinstance(runtime, ast.Name) and isinstance(stub, ast.Subscript):
        return isinstance(stub.value, ast.Name) and stub.value.id == runtime.id
    if isinstance(runtime, ast.BinOp) and isinstance(stub, ast.BinOp):
        return agrees(runtime.left, stub.left) and agrees(runtime.right, stub.right)
    if isinstance(runtime, ast.Subscript) and isinstance(stub, ast.Subscript):
        def parts(s):
            return s.slice.elts if isinstance(s.slice, ast.Tuple) else [s.slice]
        return (agrees(runtime.value, stub.value) and len(parts(runtime)) == len(parts(stub))
                and all(agrees(r, s) for r, s in zip(parts(runtime), parts(stub))))
    return False


def check_annotation(short, qualname, key, runtime_text, stub_node, problems):
    if stub_node is None:
        problems.append(f"{qualname}: {key} has no annotation in the stub")
        return
    refined = REFINED.get((short, qualname, key))
    if refined is not None:
        if ast.unparse(stub_node) != refined:
            problems.append(f"{qualname}: {key} is {ast.unparse(stub_node)}, expected {refined}")
        return
    if runtime_text is None:  # unannotated at runtime: the stub says what the body accepts
        return
    if not agrees(parse_annotation(runtime_text), parse_annotation(stub_node)):
        problems.append(f"{qualname}: {key} is {ast.unparse(stub_node)} in the stub, {runtime_text!r} at runtime")


def check_function(short, qualname, node, runtime, problems):
    if isinstance(runtime, (classmethod, staticmethod)):
        runtime = runtime.__func__
    annotations = runtime.__annotations__
    args = node.args
    for i, arg in enumerate(args.posonlyargs + args.args + args.kwonlyargs):
        if i == 0 and arg.arg in ("self", "cls") and "." in qualname:
            continue
        check_annotation(short, qualname, arg.arg, annotations.get(arg.arg), arg.annotation, problems)
    check_annotation(short, qualname, "return", annotations.get("return"), node.returns, problems)


def decorator_names(node):
    return {ast.unparse(d.func if isinstance(d, ast.Call) else d) for d in node.decorator_list}


def check_class(short, node, cls, problems):
    name = node.name
    bases = [ast.unparse(b.value if isinstance(b, ast.Subscript) else b) for b in node.bases] or ["object"]
    if bases != [b.__name__ for b in cls.__bases__]:
        problems.append(f"{name}: bases {bases} in the stub, {cls.__bases__} at runtime")
    decorators = decorator_names(node)
    if ("runtime_checkable" in decorators) != bool(getattr(cls, "_is_runtime_protocol", False)):
        problems.append(f"{name}: runtime_checkable differs")
    if ("dataclass" in decorators) != dataclasses.is_dataclass(cls):
        problems.append(f"{name}: dataclass differs")
    fields = {f.name: f for f in dataclasses.fields(cls)} if dataclasses.is_dataclass(cls) else {}
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
            check_function(short, f"{name}.{item.name}", item, vars(cls)[item.name], problems)
        elif isinstance(item, ast.AnnAssign) and item.target.id in fields:
            field = fields[item.target.id]
            check_annotation(short, f"{name}.{field.name}", "annotation", field.type, item.annotation, problems)
            check_field_default(name, field, item.value, problems)


def check_field_default(class_name, field, value, problems):
    where = f"{class_name}.{field.name}"
    if value is None:
        if field.default is not dataclasses.MISSING or field.default_factory is not dataclasses.MISSING:
            problems.append(f"{where}: has a default at runtime, none in the stub")
    elif isinstance(value, ast.Call):  # field(default_factory=...)
        factory = {k.arg: ast.unparse(k.value) for k in value.keywords}.get("default_factory")
        if getattr(field.default_factory, "__name__", None) != factory:
            problems.append(f"{where}: default factory {factory} in the stub, {field.default_factory} at runtime")
    else:
        default = ast.literal_eval(value)
        if type(default) is not type(field.default) or default != field.default:
            problems.append(f"{where}: default {default!r} in the stub, {field.default!r} at runtime")


@pytest.mark.parametrize("short", SHORT_NAMES)
def test_stub_annotations_agree_with_the_runtime(short):
    module = importlib.import_module(f"{RUNTIME}.{short}")
    tree = ast.parse(stub_path(short).read_text())
    problems = []
    checked = 0
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            check_class(short, node, getattr(module, node.name), problems)
            checked += 1
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            check_function(short, node.name, node, getattr(module, node.name), problems)
            checked += 1
    assert checked, "the stub declares no function or class"
    assert problems == []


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


def test_strict_mypy_sees_the_stubs(tmp_path):
    header = textwrap.dedent(USAGE)
    first_line = header.count("\n") + 1
    (tmp_path / "usage.py").write_text(header + "".join(code + "\n" for code, _ in CHECKS))
    result = run_mypy("mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / ".cache"),
                      "usage.py", cwd=tmp_path)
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
