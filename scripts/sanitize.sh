#!/usr/bin/env bash
# The whole test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. Any report ends the run with a failure.
#   scripts/sanitize.sh [extra pytest args...]
# Everything goes to build/sanitize/ (the build, its staged tree and a venv).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/staged-build.sh
dir=build/sanitize
staged_build "$(command -v python3.11 || command -v python3)" "$dir" RelWithDebInfo \
  -DVELMOR_SANITIZE=address,undefined -DVELMOR_TEST_PROBES=ON

# The interpreter itself is not instrumented, so the ASan runtime has to be
# loaded first. Python's own allocator would hide object memory from ASan;
# its objects that live until exit are not leaks worth reporting.
# libstdc++ is loaded with it: ASan finds the real __cxa_throw only in what is
# loaded when it starts, and the failing-allocator tests throw from C++.
libasan="$(g++ -print-file-name=libasan.so)"
libstdcxx="$(g++ -print-file-name=libstdc++.so)"
export LD_PRELOAD="$libasan $libstdcxx"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export PYTHONPATH="$PWD/$dir/stage"
export VELMOR_PROBE_BUILD="$PWD/$dir"   # the test-only modules, instrumented too
"$VENV_PYTHON" -m pytest tests -q -p no:cacheprovider "$@"
