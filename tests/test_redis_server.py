"""The test server helper itself: a server comes up on loopback, answers, and
is gone once stopped by its pid."""
import os

from redis_server import ping, start_redis_server


def test_server_starts_answers_and_stops(redis_server, tmp_path):
    assert ping(redis_server.port)  # the session's server
    server = start_redis_server(tmp_path / "one")
    try:
        assert server.port != redis_server.port and ping(server.port)
        assert server.url == f"redis://127.0.0.1:{server.port}/0"
    finally:
        server.stop()
    assert server.process.returncode is not None
    assert not ping(server.port)
    try:
        os.kill(server.pid, 0)
        alive = True
    except ProcessLookupError:
        alive = False
    assert not alive
