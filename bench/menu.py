"""`post_menu_list` over a large catalogue, and how its cost grows with the catalogue.

The catalogue: products in 20 categories, one in twenty of them a multiple
product of three components (1,000 products: 50 multiple products, 150
components, 800 plain ones), all on sale at the sandbox's store.  For 100,
1,000 and 5,000 products: the median latency of the route (in process, no
socket) and the SQL statements one request sends; then the growth of both from
one size to the next against the growth of the catalogue.  Growth must be
linear or better (a ratio of growth to size growth at most about 1).

    .venv/bin/python bench/menu.py            # SQLite and PostgreSQL
"""

from __future__ import annotations

import time
from typing import Any

from _common import (
    database_url,
    median,
    postgres_server,
    quiet_logs,
    records,
    sandbox_in_thread,
    say,
)
from werkzeug.test import Client

from host.cli import build_app

SIZES = (100, 1000, 5000)
CATEGORIES = 20
PLAIN_LINK_IDS = ["M101", "M102", "M103", "M104", "M105", "M106", "M107", "M108", "M109"]
COMPONENT_LINK_IDS = ["M110", "M111", "M112"]
FORM = {"date": "2026-03-02", "storecode": "QG1298"}
# Fewer runs for the large catalogue keep the whole benchmark within a few minutes.
RUNS = {100: 15, 1000: 9, 5000: 5}
LINEAR_SLACK = 1.25


def build_catalogue(env: Any, size: int) -> None:
    env["account.config"].sudo().create({"name": "压测账号", "ticket": "bench-ticket",
                                         "deviceid": "bench-device", "effective": True})
    types = env["tamo.product.type"].sudo().create([
        {"number": n, "name": f"分类{n:02d}", "image": f"/icons/{n}.png"}
        for n in range(1, CATEGORIES + 1)
    ])
    multiples = size // 20
    plain = size - multiples * 4
    env["tamo.product"].sudo().create([
        {"name": f"单品{n:05d}", "link_id": PLAIN_LINK_IDS[n % len(PLAIN_LINK_IDS)],
         "unit_price": 10 + n % 20, "remark": "", "image": f"/menu/{n}.png",
         "is_multiple": False, "type_id": types[n % CATEGORIES].id}
        for n in range(plain)
    ])
    parents = env["tamo.product"].sudo().create([
        {"name": f"套餐{n:04d}", "link_id": ",".join(COMPONENT_LINK_IDS), "unit_price": 29.9,
         "remark": "", "image": f"/menu/set{n}.png", "is_multiple": True,
         "type_id": types[n % CATEGORIES].id}
        for n in range(multiples)
    ])
    components = env["tamo.product"].sudo().create([
        {"name": f"组件{n:05d}", "link_id": COMPONENT_LINK_IDS[n % 3], "unit_price": 8.0,
         "remark": "", "image": f"/menu/part{n}.png", "is_multiple": False,
         "type_id": types[n % CATEGORIES].id}
        for n in range(multiples * 3)
    ])
    env["tamo.product.line"].sudo().create([
        {"parent_product_id": parents[n // 3].id, "product_id": components[n].id}
        for n in range(multiples * 3)
    ])


def measure(engine: str, server_url: str | None, size: int) -> tuple[float, int, int]:
    """(median seconds, statements per request, menu entries) for one catalogue size."""
    with database_url(engine, server_url) as url, records(url, seed=False) as (database, env):
        build_catalogue(env, size)
        client = Client(build_app(database))
        reply = client.post("/api/post_menu_list", data=FORM)  # logs in to the middleware
        entries = sum(len(c["children"]) for c in reply.get_json()["data"])
        before = database.statement_count
        client.post("/api/post_menu_list", data=FORM)
        statements = database.statement_count - before
        client.post("/api/post_menu_list", data=FORM)  # statements prepared, pages cached
        times = []
        for _ in range(RUNS[size]):
            started = time.perf_counter()
            client.post("/api/post_menu_list", data=FORM)
            times.append(time.perf_counter() - started)
        return median(times), statements, entries


def run_engine(engine: str, server_url: str | None) -> float:
    results = {}
    for size in SIZES:
        seconds, statements, entries = measure(engine, server_url, size)
        results[size] = (seconds, statements)
        say(f"  {engine:<10} {size:>5} products: median {seconds * 1000:8.1f} ms, "
            f"{statements:>5} SQL statements, {entries} menu entries")
    worst = 0.0
    for small, large in zip(SIZES, SIZES[1:], strict=False):
        growth = large / small
        time_ratio = results[large][0] / results[small][0]
        statement_ratio = results[large][1] / results[small][1]
        # Growth of the cost per product: 1.0 is linear, below is better.
        per_product = max(time_ratio, statement_ratio) / growth
        worst = max(worst, per_product)
        verdict = "linear or better" if per_product <= LINEAR_SLACK else "SUPER-LINEAR"
        say(f"  {engine:<10} {small} -> {large} ({growth:.0f}x products): latency "
            f"x{time_ratio:.2f}, statements x{statement_ratio:.2f}; per product "
            f"x{per_product:.2f} ({verdict})")
    return worst


def main() -> int:
    quiet_logs()
    say("post_menu_list over catalogues of 100, 1,000 and 5,000 products "
        f"({CATEGORIES} categories, one in twenty products a multiple of three components)")
    with sandbox_in_thread():
        worst = run_engine("sqlite", None)
        with postgres_server() as server_url:
            worst = max(worst, run_engine("postgresql", server_url))
    say(f"  worst growth per product x{worst:.2f}: "
        f"{'linear or better' if worst <= LINEAR_SLACK else 'super-linear'}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
