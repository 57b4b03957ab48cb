"""The store menu and the filling of local products, through the host, with the sandbox."""

from __future__ import annotations

import json
from typing import Any

import pytest

MENU_PATH = "/middleware/TAMOCore.asmx/TAMOAPI_GetMenu"
LOGIN_PATH = "/middleware/TAMOCore.asmx/TAMO_Login"
MENU_FOUND = "获取菜单信息成功"


def envelope(data: Any, code: int = 0) -> dict[str, Any]:
    return {"d": {"code": code, "data": data if isinstance(data, str) else json.dumps(data)}}


def item(link_id: str | None, on_sale: bool = True, **more: Any) -> dict[str, Any]:
    entry: dict[str, Any] = {"saleFlag": "Y" if on_sale else "N", **more}
    if link_id is not None:
        entry["linkId"] = link_id
    return entry


def menu_reply(categories: list) -> str:
    return json.dumps({"code": 200, "message": MENU_FOUND, "data": categories})


def entry(product: Any, grandchild: list | None = None, component: bool = False) -> dict:
    """A menu item entry as the front end gets it back."""
    values: dict[str, Any] = {
        "num": 0, "product_id": product.id, "link_id": product.id, "coupon_id": [], "type": "2",
        "name": product.name, "remark": product.remark, "unit_price": product.unit_price,
        "image": product.image,
    }
    if grandchild is not None:
        values["grandchild"] = grandchild
    if not component:
        values["is_multiple"] = product.is_multiple
    return values


@pytest.fixture
def mw(client: Any, sandbox: Any) -> Any:
    client.env["ir.config_parameter"].set_param("token", "mw-token-0")
    return sandbox


@pytest.fixture
def accounts(client: Any) -> list:
    model = client.env["account.config"]
    return [
        model.create({"name": "first", "ticket": "ticket-1", "deviceid": "device-1"}),
        model.create({"name": "off", "ticket": "ticket-x", "deviceid": "device-x",
                      "effective": False}),
        model.create({"name": "second", "ticket": "ticket-2", "deviceid": "device-2"}),
    ]


def ask_menu(client: Any, **fields: Any) -> Any:
    fields = {"date": "2026-03-02", "storecode": "SH001", **fields}
    reply = client.post_form("/api/post_menu_list", **fields)
    assert reply.status == 200, reply.text
    return reply


# -- grouping, components, sorting ----------------------------------------------------------
STORE_MENU = [
    {
        "className": "套餐",
        "childClassList": [
            {"menuList": [item("M110"), item("M111")]},
            {"menuList": [item("M190", on_sale=False)]},
            {"className": "空"},
        ],
        # A class with sub-classes lists its items there; its own list is not read.
        "menuList": [item("M104")],
    },
    {"className": "单点", "menuList": [item("M101"), item("M102"), item("M103"),
                                      item("M191", on_sale=False)]},
    {"className": "无菜品"},
]


@pytest.fixture
def local_menu(client: Any) -> dict[str, Any]:
    env = client.env
    burgers = env["tamo.product.type"].create({"number": 20, "name": "汉堡", "image": "i/b.png"})
    sets = env["tamo.product.type"].create({"number": 10, "name": "套餐", "image": "i/s.png"})
    drinks = env["tamo.product.type"].create({"number": 30, "name": "饮料"})

    def product(name: str, link_id: Any, category: Any = None, **values: Any) -> Any:
        return env["tamo.product"].create({
            "name": name, "link_id": link_id, "unit_price": 10.0,
            "type_id": category.id if category else False, **values})

    made = {
        "plain": product("牛肉堡", "M101", burgers, remark="招牌", image="http://img/m101.png",
                         unit_price=22.5),
        "pair": product("双拼", "M101,M102", burgers),
        "half_off": product("半售", "M101，M190", burgers),
        "own_list_only": product("旧品", "M104", burgers),
        "no_category": product("新品", "M103"),
        "drink": product("可乐", "M191", drinks),
        "fries": product("薯条", "M110", burgers),
        "nuggets": product("鸡块", "M111"),
        "pie": product("派", "M190", burgers),
    }
    for name, components in (("set_a", ["fries", "nuggets", "pie"]),
                             ("set_b", ["pie", "fries"]),
                             ("set_c", ["pie"])):
        parent = product(name, "IGNORED", sets, is_multiple=True, unit_price=30.0)
        for component in components:
            env["tamo.product.line"].create(
                {"parent_product_id": parent.id, "product_id": made[component].id})
        made[name] = parent
    for record in made.values():
        record.invalidate_recordset()
    made["categories"] = {"burgers": burgers, "sets": sets, "drinks": drinks}
    return made


