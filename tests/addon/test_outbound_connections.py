"""Outbound calls keep their connection open between calls, and get over one that closed.

Against `python -m sandbox` as its own process (the server of `make run`, the demo
and the benchmarks), which answers HTTP/1.1 on kept-open connections.
"""

from __future__ import annotations

import os
import socket
import threading
from collections.abc import Iterator
from typing import Any

import pytest
import requests
import urllib3

from host.addon.helpers import outbound
from host.processes import free_port, start_sandbox, stop_process, wait_until_answers

CITIES = "/middleware/TAMOCore.asmx/TAMO_GetCity"


@pytest.fixture(scope="module")
def sandbox_process(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    key = tmp_path_factory.mktemp("merchant") / "merchant.pem"
    port = free_port()
    process = start_sandbox("127.0.0.1", port, {**os.environ, "SANDBOX_MERCHANT_KEY": str(key)})
    url = f"http://127.0.0.1:{port}"
    try:
        wait_until_answers(url + "/sandbox", process)
        yield url
    finally:
        stop_process(process)


@pytest.fixture(autouse=True)
def own_session(monkeypatch: pytest.MonkeyPatch) -> None:
    """This test's calls on a session of their own (one per thread otherwise)."""
    monkeypatch.setattr(outbound, "_local", threading.local())


@pytest.fixture
def connects(monkeypatch: pytest.MonkeyPatch) -> list[tuple[str, int]]:
    """The addresses of the TCP connections the calls open, in order."""
    opened: list[tuple[str, int]] = []
    create = urllib3.util.connection.create_connection

    def counted(address: tuple[str, int], *args: Any, **kwargs: Any) -> socket.socket:
        opened.append(address)
        return create(address, *args, **kwargs)

    monkeypatch.setattr(urllib3.util.connection, "create_connection", counted)
    return opened


def cities(url: str) -> int:
    return outbound.post(url + CITIES, json={"token": "t"}).json()["d"]["code"]


def test_calls_of_one_thread_share_one_connection(sandbox_process, connects) -> None:
    assert [cities(sandbox_process) for _ in range(5)] == [0] * 5
    assert len(connects) == 1


def test_a_call_whose_connection_is_dropped_fails_and_the_next_reconnects(sandbox_process,
                                                                          connects) -> None:
    assert cities(sandbox_process) == 0
    requests.post(sandbox_process + "/sandbox/switch", timeout=5,
                  json={"middleware_fault": "drop", "middleware_fault_times": 1})
    connects.clear()
    with pytest.raises(requests.ConnectionError):
        cities(sandbox_process)  # on the connection kept open since the first call
    assert cities(sandbox_process) == 0
    assert cities(sandbox_process) == 0
    assert len(connects) == 1  # one new connection, for both later calls


class ClosingServer:
    """Answers one request per connection in HTTP/1.1 without saying it closes, then closes:
    a kept-open connection the other side ended while the caller was not looking."""

    def __init__(self) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.closed = threading.Semaphore(0)
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            with connection:
                request = b""
                while b"\r\n\r\n" not in request:
                    request += connection.recv(65536)
                body = b'{"ok": true}'
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            self.closed.release()


def test_a_connection_the_server_closed_while_idle_is_replaced(connects) -> None:
    server = ClosingServer()
    try:
        for _ in range(3):
            assert outbound.get(server.url + "/x").json() == {"ok": True}
            assert server.closed.acquire(timeout=10)
        assert server.accepted == len(connects) == 3
    finally:
        server.listener.close()
