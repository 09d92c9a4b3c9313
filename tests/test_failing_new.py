"""C++ allocation failures (`new`, a growing std::string) reach the caller
as MemoryError instead of ending the process in std::terminate. The
interpreter's allocation hook does not reach C++ `new`, so these tests load a
build of `waiters` whose `operator new` fails on demand (tests/probe/failing_new.cpp)."""
import pytest

from support import RUNTIME, run_python

LOAD = """
    import ctypes, importlib.util, sys
    import velmor_runtime.core.runtime
    path = {path!r}
    spec = importlib.util.spec_from_file_location("{name}", path)
    fail_new = ctypes.CDLL(path).velmor_fail_new  # n more allocations succeed, then all fail; -1: none
    def load():
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            del sys.modules[spec.name]
            raise
        return module
    def attempt(action):
        try:
            return repr(action())
        except MemoryError as e:
            return repr(e)
        finally:
            fail_new(-1)
"""


@pytest.fixture(scope="session")
def failing_waiters(probe_build):
    return str(next((probe_build / "failing_new").glob("waiters*.so")))


def run(path, code):
    return run_python(LOAD.format(path=path, name=f"{RUNTIME}.waiters") + code)


def test_import_fails_with_memory_error_and_then_works(failing_waiters):
    result = run(failing_waiters, """
    fail_new(0)
    print(attempt(load))
    print(load().parse_duration("2m"))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["MemoryError()", "120.0"]


# Each C++ allocation of a parse in turn fails: the digits' buffer as it grows
# (inline up to 3 characters) and, for a long number, the text handed to the
# float parser (inline up to 15).
@pytest.mark.parametrize("text, allocations", [("12.25h", 1), ("1d 2h 30m 1234.5s", 1),
                                               ("1234567890123456789.5s", 4)])
def test_parse_duration_fails_with_memory_error_at_each_allocation(failing_waiters, text, allocations):
    result = run(failing_waiters, f"""
    parse_duration = load().parse_duration
    for after in range({allocations} + 1):
        fail_new(after)
        print(attempt(lambda: parse_duration({text!r})))
    """)
    assert result.returncode == 0, result.stderr
    from velmor_runtime.core.runtime.waiters import parse_duration
    assert result.stdout.splitlines() == ["MemoryError()"] * allocations + [repr(parse_duration(text))]