def test_menu_groups_sorts_and_nests_components(
    client: Any, mw: Any, accounts: list, local_menu: dict
) -> None:
    mw.switch(replies={MENU_PATH: {"json": envelope(STORE_MENU)}})
    reply = ask_menu(client)
    p, cats = local_menu, local_menu["categories"]
    expected = [
        {"number": 10, "name": "套餐", "icon": "i/s.png", "children": [
            entry(p["set_a"], [entry(p["fries"], component=True),
                               entry(p["nuggets"], component=True)]),
            entry(p["set_b"], [entry(p["fries"], component=True)]),
        ]},
        {"number": 20, "name": "汉堡", "icon": "i/b.png", "children": [
            entry(p["plain"]), entry(p["pair"]),
        ]},
    ]
    assert cats["drinks"].number == 30  # its only product is off sale: no category entry
    assert reply.text == menu_reply(expected)
    assert [log.name for log in client.logs(role="卡券")] == ["查询菜单开始", "查询菜单结束"]


@pytest.mark.parametrize(
    ("link_id", "on_sale", "listed"),
    [
        ("M101,M102", ["M101", "M102"], True),
        ("M101，M102", ["M101", "M102"], True),
        ("M101,M102", ["M101"], False),
        ("M101,，M102", ["M101", "M102"], False),
        # A trailing comma asks for an item on sale without a link id.
        ("M101,", ["M101"], False),
        ("M101,", ["M101", None], True),
        # The piece after a comma is not trimmed.
        ("M101, M102", ["M101", "M102"], False),
        ("M101, M102", ["M101", " M102"], True),
        # A product without a link id is judged like an empty one, not a crash.
        (False, ["M101"], False),
        (False, [None], True),
    ],
)
def test_link_id_rule(
    client: Any, mw: Any, accounts: list, link_id: Any, on_sale: list, listed: bool
) -> None:
    category = client.env["tamo.product.type"].create({"number": 1, "name": "单点"})
    product = client.env["tamo.product"].create(
        {"name": "组合", "link_id": link_id, "unit_price": 9.9, "type_id": category.id})
    store_menu = [{"menuList": [item(link) for link in on_sale] + [item("M102", False)]}]
    mw.switch(replies={MENU_PATH: {"json": envelope(store_menu)}})
    reply = ask_menu(client)
    children = [entry(product)] if listed else []
    expected = [{"number": 1, "name": "单点", "icon": False, "children": children}]
    assert reply.text == menu_reply(expected if listed else [])


# -- accounts -------------------------------------------------------------------------------
def menu_calls(sandbox: Any) -> list[tuple[str, str]]:
    return [(c["json"]["ticket"], c["json"]["token"]) for c in sandbox.calls(MENU_PATH)]


def test_no_effective_account_asks_nobody(client: Any, mw: Any) -> None:
    client.env["account.config"].create({"ticket": "t", "deviceid": "d", "effective": False})
    reply = client.post_form("/api/post_menu_list", date="2026-03-02", storecode="S001")
    assert reply.text == menu_reply([])
    assert not mw.calls("/middleware")


def test_payload_of_an_account(client: Any, mw: Any, accounts: list) -> None:
    ask_menu(client)
    (call,) = mw.calls(MENU_PATH)
    assert list(call["json"].items()) == [
        ("token", "mw-token-0"), ("date", "2026-03-02"), ("storecode", "SH001"),
        ("ticket", "ticket-1"), ("deviceid", "device-1"), ("linkid", "")]


def test_account_answered_without_envelope_is_switched_off(
    client: Any, mw: Any, accounts: list, local_menu: dict
) -> None:
    mw.switch(middleware_fault="no_envelope", middleware_fault_times=1)
    reply = ask_menu(client)
    assert menu_calls(mw) == [("ticket-1", "mw-token-0"), ("ticket-2", "mw-token-0")]
    assert reply.json["data"], "the second account's menu is used"
    first, off, second = accounts
    for account in accounts:
        account.invalidate_recordset()
    assert (first.effective, off.effective, second.effective) == (False, False, True)
    # A switched-off account is not asked again.
    ask_menu(client)
    assert menu_calls(mw)[-1] == ("ticket-2", "mw-token-0")
    assert len(menu_calls(mw)) == 3


def test_refreshed_menu_stops_the_loop(
    client: Any, mw: Any, accounts: list, local_menu: dict
) -> None:
    mw.switch(expire_token=1)
    reply = ask_menu(client)
    fresh = client.env["ir.config_parameter"].get_param("token")
    assert menu_calls(mw) == [("ticket-1", "mw-token-0"), ("ticket-1", fresh)]
    assert len(mw.calls(LOGIN_PATH)) == 1
    mw.reset()
    client.env["ir.config_parameter"].set_param("token", "mw-token-0")
    assert ask_menu(client).text == reply.text


