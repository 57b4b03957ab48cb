"""`create_sale_order` with orders of 10, 30 and 99 lines: the cost of one line.

One order line stands for one unit, so a large order makes many lines in one
request.  For each size: the median latency of the route (in process, no
socket), the SQL statements one request sends, and the cost per line; then the
growth of the cost per line from the smallest order to the largest.  Flat (a
ratio near 1) means creating N lines costs O(N).  A fourth order of 990 lines,
ten times the default bound on units (raised for this run), makes a growth
that small orders hide plain to see.

    .venv/bin/python bench/order_lines.py     # SQLite and PostgreSQL
"""

from __future__ import annotations

import json
import time
from typing import Any

from _common import database_url, median, postgres_server, quiet_logs, records, say
from werkzeug.test import Client

from host.addon import settings
from host.cli import build_app

SIZES = (10, 30, 99, 990)
RUNS = 15
# Within noise of flat: per-line cost of the largest order at most this much above the smallest.
FLAT_SLACK = 1.3


def _body(token: str, product: Any, units: int) -> str:
    item = {"coupon_id": [], "product_id": product.id, "num": units,
            "unit_price": product.unit_price}
    return json.dumps({
        "token": token, "phone": "13800001234", "type": 1, "store_name": "压测店",
        "store_code": "S001", "store_address": "压测路1号", "store_phone": "021-0000",
        "city_name": "上海", "city_code": "310000", "remark": "", "data": [item],
    })


def measure(engine: str, server_url: str | None, units: int) -> tuple[float, int]:
    """(median seconds, statements per request) of one order of `units` lines."""
    with database_url(engine, server_url) as url, records(url, seed=False) as (database, env):
        env["tamo.user"].sudo().create({"token": "tok-bench", "openid": "o-bench"})
        product = env["tamo.product"].sudo().create({"name": "压测汉堡", "unit_price": 19.9})
        client = Client(build_app(database))
        body = _body("tok-bench", product, units)
        post = lambda: client.post("/api/create_sale_order", data=body)  # noqa: E731
        reply = post()
        assert reply.get_json()["code"] == 200, reply.get_data(as_text=True)
        before = database.statement_count
        post()
        statements = database.statement_count - before
        times = []
        for _ in range(RUNS):
            started = time.perf_counter()
            post()
            times.append(time.perf_counter() - started)
        return median(times), statements


def run_engine(engine: str, server_url: str | None) -> float:
    per_line = {}
    for units in SIZES:
        seconds, statements = measure(engine, server_url, units)
        per_line[units] = seconds / units
        say(f"  {engine:<10} {units:>3} lines: median {seconds * 1000:8.1f} ms, "
            f"{statements:>4} SQL statements ({statements / units:.1f} per line), "
            f"{per_line[units] * 1000:6.3f} ms per line")
    worst = 0.0
    for large in SIZES[1:]:
        growth = per_line[large] / per_line[SIZES[0]]
        worst = max(worst, growth)
        verdict = "flat" if growth <= FLAT_SLACK else "GROWS"
        say(f"  {engine:<10} cost per line, {SIZES[0]} -> {large} lines: x{growth:.2f} ({verdict})")
    return worst


def main() -> int:
    quiet_logs()
    # The bound on units per order must let the largest order through.
    settings.configure(max_order_units=max(SIZES))
    say(f"create_sale_order with orders of {', '.join(map(str, SIZES))} lines (one unit each)")
    worst = run_engine("sqlite", None)
    with postgres_server() as server_url:
        worst = max(worst, run_engine("postgresql", server_url))
    say(f"  worst growth of the cost per line x{worst:.2f}: "
        f"{'flat' if worst <= FLAT_SLACK else 'grows with the order'}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
