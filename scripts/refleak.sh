#!/usr/bin/env bash
# Reference-leak hunt: builds the modules (and the test-only modules) against
# Debian's debug interpreter and runs the whole test suite with the leak
# plugin of tests/refleak.py, which reruns every test body and fails a test
# whose total reference count or allocated block count keeps growing. The
# allocation-failure sweep (tests/allocation_sweep.py) runs in full here, and
# every failing call in it must leave the total reference count flat.
#   scripts/refleak.sh [extra pytest args...]
# Everything goes to build/refleak/ (the build, its staged tree and a venv).
set -euo pipefail
cd "$(dirname "$0")/.."

PY=/usr/bin/python3.11-dbg
if [ ! -x "$PY" ] || [ ! -f /usr/include/python3.11d/Python.h ] || ! "$PY" -c "import ensurepip" 2>/dev/null \
    || ! command -v g++ >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.11-dbg libpython3.11-dbg python3.11-venv g++ >/dev/null
fi

. scripts/lib/staged-build.sh
dir=build/refleak
staged_build "$PY" "$dir" Debug -DVELMOR_TEST_PROBES=ON
# The Redis client parses replies with hiredis when it is there, and hiredis's
# reader moves the debug interpreter's total reference count on every reply it
# reads (by one, on its own, outside any of our code): the counts here would
# measure it. Without it the client uses its own parser, in Python.
"$VENV_PYTHON" -m pip uninstall --quiet --yes hiredis

# The staged package, and the build tree that holds the test-only modules.
export PYTHONPATH="$PWD/$dir/stage"
export VELMOR_PROBE_BUILD="$PWD/$dir"
export VELMOR_ALLOCATION_SWEEP=full
"$VENV_PYTHON" -m pytest tests -p refleak --refleaks -q -p no:cacheprovider "$@"
