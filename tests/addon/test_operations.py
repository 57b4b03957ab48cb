"""What the host offers an operator and a front-end developer besides the routes: the API
document and its page, health probes, metrics, request ids in replies, logs and the API log,
and tracebacks that name the script file."""

from __future__ import annotations

import json
import logging
import re
from typing import Any

import pytest
from werkzeug.test import Client

from host.addon.application import make_app
from host.addon.controllers import api_document
from host.addon.database import prepare_database
from host.framework import logs
from host.framework.db import open_database
from tests.fixtures.sandbox import OPERATOR_HEADERS


def test_document_describes_exactly_the_served_routes(client: Any) -> None:
    served = {path for path in client.app.routes() if path.startswith("/api/")}
    assert set(api_document.document()["paths"]) == served
    assert len(served) == 28


def test_document_and_reference_page_are_served_offline(client: Any) -> None:
    web = Client(client.app)
    served = web.get("/api/openapi.json")
    assert served.status_code == 200 and served.json == api_document.document()
    page = web.get("/api/docs").get_data(as_text=True)
    assets = re.findall(r'(?:src|href)="([^"]+)"', page)
    assert assets and all(a.startswith("/api/docs/") for a in assets)  # nothing from elsewhere
    assert "validatorUrl: null" in page  # the page asks no outside validator either
    for asset in assets:
        answer = web.get(asset)
        assert answer.status_code == 200 and len(answer.get_data()) > 1000
    assert web.get("/api/docs/../../settings.py").status_code == 404


@pytest.mark.parametrize(
    ("request_args", "status", "message"),
    [
        ({"path": "/api/no_such_route", "method": "POST"}, 404, "接口不存在"),
        ({"path": "/api/post_user_token", "method": "GET"}, 405, "请求方法不允许"),
        ({"path": "/api/post_user_token", "method": "POST", "data": b"x" * (1024 * 1024 + 1)},
         413, "请求体过大"),
        ({"path": "/api/post_order_is_paid", "method": "POST", "data": {"order_id": "１２"}},
         400, "字段 order_id 应为整数"),
        ({"path": "/api/create_sale_order", "method": "POST", "data": "token=1",
          "content_type": "application/json"}, 400, "请求体不是 JSON"),
        ({"path": "/api/create_sale_order", "method": "POST", "data": "[]",
          "content_type": "application/json"}, 400, "请求体应为 JSON 对象"),
        ({"path": "/api/post_exchange_coupon", "method": "POST", "data": {"token": "t"}},
         400, "缺少字段：code"),
    ],
    ids=["unknown-path", "wrong-method", "too-large", "id-not-a-number", "not-json",
         "not-an-object", "missing-field"],
)
def test_answers_of_the_host_itself_are_json(client: Any, request_args: dict, status: int,
                                             message: str) -> None:
    args = dict(request_args)
    reply = client.request(args.pop("method"), args.pop("path"), **args)
    assert reply.status == status
    assert reply.headers["Content-Type"] == "application/json"
    assert reply.json == {"code": status, "message": message}


def test_a_failing_route_answers_json_500_and_its_traceback_names_the_script(
        client: Any, sandbox: Any, caplog: Any) -> None:
    sandbox.switch(middleware_fault="not_json")
    with caplog.at_level(logging.ERROR, logger="host.framework.http"):
        reply = client.post_form("/api/post_tamo_getcity")
    assert (reply.status, reply.json) == (500, {"code": 500, "message": "服务器内部错误"})
    source = open("scripts/tamo_controller.py", encoding="utf-8").read().splitlines()
    start = source.index("    def post_tamo_getcity(self, **kw):")
    line = next(n for n in range(start, len(source)) if ".json()" in source[n]) + 1
    (record,) = [r for r in caplog.records if r.exc_info]
    trace = logging.Formatter().formatException(record.exc_info)
    assert f'File "scripts/tamo_controller.py", line {line}, in post_tamo_getcity' in trace
    assert "<string>" not in trace


