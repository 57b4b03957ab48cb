"""The host as an operator runs it: one access line per request from either server, request
ids in replies, log lines and the API log, metrics that add up over gunicorn workers."""

from __future__ import annotations

import json
import re
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import pytest
import requests

from host.framework.db import open_database
from host.framework.environment import Environment
from tests.fixtures.sandbox import OPERATOR_HEADERS

OPERATOR_ENV = {"SORVANE_OPERATOR_TOKENS": OPERATOR_HEADERS["Authorization"][len("Bearer "):]}


def _access_lines(running: Any) -> list[dict[str, Any]]:
    lines = []
    for text in (Path(running.log_dir) / "host.log").read_text(errors="replace").splitlines():
        if text.startswith("{"):
            entry = json.loads(text)
            if entry["logger"] == "sorvane.access":
                lines.append(entry)
    return lines


def _served(running: Any, count: int) -> list[requests.Response]:
    def one(n: int) -> requests.Response:
        return requests.post(running.host_url + "/api/post_city_name",
                             data={"lat": "31.2", "lng": "121.4"},
                             headers={"X-Request-Id": f"walk-{n}"}, timeout=30)

    with ThreadPoolExecutor(max_workers=8) as pool:
        return list(pool.map(one, range(count)))


@pytest.mark.parametrize(("engine", "workers"), [("sqlite", 0), ("postgresql", 2)],
                         ids=["werkzeug", "gunicorn-2-workers"])
def test_one_access_line_per_request_with_its_id(servers: Any, engine: str,
                                                 workers: int) -> None:
    running = servers(engine, workers=workers,
                      extra_env={**OPERATOR_ENV, "SORVANE_LOG_FORMAT": "json"})
    replies = _served(running, 24)
    assert [r.headers["X-Request-Id"] for r in replies] == [f"walk-{n}" for n in range(24)]
    assert [r.status_code for r in replies] == [200] * 24, [r.text[:100] for r in replies]
    requests.post(running.host_url + "/api/nope", timeout=10)

    lines = [e for e in _access_lines(running) if e["request_id"].startswith("walk-")
             or e["route"] == "<unknown>"]
    walked = sorted(e["request_id"] for e in lines if e["request_id"].startswith("walk-"))
    assert walked == sorted(f"walk-{n}" for n in range(24))  # one line each, no more
    assert {(e["method"], e["route"], e["status"]) for e in lines} == {
        ("POST", "/api/post_city_name", 200), ("POST", "<unknown>", 404)}
    assert all(e["duration_ms"] >= 0 and e["level"] == "INFO" for e in lines)

    database = open_database(running.db_url)
    with database.cursor() as cr:
        entries = Environment(cr)["api.log"].sudo().search([("request_id", "=", "walk-3")])
        assert {e.name for e in entries} >= {"根据经纬度获取城市名称", "根据经纬度获取城市名称详情"}
    database.close()


def test_metrics_of_two_workers_add_up(servers: Any) -> None:
    running = servers("postgresql", workers=2, extra_env=OPERATOR_ENV)

    def count(text: str) -> float:
        found = re.search(r'^sorvane_http_requests_total\{route="/api/post_city_name",'
                          r'status="200"\} (\S+)$', text, re.M)
        return float(found.group(1)) if found else 0.0

    assert requests.get(running.host_url + "/metrics", timeout=10).status_code == 401
    _served(running, 40)
    for _ in range(6):  # asked of whichever worker answers: each must give the sum
        page = requests.get(running.host_url + "/metrics", headers=OPERATOR_HEADERS, timeout=10)
        assert page.status_code == 200
        assert count(page.text) == 40
        assert re.search(r'^sorvane_outbound_calls_total\{outcome="ok",service="map"\} 40\.0$',
                         page.text, re.M)


def test_readiness_follows_the_database(servers: Any, pg_databases: Any) -> None:
    running = servers("postgresql")
    name = running.db_url.rsplit("/", 1)[1].split("?")[0]

    def ready() -> int:
        return requests.get(running.host_url + "/readyz", timeout=10).status_code

    assert ready() == 200
    pg_databases._admin(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS false')
    pg_databases._admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                        f"WHERE datname = '{name}' AND pid <> pg_backend_pid()")
    try:
        down = [ready() for _ in range(3)]  # broken pooled connections, then no new ones
        assert requests.get(running.host_url + "/healthz", timeout=10).status_code == 200
    finally:
        pg_databases._admin(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS true')
    assert down == [503, 503, 503]
    assert ready() == 200
    reply = requests.post(running.host_url + "/api/post_user_token", data={"token": "x"},
                          timeout=10)
    assert reply.json()["code"] == 200  # and the routes are served again
