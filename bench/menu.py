"""`post_menu_list` over a large catalogue, and how its cost grows with the catalogue.

The catalogue: products in 20 categories, one in twenty of them a multiple
product of three components (1,000 products: 50 multiple products, 150
components, 800 plain ones), all on sale at the sandbox's store.  For 100,
1,000 and 5,000 products: the median latency of the route (in process, no
socket) and the SQL statements one request sends; then the growth of both from
one size to the next against the growth of the catalogue.  Growth must be
linear or better (a ratio of growth to size growth at most about 1).

Then, at 1,000 products, the host against a hand-written menu: a bare WSGI endpoint
asking the middleware the same way and building the same JSON from four queries of
its own (it writes no API log).  Alternating rounds, median of the per-round ratios
(target: the host at least 0.6 of the hand-written menu's rate).

    .venv/bin/python bench/menu.py            # SQLite and PostgreSQL
"""

from __future__ import annotations

import json
import re
import sqlite3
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
from werkzeug.test import Client
from werkzeug.wrappers import Request, Response

from host.addon import settings
from host.cli import build_app

SIZES = (100, 1000, 5000)
CATEGORIES = 20
PLAIN_LINK_IDS = ["M101", "M102", "M103", "M104", "M105", "M106", "M107", "M108", "M109"]
COMPONENT_LINK_IDS = ["M110", "M111", "M112"]
FORM = {"date": "2026-03-02", "storecode": "QG1298"}
# Fewer runs for the large catalogue keep the whole benchmark within a few minutes.
RUNS = {100: 15, 1000: 9, 5000: 5}
LINEAR_SLACK = 1.25
HAND_SIZE = 1000
HAND_ROUNDS = 7
HAND_RUNS_PER_ROUND = 5
HAND_TARGET = 0.6

TOKEN_SQL = "SELECT value FROM ir_config_parameter WHERE key = 'token'"
ACCOUNT_SQL = "SELECT ticket, deviceid FROM account_config WHERE effective ORDER BY id"
PRODUCT_SQL = """SELECT id, type_id, name, link_id, image, unit_price, remark, is_multiple
  FROM tamo_product WHERE type_id IS NOT NULL ORDER BY type_id, id"""
LINE_SQL = """SELECT l.parent_product_id, l.product_id, c.name, c.link_id, c.image,
       c.unit_price, c.remark
  FROM tamo_product_line l LEFT JOIN tamo_product c ON c.id = l.product_id ORDER BY l.id"""
TYPE_SQL = "SELECT id, number, name, image FROM tamo_product_type ORDER BY id"


def _text(value: Any) -> Any:
    return False if value is None else value  # how the record layer reads an unset text


