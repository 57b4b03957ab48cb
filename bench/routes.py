"""Two routes through the host against a bare Werkzeug endpoint doing the same by hand.

`post_user_token` and `post_search_user_coupon` (a user with ten coupons) are
served by the host (framework, loaded controller, record layer) and by a bare
Werkzeug application that answers the same JSON from the same database with one
hand-written query.  Both run on the same kind of server (Werkzeug's threaded
server, in this process), are asked by the same client, in interleaved rounds;
the bodies are checked to be identical first.  Target: host throughput at least
0.5 of the bare endpoint's.  Then the SQL statements one request of each route
sends, from the framework's statement counter.  On SQLite and on PostgreSQL.

    .venv/bin/python bench/routes.py
"""

from __future__ import annotations

import datetime as dt
import json
import sqlite3
import threading
import time
from typing import Any

import requests
from _common import (
    database_url,
    postgres_server,
    quiet_logs,
    records,
    sandbox_in_thread,
    say,
)
from werkzeug.test import Client
from werkzeug.wrappers import Request, Response

from host.cli import build_app
from host.framework.server import start_in_thread

ROUNDS = 5
REQUESTS_PER_ROUND = 150
COUPONS = 10
TOKEN = "bench-token-0001"
TARGET = 0.5

COUPON_SQL = """
SELECT c.name, c.code, c.id, p.id,
       (SELECT l.parent_product_id FROM tamo_product_line l
         WHERE l.product_id = p.id ORDER BY l.id LIMIT 1),
       p.name, p.image, c.start_date
  FROM tamo_coupon c
  JOIN tamo_user u ON u.id = c.tamo_user_id
  LEFT JOIN tamo_product p ON p.id = c.product_id
 WHERE u.token = {p} AND c.state = 'exchange'
 ORDER BY c.id
"""
TOKEN_SQL = "SELECT EXISTS (SELECT 1 FROM tamo_user WHERE token = {p})"


def _prepare(env: Any) -> None:
    user = env["tamo.user"].sudo().create({"token": TOKEN, "openid": "bench-openid",
                                           "unionid": "bench-union", "name": "压测"})
    products = env["tamo.product"].sudo().search([("link_id", "in", [
        "M104", "M105", "M106", "M108", "M110", "M112"])])
    env["tamo.coupon"].sudo().create([
        {"code": f"BENCH-{n:04d}", "name": f"{products[n % len(products)].name}兑换券",
         "state": "exchange", "product_id": products[n % len(products)].id,
         "tamo_user_id": user.id, "start_date": dt.date(2026, 3, 1)}
        for n in range(COUPONS)
    ])