def test_later_accounts_keep_the_token_read_at_the_start(
    client: Any, mw: Any, accounts: list, local_menu: dict
) -> None:
    # First account: expired, and still expired after the refresh; the second is asked with
    # the token read when the request began.
    mw.switch(expire_token=2)
    reply = ask_menu(client)
    fresh = client.env["ir.config_parameter"].get_param("token")
    assert menu_calls(mw) == [("ticket-1", "mw-token-0"), ("ticket-1", fresh),
                              ("ticket-2", "mw-token-0")]
    assert reply.json["data"]


@pytest.mark.parametrize(
    "answer",
    [envelope([], code=1), envelope("not json"), {"d": {"code": 0}}, {"d": None}],
    ids=["refused", "data-not-json", "no-data", "envelope-not-object"],
)
def test_every_account_failing_gives_an_empty_menu(
    client: Any, mw: Any, accounts: list, local_menu: dict, answer: dict
) -> None:
    mw.switch(replies={MENU_PATH: {"json": answer}})
    reply = ask_menu(client)
    assert reply.text == menu_reply([])
    assert menu_calls(mw) == [("ticket-1", "mw-token-0"), ("ticket-2", "mw-token-0")]
    for account in accounts:
        account.invalidate_recordset()
    assert [a.effective for a in accounts] == [True, False, True]


@pytest.mark.parametrize("missing", ["date", "storecode"])
def test_missing_field_is_refused_naming_it(
    client: Any, mw: Any, accounts: list, missing: str
) -> None:
    fields = {"date": "2026-03-02", "storecode": "S001"}
    del fields[missing]
    reply = client.post_form("/api/post_menu_list", **fields)
    assert reply.status == 400
    assert reply.json == {"code": 400, "message": f"缺少字段：{missing}"}


# -- filling the local products ---------------------------------------------------------------
FILL_MENU = [
    {"className": "单点", "menuList": [
        item("M101", nameCn="牛肉堡", imageUrl="/menu/m101.png", price=1550, descCn="招牌牛肉"),
        item("M102", on_sale=False, price="800"),
        item("M101", nameCn="重复的牛肉堡", price=1),
        item(None, nameCn="无编号", price=0),
    ]},
    {"className": "套餐", "childClassList": [{"menuList": [item("M110", price=500)]}]},
    {"className": "空"},
]


def products(client: Any) -> list[tuple]:
    client.env.invalidate_all()
    return [
        (p.name, p.link_id, p.image, p.unit_price, p.remark, bool(p.type_id), p.is_multiple,
         len(p.line_ids))
        for p in client.env["tamo.product"].search([])
    ]


def fill(client: Any) -> Any:
    return client.post_operator("/api/post_local_menu_list", date="2026-03-02", storecode="SH001")


def test_filling_twice_creates_every_product_twice(client: Any, mw: Any) -> None:
    mw.switch(replies={MENU_PATH: {"json": envelope(FILL_MENU)}})
    for _ in range(2):
        reply = fill(client)
        assert reply.text == json.dumps({"code": 200, "message": "同步菜单信息成功"})
    images = mw.url + "/images"
    once = [
        ("牛肉堡", "M101", images + "/menu/m101.png", 15.5, "招牌牛肉", False, False, 0),
        ("", "M102", images, 8.0, "", False, False, 0),
        ("无编号", "", images, 0.0, "", False, False, 0),
    ]
    assert products(client) == once + once
    (call, _) = mw.calls(MENU_PATH)
    assert list(call["json"].items()) == [
        ("token", "mw-token-0"), ("date", "2026-03-02"), ("storecode", "SH001"), ("linkid", "")]
    assert not client.logs()


def test_filling_after_an_expired_token(client: Any, mw: Any) -> None:
    mw.switch(expire_token=1)
    assert fill(client).status == 200
    assert len(mw.calls(LOGIN_PATH)) == 1
    first, resent = mw.calls(MENU_PATH)
    assert resent["json"]["token"] == client.env["ir.config_parameter"].get_param("token")
    assert "M104" in [p[1] for p in products(client)]


@pytest.mark.parametrize(
    "switches",
    [
        {"replies": {MENU_PATH: {"json": envelope([{"menuList": [
            item("M101", price=1550), item("M102", price=15.5)]}])}}},
        {"replies": {MENU_PATH: {"json": envelope([{"menuList": [item("M101", price="15元")]}])}}},
        {"replies": {MENU_PATH: {"json": envelope("not json")}}},
        {"middleware_fault": "no_envelope"},
        {"middleware_fault": "not_json"},
    ],
    ids=["price-not-whole", "price-not-digits", "data-not-json", "no-envelope", "not-json"],
)
def test_filling_fails_whole(client: Any, mw: Any, switches: dict) -> None:
    mw.switch(**switches)
    assert fill(client).status == 500
    assert products(client) == []