def test_request_id_is_returned_and_kept_on_log_lines_and_api_log(client: Any,
                                                                 caplog: Any) -> None:
    with caplog.at_level(logging.INFO):
        reply = client.post("/api/post_city_name", data={"lat": "31.2", "lng": "121.4"},
                            headers={"X-Request-Id": "req-42"})
        made = client.post_form("/api/post_user_token", token="x")
        unsafe = client.post("/api/post_user_token", data={"token": "x"},
                             headers={"X-Request-Id": "bad id; forged=1"})
    assert reply.headers["X-Request-Id"] == "req-42"
    assert re.fullmatch(r"[0-9a-f]{32}", made.headers["X-Request-Id"])
    assert re.fullmatch(r"[0-9a-f]{32}", unsafe.headers["X-Request-Id"])  # never echoed
    entries = client.logs()
    assert entries and {e.request_id for e in entries if e.name.startswith("根据经纬度")} == {
        "req-42"}
    access = [r for r in caplog.records if r.name == "sorvane.access"]
    assert [(r.route, r.status) for r in access] == [
        ("/api/post_city_name", 200), ("/api/post_user_token", 200),
        ("/api/post_user_token", 200)]
    ours = [r for r in caplog.records if getattr(r, "request_id", None) == "req-42"]
    assert {r.name for r in ours} >= {"sorvane.access", "sorvane.outbound"}
    outbound = next(r for r in ours if r.name == "sorvane.outbound")
    assert (outbound.service, outbound.status) == ("map", 200)
    assert "key=" not in outbound.getMessage()  # the map key rides in the query


@pytest.mark.parametrize("kind", ["text", "json"])
def test_log_lines_carry_time_level_and_request_id(kind: str) -> None:
    record = logging.LogRecord("sorvane.access", logging.INFO, __file__, 1,
                               "POST %s %d", ("/api/x", 200), None)
    record.status = 200
    with logs.request_context("rid-7"):
        logs.RequestIdFilter().filter(record)
    line = logs.formatter(kind).format(record)
    if kind == "json":
        entry = json.loads(line)
        assert (entry["level"], entry["request_id"], entry["message"], entry["status"]) == (
            "INFO", "rid-7", "POST /api/x 200", 200)
        assert entry["time"].endswith("Z")
    else:
        assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO \[rid-7\] sorvane.access: "
                        r"POST /api/x 200 status=200$", line)


def test_probes_are_cheap_and_readiness_follows_the_database(db: Any, addon_env: Any,
                                                              caplog: Any, tmp_path: Any) -> None:
    class Switchable:
        """The test database, or one that cannot be reached."""

        def __init__(self) -> None:
            self.down = False

        def cursor(self, *args: Any, **kwargs: Any) -> Any:
            if self.down:
                raise ConnectionError("database unreachable")
            return db.cursor(*args, **kwargs)

        def __getattr__(self, name: str) -> Any:
            return getattr(db, name)

    database = Switchable()
    web = Client(make_app(database))
    before = db.statement_count
    with caplog.at_level(logging.DEBUG):
        assert web.get("/healthz").status_code == 200
        assert web.get("/readyz").status_code == 200
        database.down = True
        assert web.get("/healthz").status_code == 200
        down = web.get("/readyz")
        database.down = False
        assert web.get("/readyz").status_code == 200
    assert (down.status_code, down.json["status"]) == (503, "unavailable")
    assert not [r for r in caplog.records if r.name == "sorvane.access"]
    assert db.statement_count - before < 40  # one read per table, no write


def test_readiness_needs_the_tables(tmp_path: Any) -> None:
    path = tmp_path / "host.db"
    database = open_database(f"sqlite:///{path}")
    web = Client(make_app(database))
    assert web.get("/readyz").status_code == 503  # a new, empty file
    prepare_database(database)
    assert web.get("/readyz").status_code == 200
    database.close()


def test_metrics_are_for_operators_and_count_requests(client: Any) -> None:
    web = Client(client.app)
    assert web.get("/metrics").status_code == 401
    assert web.get("/metrics", headers={"Authorization": "Bearer nope"}).status_code == 401

    def count() -> float:
        text = web.get("/metrics", headers=OPERATOR_HEADERS).get_data(as_text=True)
        found = re.search(r'^sorvane_http_requests_total\{route="/api/post_user_token",'
                          r'status="200"\} (\S+)$', text, re.M)
        return float(found.group(1)) if found else 0.0

    before = count()
    for _ in range(3):
        client.post_form("/api/post_user_token", token="x")
    assert count() == before + 3

