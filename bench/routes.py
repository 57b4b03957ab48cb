"""Two routes through the host against a bare WSGI endpoint doing the same by hand.

`post_user_token` and `post_search_user_coupon` (a user with ten coupons) are
served by the host (framework, loaded controller, record layer) and by a bare
Werkzeug application that answers the same JSON from the same database with one
hand-written query (both routes only read: neither side opens a transaction, the
host's routes being declared read-only).
The bodies are checked to be identical first.

The figure that counts is timed inside the server: the WSGI call alone (request
object, route, SQL, JSON, response body), host and bare endpoint in alternating
rounds, the median of the per-round ratios.  Targets: `post_user_token` at least
0.7 of the bare endpoint's rate, `post_search_user_coupon` at least 0.5.  Over the
wire (Werkzeug's development server and a `requests` client in this process) the
transport is most of each request; that figure is printed apart, for reference.
Then the SQL statements one request of each route sends.  Last, the cost per request
as the database grows: the host's in-server time with 1,000 other users (each with an
order and two coupons) and again with 10,000 (target: flat).  SQLite and PostgreSQL.

    .venv/bin/python bench/routes.py
"""

from __future__ import annotations

import datetime as dt
import io
import json
import sqlite3
import threading
import time
from typing import Any

import requests
from _common import (
    database_url,
    median,
    postgres_server,
    quiet_logs,
    records,
    sandbox_in_thread,
    say,
)
from werkzeug.test import Client, EnvironBuilder
from werkzeug.wrappers import Request, Response

from host.cli import build_app
from host.framework.server import start_in_thread

ROUNDS = 9
REQUESTS_PER_ROUND = 200
WIRE_ROUNDS = 3
WIRE_REQUESTS_PER_ROUND = 100
COUPONS = 10
TOKEN = "bench-token-0001"
TARGETS = {"post_user_token": 0.7, "post_search_user_coupon": 0.5}
GROWTH_USERS = (1000, 10000)
GROWTH_ROUNDS = 5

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


def _environ(path: str) -> dict[str, Any]:
    return EnvironBuilder(path=path, method="POST", data={"token": TOKEN}).get_environ()


def _in_server(app: Any, environ: dict[str, Any], count: int) -> float:
    """Seconds for `count` WSGI calls (the body read to its end), nothing around them."""
    body = environ["wsgi.input"].getvalue()
    inputs = [io.BytesIO(body) for _ in range(count)]
    environs = [dict(environ, **{"wsgi.input": stream}) for stream in inputs]

    def start_response(status: str, headers: Any, exc_info: Any = None) -> None:
        if not status.startswith("200"):
            raise SystemExit(f"answer {status}")

    started = time.perf_counter()
    for one in environs:
        result = app(one, start_response)
        b"".join(result)
        if hasattr(result, "close"):
            result.close()
    return time.perf_counter() - started


def _interleaved(measure_host: Any, measure_bare: Any, rounds: int) -> float:
    """Median over rounds of (bare seconds / host seconds), who goes first alternating."""
    ratios = []
    for round_number in range(rounds):
        if round_number % 2:
            bare = measure_bare()
            host = measure_host()
        else:
            host = measure_host()
            bare = measure_bare()
        ratios.append(bare / host)
    return median(ratios)


def _rate(session: requests.Session, url: str, count: int) -> float:
    started = time.perf_counter()
    for _ in range(count):
        response = session.post(url, data={"token": TOKEN}, timeout=30)
        response.raise_for_status()
    return time.perf_counter() - started


def _compare(route: str, host_app: Any, bare_app: Any, session: requests.Session,
             host_url: str, bare_url: str) -> tuple[float, float, float, float]:
    """In-server ratio, over-the-wire ratio, median microseconds per call host and bare."""
    host_env = _environ(f"/api/{route}")
    bare_env = _environ(f"/bare/{route}")
    for _ in range(2):  # warm both
        _in_server(host_app, host_env, 50)
        _in_server(bare_app, bare_env, 50)
    host_times: list[float] = []
    bare_times: list[float] = []

    def host_round() -> float:
        host_times.append(_in_server(host_app, host_env, REQUESTS_PER_ROUND))
        return host_times[-1]

    def bare_round() -> float:
        bare_times.append(_in_server(bare_app, bare_env, REQUESTS_PER_ROUND))
        return bare_times[-1]

    ratio = _interleaved(host_round, bare_round, ROUNDS)
    wire = _interleaved(lambda: _rate(session, host_url, WIRE_REQUESTS_PER_ROUND),
                        lambda: _rate(session, bare_url, WIRE_REQUESTS_PER_ROUND), WIRE_ROUNDS)
    return (ratio, wire, median(host_times) / REQUESTS_PER_ROUND * 1e6,
            median(bare_times) / REQUESTS_PER_ROUND * 1e6)


