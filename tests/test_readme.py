"""The README's API tour: every example in it runs as a doctest against the
package under test, and it mentions every name that the type stubs declare."""
import ast
import doctest
import re
from pathlib import Path

import pytest

from support import REPO

import velmor_runtime

README = (REPO / "README.md").read_text()
TOUR_HEADING = "## A tour of the API"
STUBS = Path(velmor_runtime.__file__).resolve().parent / "core" / "runtime"
SHORT_NAMES = ["waiters", "spendrail", "spawn", "faultsort", "policy", "tokens", "inmemory_tokens"]


def tour_span():
    start = README.index(TOUR_HEADING)
    end = README.find("\n## ", start + len(TOUR_HEADING))
    return start, len(README) if end == -1 else end


def tour_text():
    start, end = tour_span()
    return README[start:end]


def subsections():
    """{title: [(line number, python block), ...]} for each `###` subsection of the tour."""
    start, end = tour_span()
    found = {}
    title = None
    for match in re.compile(r"^### ([^\n]+)$|^```python\n(.*?)^```$", re.M | re.S).finditer(README, start, end):
        if match[1]:
            title = match[1]
            found[title] = []
        elif title:
            found[title].append((README.count("\n", 0, match.start()) + 1, match[2]))
    return found


SUBSECTIONS = subsections()


def test_tour_has_examples_for_every_module():
    titles = " ".join(SUBSECTIONS)
    assert [s for s in SHORT_NAMES if not re.search(rf"\b{s}\b", titles)] == []


@pytest.mark.parametrize("title", SUBSECTIONS)
def test_examples_run(title):
    blocks = SUBSECTIONS[title]
    assert blocks, "a subsection without examples"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS, verbose=False)
    failures = []
    globs = {}  # shared by the blocks of one subsection, as in one session
    for line, block in blocks:
        test = doctest.DocTestParser().get_doctest(block, globs, title, "README.md", line)
        assert test.examples, f"the python block at README.md line {line} is not a doctest"
        test.globs = globs  # the parser ran on a copy
        runner.run(test, out=failures.append, clear_globs=False)
    assert runner.failures == 0, "".join(failures)


def stub_names(short):
    """The names a stub declares: module-level definitions and re-exports,
    and the methods, fields and constructor parameters of its classes."""
    names = set()
    for node in ast.parse((STUBS / f"{short}.pyi").read_text()).body:
        if isinstance(node, ast.ImportFrom):
            names |= {alias.asname for alias in node.names if alias.asname == alias.name}
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.ClassDef):
            names.add(node.name)
            for item in node.body:
                if isinstance(item, ast.AnnAssign):
                    names.add(item.target.id)
                elif isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name != "__init__":
                    names.add(item.name)
                elif isinstance(item, ast.FunctionDef):
                    args = item.args
                    names |= {a.arg for a in args.args[1:] + args.kwonlyargs}
    return names - {"__test__"}


@pytest.mark.parametrize("short", SHORT_NAMES)
def test_tour_mentions_every_declared_name(short):
    names = stub_names(short)
    assert names
    tour = tour_text()
    assert sorted(n for n in names if not re.search(rf"(?<!\w){re.escape(n)}\b", tour)) == []


WORKERS_HEADING = "## Running more than one worker"


def test_the_multi_worker_example_runs_on_a_real_server(redis_server, redis_package, python):
    start = README.index(WORKERS_HEADING)
    section = README[start:README.index("\n## ", start + 1)]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, re.M | re.S)
    assert len(blocks) == 1
    example = blocks[0]
    assert 'url = "redis://127.0.0.1:6379/0"' in example
    # The example's server, here the session's; a namespace of this run's own.
    code = example.replace("redis://127.0.0.1:6379/0", redis_server.url).replace('"prod"', '"readme-example"')
    out = python(code).stdout
    assert out.splitlines() == ["4.75 1", "[('run-7', 'nap')]"]
    client = redis_package.Redis.from_url(redis_server.url)
    client.delete(*client.keys("readme-example:*"))
    client.close()


def test_the_multi_worker_section_names_every_adapter_and_its_options(redis_package):
    import inspect
    from velmor_runtime.redis import RedisBudgetLedger, RedisTokenSemaphore, RedisWaiterRegistry
    start = README.index(WORKERS_HEADING)
    section = README[start:README.index("\n## ", start + 1)]
    for cls in (RedisTokenSemaphore, RedisWaiterRegistry, RedisBudgetLedger):
        assert cls.__name__ in section
        named = [p for p in inspect.signature(cls).parameters if p not in ("client",)]
        assert [p for p in named if p not in section] == [], cls.__name__
    for command in ("scripts/demo.sh --redis", "examples/demo.py --redis", "bench/run.py --redis",
                    'pip install ".[redis]"'):
        assert command in section
