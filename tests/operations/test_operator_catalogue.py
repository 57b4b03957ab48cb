"""The catalogue for the operator: products flagged when the menu never shows them,
categories in menu order, and the menu fill from the middleware that makes nothing twice."""

from __future__ import annotations

import json
import threading
from typing import Any

import pytest

from host.addon import settings
from host.addon.operations import OperationRefused
from host.addon.operations.catalogue import fill_menu, list_categories, list_products
from tests.operations.conftest import operator_env

MENU_PATH = "/middleware/TAMOCore.asmx/TAMOAPI_GetMenu"
LOGIN_PATH = "/middleware/TAMOCore.asmx/TAMO_Login"
MENU = [
    {"className": "单点", "menuList": [
        {"linkId": "M101", "nameCn": "牛肉堡", "imageUrl": "/menu/m101.png", "price": 1550,
         "descCn": "招牌牛肉"},
        {"linkId": "M102", "saleFlag": "N", "price": "800"},
        {"linkId": "M101", "nameCn": "重复的牛肉堡", "price": 1},
        {"nameCn": "无编号", "price": 0},
    ]},
    {"className": "套餐", "childClassList": [{"menuList": [{"linkId": "M110", "price": 500}]}]},
    {"className": "空"},
]


def envelope(data: Any, code: int = 0) -> dict[str, Any]:
    return {"d": {"code": code, "data": data if isinstance(data, str) else json.dumps(data)}}


@pytest.fixture
def mw(client: Any, sandbox: Any) -> Any:
    client.env["ir.config_parameter"].set_param("token", "mw-token-0")
    return sandbox


def _fill(client: Any, store: str = "SH001", date: str = "2026-03-02") -> Any:
    with operator_env(client.env.cr.database) as env:
        return fill_menu(env, store, date)


def _products(client: Any) -> list[tuple]:
    client.env.invalidate_all()
    return [(p.link_id, p.name, p.unit_price, (p.image or "").rsplit("/images", 1)[-1],
             p.remark or "") for p in client.env["tamo.product"].search([], order="id")]


def test_a_second_fill_creates_nothing_and_reports_changed_prices(client: Any, mw: Any) -> None:
    client.make_product(name="老套餐", link_id="M900，M102", unit_price=9.0)
    mw.switch(replies={MENU_PATH: {"json": envelope(MENU), "times": 1}})
    first = _fill(client)
    assert [(row.link_id, row.price_fen, row.uncategorised) for row in first.created] == [
        ("M101", 1550, True)]
    assert (first.existing, first.skipped) == (1, 1)  # M102 stands in the joined link ids

    changed = [{**MENU[0], "menuList": [{"linkId": "M101", "nameCn": "牛肉堡", "price": 1650}]}]
    mw.switch(replies={MENU_PATH: {"json": envelope(changed), "times": 1}})
    second = _fill(client)
    assert (second.created, second.existing) == ([], 1)
    (product_id, link_id, recorded, offered) = second.price_changed[0]
    assert (link_id, recorded, offered) == ("M101", 1550, 1650)
    assert _products(client) == [("M900，M102", "老套餐", 9.0, "", ""),
                                 ("M101", "牛肉堡", 15.5, "/menu/m101.png", "招牌牛肉")]
    (sent, _) = mw.calls(MENU_PATH)
    assert list(sent["json"].items()) == [
        ("token", "mw-token-0"), ("date", "2026-03-02"), ("storecode", "SH001"), ("linkid", "")]


def test_a_fill_after_an_expired_token_logs_in_once(client: Any, mw: Any) -> None:
    mw.switch(expire_token=1)
    result = _fill(client)
    assert result.created and len(mw.calls(LOGIN_PATH)) == 1
    first, resent = mw.calls(MENU_PATH)
    assert first["json"]["token"] != resent["json"]["token"]


@pytest.mark.parametrize(
    ("store", "date", "reply", "message"),
    [
        ("SH 001", "2026-03-02", None, "门店或日期有误"),
        ("SH001", "2026-3-2", None, "门店或日期有误"),
        ("SH001", "2026-03-02", {"json": envelope("门店不存在", code=1)},
         "同步菜单信息失败：门店不存在"),
        ("SH001", "2026-03-02", {"body": "<html>"}, "同步菜单信息失败：中间件应答有误"),
        ("SH001", "2026-03-02",
         {"json": envelope([{"menuList": [{"linkId": "M1", "price": 15.5}]}])},
         "同步菜单信息失败：商品 M1 的价格有误"),
    ],
    ids=["bad-store", "bad-date", "refused", "not-json", "price-not-whole"],
)
def test_refused_fills_make_nothing(client: Any, mw: Any, store: str, date: str, reply: Any,
                                    message: str) -> None:
    if reply:
        mw.switch(replies={MENU_PATH: reply})
    with pytest.raises(OperationRefused) as refused:
        _fill(client, store, date)
    assert refused.value.message == message
    assert _products(client) == []


def test_an_unreachable_middleware_is_refused(client: Any, mw: Any) -> None:
    settings.configure(middleware_url=mw.unused_url())
    with pytest.raises(OperationRefused, match="同步菜单信息失败：中间件无法访问"):
        _fill(client)


def test_products_and_categories(client: Any) -> None:
    drinks = client.env["tamo.product.type"].create({"name": "饮料", "number": 2})
    burgers = client.env["tamo.product.type"].create({"name": "汉堡", "number": 1})
    client.env["tamo.product.type"].create({"name": "空类", "number": 3})
    cola = client.make_product(name="可乐", link_id="D1", unit_price=6.0, type_id=drinks.id)
    lost = client.make_product(name="无类别", link_id="X1", unit_price=1.0)
    part = client.make_product(name="薯条", link_id="F1", unit_price=9.0)
    meal = client.make_product(name="套餐", link_id="", unit_price=30.0, is_multiple=True,
                               type_id=burgers.id)
    client.env["tamo.product.line"].create({"product_id": part.id,
                                            "parent_product_id": meal.id})
    rows = list_products(client.env)
    assert [(r.name, r.category_name, r.component_of, r.uncategorised) for r in rows] == [
        ("可乐", "饮料", [], False), ("无类别", "", [], True), ("薯条", "", [meal.id], False),
        ("套餐", "汉堡", [], False)]
    assert [r.id for r in list_products(client.env, uncategorised_only=True)] == [lost.id]
    assert [(c.name, c.products) for c in list_categories(client.env)] == [
        ("汉堡", 1), ("饮料", 1), ("空类", 0)]
    assert cola.id == rows[0].id


def test_fills_at_once_make_each_product_once(client: Any, mw: Any) -> None:
    if client.env.cr.database.dialect.name != "postgresql":
        pytest.skip("real concurrency: PostgreSQL")
    mw.switch(replies={MENU_PATH: {"json": envelope(MENU)}})
    start = threading.Barrier(3)
    created: list[int] = []

    def fill() -> None:
        start.wait()
        created.append(len(_fill(client).created))

    threads = [threading.Thread(target=fill) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert sorted(created) == [0, 0, 2]
    assert [p[0] for p in _products(client)] == ["M101", "M102"]
