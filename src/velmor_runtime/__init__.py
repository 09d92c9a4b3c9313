"""Velmor runtime: the execution-runtime core of the workflow and agent platform."""

__version__ = "0.1.0"