def _add_others(env: Any, start: int, stop: int) -> None:
    """Users `start` to `stop`, each with an order and two coupons, beside the bench's."""
    product = env["tamo.product"].sudo().search([], limit=1)
    for first in range(start, stop, 1000):
        numbers = range(first, min(first + 1000, stop))
        users = env["tamo.user"].sudo().create([
            {"token": f"other-{n:06d}", "openid": f"openid-{n}", "unionid": f"union-{n}",
             "name": f"用户{n}"} for n in numbers])
        env["sale.order"].sudo().create([
            {"tamo_user_id": user.id, "state": "done", "phone": "13800000000"} for user in users])
        env["tamo.coupon"].sudo().create([
            {"code": f"OTHER-{user.id:06d}-{k}", "name": "券", "state": "exchange",
             "product_id": product.id, "tamo_user_id": user.id,
             "start_date": dt.date(2026, 3, 1)} for user in users for k in range(2)])


def _microseconds(host_app: Any, bare_app: Any, route: str) -> tuple[float, float]:
    """Median microseconds per call of the host and of the bare endpoint, alternating."""
    host_env, bare_env = _environ(f"/api/{route}"), _environ(f"/bare/{route}")
    _in_server(host_app, host_env, 50)
    host_times, bare_times = [], []
    for round_number in range(GROWTH_ROUNDS):
        pair = [(host_app, host_env, host_times), (bare_app, bare_env, bare_times)]
        for app, environ, times in pair[::-1] if round_number % 2 else pair:
            times.append(_in_server(app, environ, REQUESTS_PER_ROUND))
    return (median(host_times) / REQUESTS_PER_ROUND * 1e6,
            median(bare_times) / REQUESTS_PER_ROUND * 1e6)


def _growth(engine: str, env: Any, host_app: Any, bare_app: Any) -> None:
    """The host's time per request with 1,000 and 10,000 other users; the bare endpoint's
    alongside, so that a busier machine is not taken for a larger database."""
    small, large = GROWTH_USERS
    _add_others(env, 0, small)
    before = {route: _microseconds(host_app, bare_app, route) for route in TARGETS}
    _add_others(env, small, large)
    after = {route: _microseconds(host_app, bare_app, route) for route in TARGETS}
    for route in TARGETS:
        (host_small, bare_small), (host_large, bare_large) = before[route], after[route]
        say(f"  {engine:<10} {route:<24} host {host_small:5.0f} us with {small:,} users, "
            f"{host_large:5.0f} us with {large:,} (x{host_large / host_small:.2f}; the bare "
            f"endpoint x{bare_large / bare_small:.2f})")


def _statements(database: Any, app: Any, route: str) -> int:
    client = Client(app)
    client.post(f"/api/{route}", data={"token": TOKEN})  # warm
    before = database.statement_count
    client.post(f"/api/{route}", data={"token": TOKEN})
    return database.statement_count - before


def run_engine(engine: str, server_url: str | None) -> list[tuple[str, float, float]]:
    ratios = []
    with database_url(engine, server_url) as url, records(url) as (database, env):
        _prepare(env)
        host_app = build_app(database)
        host_server = start_in_thread(host_app)
        bare_app = BareApp(url)
        bare_server = start_in_thread(bare_app)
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
                ratio, wire, host_us, bare_us = _compare(route, host_app, bare_app, session,
                                                         host_url, bare_url)
                statements = _statements(database, host_app, route)
                target = TARGETS[route]
                verdict = "ok" if ratio >= target else f"BELOW {target}"
                say(f"  {engine:<10} {route:<24} in server: host {host_us:5.0f} us  "
                    f"bare {bare_us:5.0f} us  ratio {ratio:4.2f} ({verdict})  "
                    f"over the wire {wire:4.2f}  SQL statements per request: {statements}")
                ratios.append((f"{engine} {route}", ratio, target))
            _growth(engine, env, host_app, bare_app)
        finally:
            session.close()
            host_server.stop()
            bare_server.stop()
    return ratios


def main() -> int:
    quiet_logs()
    say(f"host against a bare WSGI endpoint, {COUPONS} coupons; in server: median of "
        f"{ROUNDS} interleaved rounds of {REQUESTS_PER_ROUND} WSGI calls; over the wire: "
        f"{WIRE_ROUNDS} rounds of {WIRE_REQUESTS_PER_ROUND} HTTP requests")
    with sandbox_in_thread():
        ratios = run_engine("sqlite", None)
        with postgres_server() as server_url:
            ratios += run_engine("postgresql", server_url)
    missed = [name for name, ratio, target in ratios if ratio < target]
    say(f"  in-server targets: {'all met' if not missed else 'missed by ' + ', '.join(missed)}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
