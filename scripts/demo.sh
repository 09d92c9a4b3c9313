#!/usr/bin/env bash
# Builds and installs the package into a fresh virtual environment and runs
# the demo, which drives every module on a real asyncio loop.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv --clear .venv
.venv/bin/python -m pip install --quiet --upgrade pip
.venv/bin/python -m pip install --quiet .
.venv/bin/python examples/demo.py
