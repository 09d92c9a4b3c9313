"""Starts and stops throwaway `redis-server` processes for the tests.

Each server listens on a free loopback port, keeps its files in a directory of
its own, saves nothing to disk and is stopped by its pid. Nothing here needs
the Redis client package, so any test module (or a helper of its own) can
import it:

    from redis_server import start_redis_server
    server = start_redis_server(tmp_dir)
    ...            # server.url, server.port, server.pid
    server.stop()
"""
from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

SERVER_BINARY = "redis-server"


def find_redis_server() -> str | None:
    """The path of the server binary, or None when it is not installed."""
    return shutil.which(SERVER_BINARY) or (
        "/usr/bin/redis-server" if os.access("/usr/bin/redis-server", os.X_OK) else None)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ping(port: int, timeout: float = 0.5) -> bool:
    """True when a server answers PING on the port (plain RESP, no client needed)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"PING\r\n")
            return s.recv(64).startswith(b"+PONG")
    except OSError:
        return False


def stop_by_pid(process: subprocess.Popen, timeout: float = 10.0) -> None:
    """TERM to the process's pid, then KILL if it has not gone within `timeout`."""
    if process.poll() is not None:
        return
    os.kill(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout)


@dataclass
class RedisServer:
    port: int
    process: subprocess.Popen
    directory: Path
    extra: dict = field(default_factory=dict)

    @property
    def pid(self) -> int:
        return self.process.pid

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    @property
    def log(self) -> str:
        path = self.directory / "redis.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self, timeout: float = 10.0) -> None:
        """Stops this server by its pid: TERM, then KILL if it does not go."""
        stop_by_pid(self.process, timeout)


def start_redis_server(directory: os.PathLike | str, *args: str, port: int | None = None,
                       binary: str | None = None, timeout: float = 10.0) -> RedisServer:
    """Starts a server in `directory` (created if needed) on 127.0.0.1 and
    waits until it answers. `args` are further server options, such as
    ("--cluster-enabled", "yes"). Raises RuntimeError with the server's log if
    it does not come up."""
    binary = binary or find_redis_server()
    if binary is None:
        raise FileNotFoundError("redis-server is not installed")
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    last_log = ""
    for _attempt in range(5):  # another process may take a free port before the server binds it
        chosen = port or free_port()
        command = [binary, "--port", str(chosen), "--bind", "127.0.0.1", "--dir", str(directory),
                   "--save", "", "--appendonly", "no", "--daemonize", "no",
                   "--logfile", str(directory / "redis.log"), *args]
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        server = RedisServer(chosen, process, directory)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and process.poll() is None:
            if ping(chosen):
                return server
            time.sleep(0.02)
        last_log = server.log
        server.stop()
        if port is not None:
            break
    raise RuntimeError(f"redis-server did not start in {directory}:\n{last_log}")


def command(port: int, *args: str, timeout: float = 5.0):
    """Sends one command in plain RESP and returns a simple or bulk reply as
    text (an error reply raises RuntimeError). Enough to set up a cluster
    without the client package."""
    payload = f"*{len(args)}\r\n".encode() + b"".join(
        f"${len(a.encode())}\r\n".encode() + a.encode() + b"\r\n" for a in args)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        data = b""
        while b"\r\n" not in data:
            data += s.recv(65536)
        kind, rest = data[:1], data[1:]
        line, _, body = rest.partition(b"\r\n")
        if kind == b"-":
            raise RuntimeError(line.decode())
        if kind in (b"+", b":"):
            return line.decode()
        if kind == b"$":
            size = int(line)
            while len(body) < size + 2:
                body += s.recv(65536)
            return body[:size].decode()
        raise RuntimeError(f"unexpected reply {data[:80]!r}")


@dataclass
class RedisCluster:
    nodes: list

    @property
    def startup_nodes(self) -> list:
        return [("127.0.0.1", n.port) for n in self.nodes]

    def stop(self) -> None:
        for node in self.nodes:
            node.stop()


def start_redis_cluster(directory: os.PathLike | str, size: int = 3, timeout: float = 30.0) -> RedisCluster:
    """Starts `size` servers in cluster mode on loopback, splits the 16384
    slots among them and waits until every node reports the cluster ok."""
    directory = Path(directory)
    nodes = []
    try:
        for index in range(size):
            bus = free_port()  # the nodes' own port, given since the default (port + 10000) may not exist
            node = start_redis_server(
                directory / f"node{index}", "--cluster-enabled", "yes",
                "--cluster-config-file", "nodes.conf", "--cluster-port", str(bus),
                "--cluster-node-timeout", "2000")
            node.extra["bus_port"] = bus
            nodes.append(node)
        per_node = 16384 // size
        for index, node in enumerate(nodes):
            first = index * per_node
            last = 16383 if index == size - 1 else first + per_node - 1
            command(node.port, "CLUSTER", "ADDSLOTSRANGE", str(first), str(last))
        for node in nodes[1:]:
            command(nodes[0].port, "CLUSTER", "MEET", "127.0.0.1", str(node.port), str(node.extra["bus_port"]))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            infos = [command(node.port, "CLUSTER", "INFO") for node in nodes]
            if all("cluster_state:ok" in info and f"cluster_known_nodes:{size}" in info for info in infos):
                return RedisCluster(nodes)
            time.sleep(0.1)
        raise RuntimeError("the cluster did not come up:\n" + "\n".join(n.log[-2000:] for n in nodes))
    except BaseException:
        for node in nodes:
            node.stop()
        raise