class HandMenu:
    """`post_menu_list` written by hand: the middleware's menu, then four queries."""

    def __init__(self, url: str) -> None:
        if url.startswith("sqlite"):
            self.connection = sqlite3.connect(url[len("sqlite:///"):], check_same_thread=False)
        else:
            import psycopg

            self.connection = psycopg.connect(url, autocommit=True)

    def _rows(self, sql: str) -> list[tuple]:
        cursor = self.connection.cursor()
        cursor.execute(sql)
        return cursor.fetchall()

    def _on_sale(self, date: str, storecode: str) -> set[str]:
        token = self._rows(TOKEN_SQL)[0][0]
        ticket, deviceid = self._rows(ACCOUNT_SQL)[0]
        answer = requests.post(
            settings.current.middleware_url + "/TAMOCore.asmx/TAMOAPI_GetMenu",
            json={"token": token, "date": date, "storecode": storecode, "ticket": ticket,
                  "deviceid": deviceid, "linkid": ""}, timeout=30).json()
        seen = set()
        for menu_class in json.loads(answer["d"]["data"]):
            if "childClassList" in menu_class:
                items = [item for child in menu_class["childClassList"] or []
                         for item in child.get("menuList") or []]
            else:
                items = menu_class.get("menuList") or []
            seen.update(item.get("linkId", "") for item in items if item.get("saleFlag") == "Y")
        return seen

    @staticmethod
    def _entry(product_id: int, name: str, remark: Any, price: Any, image: Any) -> dict:
        return {"num": 0, "product_id": product_id, "link_id": product_id, "coupon_id": [],
                "type": "2", "name": _text(name), "remark": _text(remark),
                "unit_price": float(price or 0.0), "image": _text(image)}

    def menu(self, date: str, storecode: str) -> list[dict[str, Any]]:
        seen = self._on_sale(date, storecode)

        def on_sale(link_id: Any) -> bool:
            return all(piece in seen for piece in re.split("[,，]", link_id or ""))

        lines: dict[int, list[tuple]] = {}
        components = set()
        for parent, *component in self._rows(LINE_SQL):
            components.add(component[0])
            lines.setdefault(parent, []).append(component)
        children: dict[int, list[dict]] = {}
        for product_id, type_id, name, link_id, image, price, remark, multiple in self._rows(
                PRODUCT_SQL):
            if multiple:
                grandchild = [self._entry(c_id, c_name, c_remark, c_price, c_image)
                              for c_id, c_name, c_link, c_image, c_price, c_remark
                              in lines.get(product_id, []) if on_sale(c_link)]
                if not grandchild:
                    continue
                entry = self._entry(product_id, name, remark, price, image)
                entry.update(grandchild=grandchild, is_multiple=True)
            elif product_id in components or not on_sale(link_id):
                continue
            else:
                entry = self._entry(product_id, name, remark, price, image)
                entry["is_multiple"] = False
            children.setdefault(type_id, []).append(entry)
        categories = [{"number": number or 0, "name": _text(name), "icon": _text(image),
                       "children": children[type_id]}
                      for type_id, number, name, image in self._rows(TYPE_SQL)
                      if type_id in children]
        categories.sort(key=lambda category: category["number"])
        return categories

    def __call__(self, environ: dict, start_response: Any) -> Any:
        request = Request(environ)
        body = {"code": 200, "message": "获取菜单信息成功",
                "data": self.menu(request.form["date"], request.form["storecode"])}
        response = Response(json.dumps(body), content_type="application/json")
        return response(environ, start_response)


def against_hand_written(engine: str, server_url: str | None) -> float:
    """Median ratio of the hand-written menu's time to the host's, alternating rounds."""
    with database_url(engine, server_url) as url, records(url, seed=False) as (database, env):
        build_catalogue(env, HAND_SIZE)
        host = Client(build_app(database))
        host_answer = host.post("/api/post_menu_list", data=FORM).get_json()  # logs in
        hand = Client(HandMenu(url))
        hand_answer = hand.post("/bare/post_menu_list", data=FORM).get_json()
        if host_answer != hand_answer:
            raise SystemExit("the hand-written menu answers differently")

        def timed(client: Client, path: str) -> float:
            started = time.perf_counter()
            for _ in range(HAND_RUNS_PER_ROUND):
                client.post(path, data=FORM)
            return time.perf_counter() - started

        ratios = []
        for round_number in range(HAND_ROUNDS):
            if round_number % 2:
                hand_time = timed(hand, "/bare/post_menu_list")
                host_time = timed(host, "/api/post_menu_list")
            else:
                host_time = timed(host, "/api/post_menu_list")
                hand_time = timed(hand, "/bare/post_menu_list")
            ratios.append(hand_time / host_time)
        ratio = median(ratios)
        verdict = "ok" if ratio >= HAND_TARGET else f"BELOW {HAND_TARGET}"
        say(f"  {engine:<10} {HAND_SIZE} products: host against the hand-written menu "
            f"{ratio:.2f} ({verdict})")
        return ratio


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
        against_hand_written("sqlite", None)
        with postgres_server() as server_url:
            worst = max(worst, run_engine("postgresql", server_url))
            against_hand_written("postgresql", server_url)
    say(f"  worst growth per product x{worst:.2f}: "
        f"{'linear or better' if worst <= LINEAR_SLACK else 'super-linear'}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
