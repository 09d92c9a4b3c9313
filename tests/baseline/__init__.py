"""Plain-Python versions of the six runtime modules, for comparison.

Each submodule (``waiters``, ``spendrail``, ``spawn``, ``faultsort``,
``policy``, ``tokens``) defines the same functions, classes and methods as the
extension module of the same name, written as a careful Python author would:
the same algorithms, the same argument checks (exact built-in types where the
extension insists on them, ``int``/``float`` conversions where it converts,
keyword-only parameters), and the same results, exception types and messages.

The benchmark suite (``bench/run.py``) times these against the extension
modules, and the tests hold the two to the same results.

Where plain Python cannot match the extension without giving up being plain
Python, the difference is deliberate and small:

- Argument-count and keyword errors are the interpreter's own (TypeError, but
  worded like ``get_policy() missing 1 required positional argument``).
  ``_frame.call`` binds a call the way the extension modules do and raises
  their wording; a differential test can call through it.
- The ``async def`` methods check their arguments when the coroutine first
  runs, not at the call; the exception and its message are the same.
"""