class BareApp:
    """The same two answers, each from one hand-written query on a connection per thread."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.idle: list[Any] = []
        self.lock = threading.Lock()
        self.placeholder = "?" if url.startswith("sqlite") else "%s"

    def _connect(self) -> Any:
        if self.url.startswith("sqlite"):
            return sqlite3.connect(self.url[len("sqlite:///"):], check_same_thread=False)
        import psycopg

        return psycopg.connect(self.url, autocommit=True)

    def _rows(self, sql: str, token: str) -> list[tuple]:
        # A small pool, as the host keeps one: the server starts a thread per request.
        with self.lock:
            connection = self.idle.pop() if self.idle else None
        connection = connection or self._connect()
        try:
            cursor = connection.cursor()
            cursor.execute(sql.format(p=self.placeholder), (token,))
            return cursor.fetchall()
        finally:
            with self.lock:
                self.idle.append(connection)

    def user_token(self, token: str) -> dict[str, Any]:
        state = bool(self._rows(TOKEN_SQL, token)[0][0])
        return {"code": 200, "data": {"state": state}, "message": "success"}

    def search_user_coupon(self, token: str) -> dict[str, Any]:
        coupons = []
        for name, code, coupon_id, product_id, parent, product_name, image, start in self._rows(
                COUPON_SQL, token):
            day = str(start)[:10] if start else False
            coupons.append({
                "name": name, "code": code, "coupon_id": coupon_id, "product_id": product_id,
                "parent_product_id": parent or False, "product_name": product_name,
                "image_url": image or False, "linkid": product_id,
                "start_date": day, "end_date": day,
            })
        return {"code": 200, "data": coupons, "message": "返回兑换券列表成功"}

    def __call__(self, environ: dict, start_response: Any) -> Any:
        request = Request(environ)
        token = request.form.get("token", "")
        if request.path.endswith("/post_user_token"):
            body = self.user_token(token)
        else:
            body = self.search_user_coupon(token)
        response = Response(json.dumps(body), content_type="application/json")
        return response(environ, start_response)


def _rate(session: requests.Session, url: str, count: int) -> float:
    started = time.perf_counter()
    for _ in range(count):
        response = session.post(url, data={"token": TOKEN}, timeout=30)
        response.raise_for_status()
    return time.perf_counter() - started


def _statements(database: Any, app: Any, route: str) -> int:
    client = Client(app)
    client.post(f"/api/{route}", data={"token": TOKEN})  # warm
    before = database.statement_count
    client.post(f"/api/{route}", data={"token": TOKEN})
    return database.statement_count - before


def run_engine(engine: str, server_url: str | None) -> list[tuple[str, float]]:
    ratios = []
    with database_url(engine, server_url) as url, records(url) as (database, env):
        _prepare(env)
        host_app = build_app(database)
        host_server = start_in_thread(host_app)
        bare_server = start_in_thread(BareApp(url))
        session = requests.Session()
        try:
            for route in ("post_user_token", "post_search_user_coupon"):
                host_url = f"{host_server.url}/api/{route}"
                bare_url = f"{bare_server.url}/bare/{route}"
                host_body = session.post(host_url, data={"token": TOKEN}, timeout=30).json()
                bare_body = session.post(bare_url, data={"token": TOKEN}, timeout=30).json()
                if host_body != bare_body:
                    raise SystemExit(f"{route}: the bare endpoint answers differently:\n"
                                     f"host {host_body}\nbare {bare_body}")
                host_time = bare_time = 0.0
                for round_number in range(ROUNDS):
                    # Alternate who goes first, so neither always meets a warmer machine.
                    if round_number % 2:
                        bare_time += _rate(session, bare_url, REQUESTS_PER_ROUND)
                        host_time += _rate(session, host_url, REQUESTS_PER_ROUND)
                    else:
                        host_time += _rate(session, host_url, REQUESTS_PER_ROUND)
                        bare_time += _rate(session, bare_url, REQUESTS_PER_ROUND)
                total = ROUNDS * REQUESTS_PER_ROUND
                host_rps, bare_rps = total / host_time, total / bare_time
                ratio = host_rps / bare_rps
                statements = _statements(database, host_app, route)
                verdict = "ok" if ratio >= TARGET else f"BELOW {TARGET}"
                say(f"  {engine:<10} {route:<24} host {host_rps:7.0f}/s  bare {bare_rps:7.0f}/s"
                    f"  ratio {ratio:4.2f} ({verdict})  SQL statements per request: "
                    f"{statements}")
                ratios.append((f"{engine} {route}", ratio))
        finally:
            session.close()
            host_server.stop()
            bare_server.stop()
    return ratios


def main() -> int:
    quiet_logs()
    say(f"host against a bare Werkzeug endpoint, {ROUNDS} interleaved rounds of "
        f"{REQUESTS_PER_ROUND} sequential requests each, {COUPONS} coupons (target ratio "
        f">= {TARGET})")
    with sandbox_in_thread():
        ratios = run_engine("sqlite", None)
        with postgres_server() as server_url:
            ratios += run_engine("postgresql", server_url)
    worst = min(ratio for _, ratio in ratios)
    say(f"  lowest ratio {worst:.2f}: {'target met' if worst >= TARGET else 'target missed'}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
