"""Starts and stops spawn worker processes (``python -m velmor_runtime.celery
worker``) for the tests and the benchmark, on a Redis server of their own,
each stopped by its pid (and its pool's processes by theirs)."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from redis_server import stop_by_pid

HERE = Path(__file__).resolve().parent


def child_pids(pid: int) -> list[int]:
    """The pids of the processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


@dataclass
class Worker:
    name: str
    process: subprocess.Popen
    logfile: Path

    @property
    def pid(self) -> int:
        return self.process.pid

    @property
    def log(self) -> str:
        return self.logfile.read_text(errors="replace") if self.logfile.exists() else ""

    def pool_pids(self) -> list[int]:
        return child_pids(self.pid)

    def alive(self) -> bool:
        return self.process.poll() is None

    def stop(self, timeout: float = 10.0) -> None:
        """Warm shutdown by SIGTERM to its pid; SIGKILL to it and its pool's
        pids if it does not go in time."""
        if not self.alive():
            return
        pool = self.pool_pids()
        stop_by_pid(self.process, timeout)
        for pid in pool:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def start_worker(directory: os.PathLike | str, redis_url: str, name: str, *,
                 runners=("celery_children:run",), resume_hook="celery_children:record_resume",
                 concurrency: int = 2, pool: str = "prefork", include=(), env=None,
                 queues=(), extra=(), timeout: float = 60.0) -> Worker:
    """Starts one worker and waits until it is ready to take tasks."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    logfile = directory / f"{name}.log"
    command = [sys.executable, "-m", "velmor_runtime.celery", "worker", "--redis-url", redis_url]
    for runner in runners:
        command += ["--runner", runner]
    if resume_hook:
        command += ["--resume-hook", resume_hook]
    for module in include:
        command += ["--include", module]
    for queue in queues:
        command += ["--queue", queue]
    command += ["--", "--pool", pool, "--concurrency", str(concurrency), "--hostname", f"{name}@%h",
                "--without-gossip", "--without-mingle", "--without-heartbeat", "--loglevel", "INFO",
                "--logfile", str(logfile), *extra]
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(HERE), str(HERE.parent / "bench"), str(HERE.parent / "examples"), *filter(None, [environment.get("PYTHONPATH")])])
    environment["VELMOR_TEST_REDIS_URL"] = redis_url
    environment.update(env or {})
    with open(directory / f"{name}.stderr", "wb") as stderr:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                                   env=environment, start_new_session=True)
    worker = Worker(name, process, logfile)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not worker.alive():
            raise RuntimeError(f"worker {name} exited:\n{(directory / f'{name}.stderr').read_text()}\n{worker.log}")
        if " ready." in worker.log and len(worker.pool_pids()) >= (concurrency if pool == "prefork" else 0):
            return worker
        time.sleep(0.05)
    worker.stop()
    raise RuntimeError(f"worker {name} did not become ready:\n{worker.log}")
