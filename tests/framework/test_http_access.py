"""Who may call a route, and what a route is given: operator routes and whole bodies."""

from __future__ import annotations

import json
import socket
from typing import Any

import pytest
from werkzeug.test import Client

from host.framework import http, server

OPERATOR = "operator-token-0123456789"


class Office(http.Controller):
    runs: list[dict[str, Any]] = []

    @http.route("/api/back_office", auth="user", cors="*", csrf=False, methods=["POST"])
    def back_office(self, **post):
        Office.runs.append(dict(post))
        return http.Response("done")

    @http.route("/api/open", auth="public", cors="*", csrf=False, methods=["POST"])
    def open(self, **post):
        Office.runs.append(dict(post))
        return http.Response(json.dumps(post), content_type="application/json")


@pytest.fixture
def office(db: Any) -> Any:
    Office.runs = []
    return http.Application(db, [Office], operator_check=lambda token: token == OPERATOR)


@pytest.mark.parametrize(
    ("headers", "status"),
    [
        ({}, 401),
        ({"Authorization": "Bearer"}, 401),
        ({"Authorization": "Bearer wrong-token"}, 401),
        ({"Authorization": f"Basic {OPERATOR}"}, 401),
        ({"Authorization": f"Bearer {OPERATOR}"}, 200),
        ({"Authorization": f"bearer  {OPERATOR} "}, 200),
    ],
)
def test_operator_route_needs_the_operator_credential(office, headers, status):
    reply = Client(office).post("/api/back_office", data={"x": "1"}, headers=headers)
    assert reply.status_code == status
    assert reply.headers["Access-Control-Allow-Origin"] == "*"
    if status == 401:
        assert reply.json["code"] == 401 and reply.json["message"]
        assert reply.headers["WWW-Authenticate"] == "Bearer"
        assert Office.runs == []
    else:
        assert Office.runs == [{"x": "1"}]


def test_operator_route_preflight_and_public_routes_stay_open(office):
    client = Client(office)
    assert client.options("/api/back_office").status_code == 204
    assert client.post("/api/open", data={"x": "1"}).status_code == 200


@pytest.mark.parametrize("check", [None, "raises"])
def test_without_a_working_check_no_one_is_an_operator(db, check):
    def broken(token: str | None) -> bool:
        raise RuntimeError("settings unreadable")

    app = http.Application(db, [Office], operator_check=broken if check else None)
    reply = Client(app).post("/api/back_office",
                             headers={"Authorization": f"Bearer {OPERATOR}"})
    assert reply.status_code == 401


# -- whole bodies, over a real socket ----------------------------------------------------------
@pytest.fixture
def live_office(office: Any) -> Any:
    running = server.start_in_thread(office)
    yield running
    running.stop()


def _raw(running: Any, request: bytes) -> tuple[int, bytes]:
    """Send `request` and close our side, as a client that stops early does."""
    with socket.create_connection((running.host, running.port), timeout=10) as sock:
        sock.sendall(request)
        sock.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


FORM = b"id=7&amount=100"


@pytest.mark.parametrize(
    ("label", "request_bytes"),
    [
        ("cut before its Content-Length",
         b"POST /api/open HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
         b"\r\nContent-Length: %d\r\n\r\n%s" % (len(FORM), FORM[:4])),
        ("chunk size that is no number",
         b"POST /api/open HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
         b"\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nid=7\r\n0\r\n\r\n"),
        ("chunk cut short",
         b"POST /api/open HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
         b"\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s" % (len(FORM), FORM[:4])),
    ],
)
def test_an_incomplete_body_is_refused_before_the_route(live_office, label, request_bytes):
    status, body = _raw(live_office, request_bytes)
    assert status == 400, label
    assert json.loads(body) == {"code": 400, "message": http.INCOMPLETE_BODY_MESSAGE}
    assert Office.runs == []


def test_a_whole_body_is_served(live_office):
    status, body = _raw(
        live_office,
        b"POST /api/open HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
        b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(FORM), FORM))
    assert status == 200 and json.loads(body) == {"id": "7", "amount": "100"}


def test_a_server_that_ends_the_stream_itself_is_held_to_the_content_length(office):
    # gunicorn hands over a stream that ends where the client stopped (wsgi.input_terminated):
    # only the declared length tells that the form lost its end.
    environ = {"wsgi.input_terminated": True, "CONTENT_LENGTH": str(len(FORM))}
    reply = Client(office).post("/api/open", data=FORM[:4], environ_overrides=environ,
                                content_type="application/x-www-form-urlencoded")
    assert reply.status_code == 400 and reply.json["code"] == 400
    assert Office.runs == []
