"""A client that declares a Content-Length and closes early: the route never runs.

Against gunicorn with two workers on PostgreSQL, where the server ends the
stream where the client stopped, and against Werkzeug's server on SQLite.
"""

from __future__ import annotations

import json
import socket
from collections.abc import Callable
from typing import Any
from urllib.parse import urlsplit

import pytest
import requests

import host.addon.models  # noqa: F401 - the record layer must know the addon's models
from host.framework.db import open_database
from host.framework.environment import Environment


def _cut_off(url: str, path: str, body: bytes, sent: int) -> tuple[int, Any]:
    """POST `body` with its full Content-Length, send `sent` bytes of it, stop writing."""
    parts = urlsplit(url)
    head = (f"POST {path} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection((parts.hostname, parts.port), timeout=30) as sock:
        sock.sendall(head + body[:sent])
        sock.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    status_line, _, rest = answer.partition(b"\r\n")
    return int(status_line.split()[1]), json.loads(rest.partition(b"\r\n\r\n")[2])


@pytest.mark.parametrize(("engine", "workers"), [("sqlite", 0), ("postgresql", 2)])
def test_cut_off_coupon_exchange_is_not_served(servers: Callable[..., Any], engine: str,
                                               workers: int) -> None:
    running = servers(engine, workers=workers)
    login = requests.post(running.host_url + "/api/post_user_login", data={"code": "cut-1"},
                          timeout=30).json()
    token = login["data"]["token"]
    body = f"token={token}&code=DEMO-0001".encode()

    status, reply = _cut_off(running.host_url, "/api/post_exchange_coupon", body,
                             len(body) - 2)

    assert (status, reply) == (400, {"code": 400, "message": "请求体不完整"})
    database = open_database(running.db_url)
    try:
        with database.cursor() as cr:
            env = Environment(cr)
            # The route did not run: no log of the exchange, no refusal counted, no coupon.
            assert env["api.log"].sudo().search_count([("name", "=", "兑换优惠券")]) == 0
            assert env["tamo.coupon.failure"].sudo().search_count([]) == 0
            assert env["tamo.coupon"].sudo().search([("code", "=", "DEMO-0001")]).state == "draft"
    finally:
        database.close()
