"""A stand-in for the host's notification routes."""

from __future__ import annotations

import json
import threading
import time
from collections.abc import Iterator
from typing import Any

import pytest
from werkzeug.serving import WSGIRequestHandler, make_server
from werkzeug.wrappers import Request, Response


class _Quiet(WSGIRequestHandler):
    def log_request(self, *args: Any, **kwargs: Any) -> None:
        pass


class Receiver:
    """Collects the notifications posted to it and answers like the host does."""

    def __init__(self) -> None:
        self.received: list[tuple[str, Any]] = []
        self.url = ""

    def __call__(self, environ: dict, start_response: Any) -> Any:
        request = Request(environ)
        self.received.append((request.path, json.loads(request.get_data(as_text=True))))
        body = json.dumps({"code": "SUCCESS", "message": "成功"})
        return Response(body, content_type="application/json")(environ, start_response)

    def wait(self, count: int = 1, timeout: float = 5.0) -> list[tuple[str, Any]]:
        deadline = time.monotonic() + timeout
        while len(self.received) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.received


@pytest.fixture
def receiver() -> Iterator[Receiver]:
    app = Receiver()
    server = make_server("127.0.0.1", 0, app, threaded=True, request_handler=_Quiet)
    app.url = f"http://127.0.0.1:{server.server_port}"
    thread = threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
    )
    thread.start()
    yield app
    server.shutdown()
    thread.join(timeout=5)
