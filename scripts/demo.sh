#!/usr/bin/env bash
# Builds and installs the package into a fresh virtual environment and runs
# the demo, which drives every module on a real asyncio loop.
#   scripts/demo.sh                 in-memory, one process
#   scripts/demo.sh --redis [URL]   token, waiter and budget sections on Redis with
#                                   several worker processes (starts a local
#                                   redis-server when no URL is given)
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv --clear .venv
.venv/bin/python -m pip install --quiet --upgrade pip
.venv/bin/python -m pip install --quiet ".[redis]"
.venv/bin/python examples/demo.py "$@"
