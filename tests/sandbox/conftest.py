"""A stand-in for the host's notification routes."""

from __future__ import annotations

import json
import time
from collections.abc import Iterator
from typing import Any

import pytest
from werkzeug.wrappers import Request, Response

from host.framework.server import start_in_thread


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
    server = start_in_thread(app, name="receiver")
    app.url = server.url
    yield app
    server.stop()
