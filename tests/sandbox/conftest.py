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
        # Statuses to answer with, one per notification, before answering 200.
        self.statuses: list[int] = []
        # Seconds to wait before answering, one per notification.
        self.delays: list[float] = []

    def __call__(self, environ: dict, start_response: Any) -> Any:
        request = Request(environ)
        self.received.append((request.path, json.loads(request.get_data(as_text=True))))
        if self.delays:
            time.sleep(self.delays.pop(0))
        status = self.statuses.pop(0) if self.statuses else 200
        if status == 204:
            return Response(status=204)(environ, start_response)
        body = json.dumps({"code": "SUCCESS" if status == 200 else "FAIL", "message": "成功"})
        return Response(body, status=status, content_type="application/json")(
            environ, start_response
        )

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
