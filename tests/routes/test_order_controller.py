"""The order controller through the host's HTTP layer: coupons, order placement and lists."""

from __future__ import annotations

import datetime as dt
import json
import threading
from typing import Any

import pytest

from host.addon import settings

NOT_LOGGED_IN = {"code": 400, "message": "用户未登录"}
USED = "存在已使用的兑换券"
NOT_USABLE = "兑换券不可用"


def _body(**reply: Any) -> str:
    return json.dumps(reply)


def _reread(record: Any) -> Any:
    record.env.invalidate_all()
    return record.browse(record.id)


@pytest.fixture
def shop(client: Any) -> Any:
    """A user with two exchanged coupons, another user with one, and a menu of two products."""
    shop = client
    shop.user = client.make_user(token="tok-1", openid="openid-1", phone="13900000000")
    shop.other = client.make_user(token="tok-2", openid="openid-2")
    shop.burger = client.make_product(name="经典牛肉堡", link_id="M104", unit_price=22.0)
    shop.wings = client.make_product(name="香辣鸡翅", link_id="M205", unit_price=12.0)
    shop.c1 = client.make_coupon(shop.burger, code="C-1", state="exchange", user=shop.user)
    shop.c2 = client.make_coupon(shop.burger, code="C-2", state="exchange", user=shop.user)
    shop.foreign = client.make_coupon(shop.burger, code="C-3", state="exchange", user=shop.other)
    return shop


def _order_body(token: str = "tok-1", items: list | None = None, **values: Any) -> dict:
    body = {
        "token": token, "phone": "13812345678", "type": 1,
        "store_name": "沙盒一店", "store_code": "S001", "store_address": "沙盒路1号",
        "store_phone": "021-1234", "city_name": "上海", "city_code": "310000",
        "remark": "少冰", "data": items or [],
    }
    body.update(values)
    return {k: v for k, v in body.items() if v is not None}


def _item(product: Any, num: int, coupons: list | None = None, price: Any = "menu") -> dict:
    """A menu entry as the page sends it, at the menu's own price unless told."""
    return {"coupon_id": coupons or [], "product_id": product.id, "num": num,
            "unit_price": product.unit_price if price == "menu" else price,
            "name": "菜单项的其余键不读"}


def _lines(shop: Any, order_id: int) -> list[tuple]:
    lines = _reread(shop.env["sale.order.line"]).search([("sale_order_id", "=", order_id)])
    return [(line.product_id.id, line.quantity, line.unit_price, line.coupon_ids.ids)
            for line in lines]


def _coupon_states(shop: Any) -> dict[str, str]:
    coupons = _reread(shop.env["tamo.coupon"]).search([])
    return {coupon.code: coupon.state for coupon in coupons}


# -- front-end faults ----------------------------------------------------------------------
def test_front_error_log(client: Any) -> None:
    client.make_user(token="tok-1")
    payload = {"page": "pay", "error": ["超时", 3]}
    reply = client.post_json("/api/post_front_error_log",
                             {"token": "tok-1", "title": "支付页异常", "log": payload})
    assert reply.text == _body(code=200, message="创建日志成功")
    (entry,) = client.logs(title="支付页异常")
    assert entry.role == "前端异常"
    assert json.loads(entry.log) == payload


@pytest.mark.parametrize("token", [None, "", "nobody", 7])
def test_front_error_log_needs_a_known_user(client: Any, token: Any) -> None:
    client.make_user(token="tok-1")
    body = {"title": "支付页异常", "log": "stack"} | ({} if token is None else {"token": token})
    reply = client.post_json("/api/post_front_error_log", body)
    assert reply.text == _body(code=400, message="用户未登录")
    assert not client.logs(title="支付页异常")


def test_front_error_log_entry_is_bounded(client: Any) -> None:
    client.make_user(token="tok-1")
    reply = client.post_json("/api/post_front_error_log",
                             {"token": "tok-1", "title": "标" * 1000, "log": "x" * 500_000})
    assert reply.json["code"] == 200
    (entry,) = client.logs(role="前端异常")
    assert len(entry.name) == 200 and len(entry.log) <= 4096


# -- exchanging a coupon -------------------------------------------------------------------
@pytest.mark.parametrize(
    ("coupon_state", "token", "code", "reply", "after"),
    [
        ("draft", "tok-1", "X-1", {"code": 200, "message": "兑换成功"}, ("exchange", "tok-1")),
        ("exchange", "tok-1", "X-1", {"code": 400, "message": "兑换券不存在或已兑换"},
         ("exchange", "tok-2")),
        ("done", "tok-1", "X-1", {"code": 400, "message": "兑换券不存在或已兑换"},
         ("done", "tok-2")),
        ("draft", "tok-1", "NO-SUCH", {"code": 400, "message": "兑换券不存在或已兑换"},
         ("draft", False)),
        # A token of nobody must not hand the coupon to no owner.
        ("draft", "tok-unknown", "X-1", NOT_LOGGED_IN, ("draft", False)),
        ("draft", "", "X-1", NOT_LOGGED_IN, ("draft", False)),
    ],
)
def test_exchange_coupon(shop: Any, coupon_state: str, token: str, code: str, reply: dict,
                         after: tuple) -> None:
    owner = shop.other if coupon_state != "draft" else None
    coupon = shop.make_coupon(shop.burger, code="X-1", state=coupon_state, user=owner)
    answer = shop.post_form("/api/post_exchange_coupon", token=token, code=code)
    assert answer.text == json.dumps(reply)
    coupon = _reread(coupon)
    assert (coupon.state, coupon.tamo_user_id.token) == after
    (entry,) = shop.logs(title="兑换优惠券")
    assert entry.role == "前端"


def test_exchange_binds_every_draft_coupon_of_the_code(shop: Any) -> None:
    twins = [shop.make_coupon(shop.wings, code="TWIN") for _ in range(2)]
    reply = shop.post_form("/api/post_exchange_coupon", token="tok-1", code="TWIN")
    assert reply.json["code"] == 200
    assert [(_reread(c).state, _reread(c).tamo_user_id.id) for c in twins] == [
        ("exchange", shop.user.id)] * 2


# -- the user's coupons --------------------------------------------------------------------
def test_coupon_list(shop: Any) -> None:
    meal = shop.make_product(name="超值套餐", link_id="M900", is_multiple=True)
    shop.env["tamo.product.line"].create({"product_id": shop.wings.id,
                                          "parent_product_id": meal.id})
    # A second multiple product holding the wings: the first line names the parent.
    later_meal = shop.make_product(name="欢享套餐", link_id="M901", is_multiple=True)
    shop.env["tamo.product.line"].create({"product_id": shop.wings.id,
                                          "parent_product_id": later_meal.id})
    wings = shop.make_coupon(shop.wings, code="W-1", state="exchange", user=shop.user,
                             start_date=dt.date(2026, 4, 5))
    undated = shop.make_coupon(shop.wings, code="W-2", state="exchange", user=shop.user)
    undated.start_date = False
    shop.make_coupon(shop.wings, code="W-3", state="done", user=shop.user)

    database = shop.env.cr.database
    before = database.statement_count
    reply = shop.post_form("/api/post_search_user_coupon", token="tok-1")
    # the coupons with their products, then the products' component lines: two
    # statements however many coupons there are
    assert database.statement_count - before == 2

    def entry(coupon: Any, product: Any, parent: Any, date: Any) -> dict:
        return {"name": coupon.name, "code": coupon.code, "coupon_id": coupon.id,
                "product_id": product.id, "parent_product_id": parent,
                "product_name": product.name, "image_url": product.image,
                "linkid": product.id, "start_date": date, "end_date": date}

    expected = [
        entry(shop.c1, shop.burger, False, "2026-03-01"),
        entry(shop.c2, shop.burger, False, "2026-03-01"),
        entry(wings, shop.wings, meal.id, "2026-04-05"),
        # A coupon without a date is listed without one instead of failing the list.
        entry(undated, shop.wings, meal.id, False),
    ]
    assert reply.text == _body(code=200, data=expected, message="返回兑换券列表成功")


@pytest.mark.parametrize(
    ("form", "reply"),
    [
        ({}, {"code": 200, "message": "用户未登录"}),
        ({"token": "tok-unknown"}, NOT_LOGGED_IN),
        ({"token": ""}, NOT_LOGGED_IN),
        ({"token": "tok-3"}, {"code": 200, "data": [], "message": "返回兑换券列表成功"}),
    ],
)
def test_coupon_list_refusals_and_empty_list(shop: Any, form: dict, reply: dict) -> None:
    shop.make_user(token="tok-3", openid="openid-3")
    # Coupons without an owner must never show up for an unknown token.
    shop.make_coupon(shop.burger, code="LOOSE", state="exchange")
    assert shop.post_form("/api/post_search_user_coupon", **form).text == json.dumps(reply)


# -- creating an order ---------------------------------------------------------------------
@pytest.mark.parametrize(
    ("items", "lines", "coupons_after"),
    [
        # num 3 with one coupon: one free unit and two paid ones.
        (lambda s: [_item(s.burger, 3, [s.c1.id])],
         lambda s: [(s.burger.id, 1, 0.0, [s.c1.id]), (s.burger.id, 1, 22.0, []),
                    (s.burger.id, 1, 22.0, [])],
         {"C-1": "done", "C-2": "exchange"}),
        # num 1 with two coupons: both are spent, no paid unit.
        (lambda s: [_item(s.burger, 1, [s.c1.id, s.c2.id])],
         lambda s: [(s.burger.id, 1, 0.0, [s.c1.id]), (s.burger.id, 1, 0.0, [s.c2.id])],
         {"C-1": "done", "C-2": "done"}),
        # An id of no coupon pays for nothing: the unit is a paid one.
        (lambda s: [_item(s.burger, 2, [999999])],
         lambda s: [(s.burger.id, 1, 22.0, []), (s.burger.id, 1, 22.0, [])],
         {"C-1": "exchange", "C-2": "exchange"}),
        # Several items, in order; num 0 adds nothing.
        (lambda s: [_item(s.wings, 0), _item(s.wings, 1),
                    _item(s.burger, 1, [s.c2.id])],
         lambda s: [(s.wings.id, 1, 12.0, []), (s.burger.id, 1, 0.0, [s.c2.id])],
         {"C-1": "exchange", "C-2": "done"}),
        # An order whose items add no line is still created.
        (lambda s: [_item(s.wings, 0), _item(s.wings, -1)], lambda s: [],
         {"C-1": "exchange", "C-2": "exchange"}),
    ],
)
def test_create_sale_order_lines(shop: Any, items: Any, lines: Any, coupons_after: dict) -> None:
    reply = shop.post_json("/api/create_sale_order", _order_body(items=items(shop)))
    order = _reread(shop.env["sale.order"]).search([])
    assert reply.text == _body(order_id=order.id, order_name=order.name, code=200,
                               message="success")
    assert _lines(shop, order.id) == lines(shop)
    assert {k: v for k, v in _coupon_states(shop).items() if k in coupons_after} == coupons_after
    assert (order.state, order.tamo_user_id.id, order.type, order.phone, order.remark) == (
        "draft", shop.user.id, "1", "13812345678", "少冰")
    assert _reread(shop.user).phone == "13812345678"
    assert shop.logs(title="创建订单")


ROUTES = ["/api/create_sale_order", "/api/post_coupon_sale_order"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    ("items", "message"),
    [
        (lambda s: [_item(s.burger, 1, [s.c1.id, s.used.id])], USED),
        # A refusal at a later item leaves the earlier items' coupons unspent.
        (lambda s: [_item(s.burger, 1, [s.c1.id]), _item(s.burger, 1, [s.used.id])], USED),
        # One coupon cannot pay in two items.
        (lambda s: [_item(s.burger, 1, [s.c1.id]), _item(s.burger, 1, [s.c1.id])], USED),
        # Coupons of another user, or never exchanged, cannot be spent.
        (lambda s: [_item(s.burger, 1, [s.c1.id]), _item(s.burger, 1, [s.foreign.id])],
         NOT_USABLE),
        (lambda s: [_item(s.burger, 1, [s.draft.id])], NOT_USABLE),
    ],
)
def test_refused_coupon_cancels_the_order_and_spends_nothing(
    shop: Any, sandbox: Any, route: str, items: Any, message: str
) -> None:
    shop.used = shop.make_coupon(shop.burger, code="U-1", state="done", user=shop.user)
    shop.draft = shop.make_coupon(shop.burger, code="D-1", state="draft")
    before = _coupon_states(shop)

    reply = shop.post_json(route, _order_body(items=items(shop)))

    order = _reread(shop.env["sale.order"]).search([])
    assert reply.text == _body(order_id=order.id, code=400, message=message)
    assert (order.state, order.remark) == ("cancel", message)
    assert _lines(shop, order.id) == []
    assert _coupon_states(shop) == before
    assert sandbox.journal("autoorder") == []


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("token", ["tok-unknown", "", None, 7])
def test_order_for_nobody_is_refused(shop: Any, route: str, token: Any) -> None:
    body = _order_body(items=[_item(shop.burger, 1, [shop.c1.id])])
    body["token"] = token
    reply = shop.post_json(route, body)
    assert reply.text == json.dumps(NOT_LOGGED_IN)
    assert not _reread(shop.env["sale.order"]).search([])
    assert _coupon_states(shop)["C-1"] == "exchange"


def _strict_json(text: str) -> Any:
    """Parse as any JSON parser would: NaN and Infinity are not JSON."""
    def refuse(name: str) -> None:
        raise ValueError(f"{name} is not JSON")
    return json.loads(text, parse_constant=refuse)


PRICE = "商品价格有误"
UNKNOWN = "商品不存在"
TOO_MANY = "商品数量有误"


def _refused(shop: Any, sandbox: Any, route: str, items: list, message: str) -> None:
    """The order is refused, kept cancelled without lines; nothing spent, nothing sent."""
    before = _coupon_states(shop)
    reply = shop.post_json(route, _order_body(items=items))
    order = _reread(shop.env["sale.order"]).search([])
    assert reply.text == _body(order_id=order.id, code=400, message=message)
    assert (order.state, order.remark, order.is_paid) == ("cancel", message, False)
    assert _lines(shop, order.id) == []
    assert _coupon_states(shop) == before
    assert sandbox.journal() == []
    # The refused order leaves the user's list readable by any JSON parser.
    listed = _strict_json(shop.post_form("/api/post_sale_order_list", token="tok-1").text)
    assert listed["code"] == 200


# The first item spends a coupon, the second is refused: the coupon must stay unspent.
@pytest.mark.parametrize(
    ("bad_item", "message"),
    [
        (lambda s: {"coupon_id": [], "product_id": s.wings.id, "num": 1}, PRICE),
        (lambda s: _item(s.wings, 1, price=None), PRICE),
        (lambda s: _item(s.wings, 1, price=0), PRICE),
        (lambda s: _item(s.wings, 1, price=-12.0), PRICE),
        (lambda s: _item(s.wings, 1, price=float("nan")), PRICE),
        (lambda s: _item(s.wings, 1, price=float("inf")), PRICE),
        (lambda s: _item(s.wings, 1, price=float("-inf")), PRICE),
        (lambda s: _item(s.wings, 1, price=1e300), PRICE),
        (lambda s: _item(s.wings, 1, price=11.99), PRICE),  # one fen off: a stale menu
        (lambda s: _item(s.wings, 1, price=12.01), PRICE),
        (lambda s: _item(s.wings, 1, price="12.00"), PRICE),
        (lambda s: _item(s.wings, 1, price=True), PRICE),
        # A coupon that pays for one unit out of two leaves a unit priced by the page.
        (lambda s: _item(s.burger, 2, [s.c2.id], price=0.01), PRICE),
        (lambda s: {**_item(s.wings, 1), "product_id": 999999}, UNKNOWN),
        (lambda s: {**_item(s.wings, 1), "product_id": str(s.wings.id)}, UNKNOWN),
        (lambda s: {**_item(s.wings, 1), "product_id": None}, UNKNOWN),
        # A burger coupon does not pay for wings.
        (lambda s: _item(s.wings, 1, [s.c2.id]), NOT_USABLE),
        (lambda s: _item(s.wings, 99), TOO_MANY),  # 1 + 99 units
        (lambda s: _item(s.wings, 10**7), TOO_MANY),
    ],
)
def test_create_sale_order_refuses_what_the_server_does_not_sell(
    shop: Any, sandbox: Any, bad_item: Any, message: str
) -> None:
    items = [_item(shop.burger, 1, [shop.c1.id]), bad_item(shop)]
    _refused(shop, sandbox, "/api/create_sale_order", items, message)


@pytest.mark.parametrize(
    ("bad_item", "message"),
    [
        (lambda s: {**_item(s.burger, 1, [s.c2.id]), "product_id": 999999}, UNKNOWN),
        (lambda s: _item(s.wings, 1, [s.c2.id]), NOT_USABLE),
        (lambda s: _item(s.burger, 1, [s.c2.id, s.c3.id]), TOO_MANY),  # 3 units, bound 2
    ],
)
def test_coupon_sale_order_refuses_what_the_coupons_do_not_pay(
    shop: Any, sandbox: Any, bad_item: Any, message: str
) -> None:
    shop.c3 = shop.make_coupon(shop.burger, code="C-4", state="exchange", user=shop.user)
    settings.configure(max_order_units=2)
    items = [_item(shop.burger, 1, [shop.c1.id]), bad_item(shop)]
    _refused(shop, sandbox, "/api/post_coupon_sale_order", items, message)


@pytest.mark.parametrize(
    ("bound", "nums", "lines"),
    [
        (None, [98], 99),  # with the coupon unit: exactly the default bound
        (None, [99], 0),
        (None, [50, 49], 0),  # the bound holds for the whole order, not per item
        (3, [2], 3),
        (3, [3], 0),
    ],
)
def test_units_of_an_order_are_bounded(shop: Any, bound: Any, nums: list, lines: int) -> None:
    # One line per unit: an unbounded count would hold the worker for minutes.
    if bound is not None:
        settings.configure(max_order_units=bound)
    items = [_item(shop.burger, 1, [shop.c1.id])] + [_item(shop.wings, n) for n in nums]
    reply = shop.post_json("/api/create_sale_order", _order_body(items=items))
    order = _reread(shop.env["sale.order"]).search([])
    if lines:
        assert reply.json["code"] == 200
        assert len(_lines(shop, order.id)) == lines
        assert order.amount == round((lines - 1) * 12.0, 2)
    else:
        assert reply.text == _body(order_id=order.id, code=400, message=TOO_MANY)
        assert (order.state, _lines(shop, order.id)) == ("cancel", [])
        assert _coupon_states(shop)["C-1"] == "exchange"


def test_create_sale_order_with_a_broken_item_keeps_nothing(shop: Any) -> None:
    body = _order_body(items=[_item(shop.burger, 1, [shop.c1.id]), _item(shop.burger, "2")])
    reply = shop.post_json("/api/create_sale_order", body)
    assert reply.json == {"code": 400, "message": "字段 data.1.num 的类型应为 integer"}
    assert not _reread(shop.env["sale.order"]).search([])
    assert _coupon_states(shop)["C-1"] == "exchange"


@pytest.mark.parametrize("route", ROUTES)
def test_simultaneous_orders_spend_a_coupon_once(live_host: Any, sandbox: Any,
                                                  route: str) -> None:
    user = live_host.make_user(token="tok-1")
    product = live_host.make_product()
    coupon = live_host.make_coupon(product, code="C-1", state="exchange", user=user)
    body = _order_body(items=[_item(product, 1, [coupon.id])])
    start = threading.Barrier(6)
    replies: list = []

    def order() -> None:
        start.wait()
        replies.append(live_host.post_json(route, body))

    threads = [threading.Thread(target=order) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)

    assert sorted(r.json["code"] for r in replies) == [200] + [400] * 5
    assert {r.json["message"] for r in replies if r.json["code"] == 400} == {USED}
    lines = _reread(live_host.env["sale.order.line"]).search([])
    assert lines.mapped("coupon_ids").ids == [coupon.id] and len(lines) == 1


# -- coupon-only orders --------------------------------------------------------------------
@pytest.mark.parametrize(
    ("items", "phone", "lines", "coupons_after"),
    [
        # One line per coupon, whatever num says.
        (lambda s: [_item(s.burger, 2, [s.c1.id])], "13812345678",
         lambda s: [(s.burger.id, 1, 0.0, [s.c1.id])], {"C-1": "done", "C-2": "exchange"}),
        (lambda s: [_item(s.burger, 1, [s.c1.id, s.c2.id])], "13812345678",
         lambda s: [(s.burger.id, 1, 0.0, [s.c1.id]), (s.burger.id, 1, 0.0, [s.c2.id])],
         {"C-1": "done", "C-2": "done"}),
        # num 0 leaves the item's coupons unspent.
        (lambda s: [_item(s.burger, 0, [s.c1.id])], "13812345678", lambda s: [],
         {"C-1": "exchange", "C-2": "exchange"}),
        (lambda s: [_item(s.burger, 1, [s.c2.id])], None,
         lambda s: [(s.burger.id, 1, 0.0, [s.c2.id])], {"C-1": "exchange", "C-2": "done"}),
    ],
)
def test_coupon_sale_order(shop: Any, sandbox: Any, items: Any, phone: Any, lines: Any,
                           coupons_after: dict) -> None:
    reply = shop.post_json("/api/post_coupon_sale_order",
                           _order_body(items=items(shop), phone=phone))
    order = _reread(shop.env["sale.order"]).search([])
    assert reply.text == _body(order_id=order.id, code=200, message="success")
    assert (order.state, order.is_paid) == ("paid", True)
    assert (order.phone or "") == (phone or "")
    assert _lines(shop, order.id) == lines(shop)
    assert {k: v for k, v in _coupon_states(shop).items() if k in coupons_after} == coupons_after
    # Every line went to the auto-order service and carries its ticket.
    assert all(line.uuid for line in order.line_ids)
    assert len(sandbox.calls("TAMO_Auto_UpdateOrderDetail")) == len(order.line_ids)
    assert _reread(shop.user).phone == "13900000000"
    assert shop.logs(title="创建订单(仅兑换券)")


@pytest.mark.parametrize("accepted", [0, 1])
def test_coupon_order_that_fails_at_the_service_orphans_no_dish(
    shop: Any, sandbox: Any, monkeypatch: pytest.MonkeyPatch, accepted: int
) -> None:
    from host.addon.helpers import auto_order

    real_place_line = auto_order._place_line
    placed: list[str] = []

    def place_line(order: Any, line: Any) -> str:
        if len(placed) == accepted:
            sandbox.switch(autoorder_detail_code=1)  # the service stops taking dishes
        placed.append(real_place_line(order, line))
        return placed[-1]

    monkeypatch.setattr(auto_order, "_place_line", place_line)
    reply = shop.post_json("/api/post_coupon_sale_order",
                           _order_body(items=[_item(shop.burger, 2, [shop.c1.id, shop.c2.id])]))
    orders = _reread(shop.env["sale.order"]).search([])
    if not accepted:
        # Nothing reached the service: the request is undone, the coupons unspent.
        assert reply.status == 500 and not orders
        assert _coupon_states(shop) == {"C-1": "exchange", "C-2": "exchange", "C-3": "exchange"}
        return
    # The accepted dish keeps its order and its coupon; the other coupon comes back
    # with the first follow-up.
    assert reply.json == {"order_id": orders.id, "code": 200, "message": "success"}
    assert (orders.state, orders.is_paid) == ("paid", True)
    first, second = orders.line_ids
    assert first.uuid and not second.uuid
    assert shop.logs(title="卡券下单失败")
    sandbox.switch(autoorder_detail_code=0)
    poll = shop.post_form("/api/post_pay_result", token="tok-1", order_id=orders.id).json["data"]
    assert [line["detail_state"] for line in poll["data"]] == ["success", "fail"]
    assert _coupon_states(shop) == {"C-1": "done", "C-2": "exchange", "C-3": "exchange"}
    assert len(sandbox.calls("/tamoautoorder.aspx")) == 2  # nothing placed twice


def test_coupon_order_with_a_used_coupon_in_an_item_of_no_units_is_refused(shop: Any) -> None:
    used = shop.make_coupon(shop.burger, code="U-1", state="done", user=shop.user)
    reply = shop.post_json("/api/post_coupon_sale_order",
                           _order_body(items=[_item(shop.burger, 0, [used.id])]))
    assert reply.json["code"] == 400 and reply.json["message"] == USED


# -- the order list and expiry -------------------------------------------------------------
def _detail_head(order: Any, lines: Any, **changes: Any) -> dict:
    """The order part of a detail reply: the list entry up to `quantity`."""
    entry = _entry(order, lines, **changes)
    del entry["product_name"], entry["image"]
    return entry


def _entry(order: Any, lines: Any, **changes: Any) -> dict:
    last = lines[-1].product_id if lines else None
    entry = {
        "name": order.name, "amount": order.amount, "number": order.number,
        "order_id": order.id,
        "create_date": (order.create_date + dt.timedelta(hours=8)).strftime("%Y-%m-%d %H:%M:%S"),
        "store_name": order.store_name, "store_code": order.store_code,
        "store_phone": order.store_phone, "store_address": order.store_address,
        "city_code": order.city_code, "city_name": order.city_name,
        "phone": changes.pop("phone"), "prepay_id": False, "remark": order.remark,
        "state": order.state,
        "type": order.type, "quantity": len(lines),
        "product_name": last.name if last else False, "image": last.image if last else False,
    }
    entry.update(changes)
    return entry


@pytest.mark.parametrize(
    ("age", "is_paid", "state"),
    [
        (dt.timedelta(minutes=5), False, "draft"),
        (dt.timedelta(minutes=5, seconds=1), False, "cancel"),
        (dt.timedelta(hours=3), True, "draft"),
    ],
)
def test_order_list_expires_unpaid_orders(shop: Any, clock: Any, age: dt.timedelta,
                                          is_paid: bool, state: str) -> None:
    items = [_item(shop.burger, 2, [shop.c1.id]), _item(shop.wings, 1)]
    order_id = shop.post_json("/api/create_sale_order", _order_body(items=items)).json["order_id"]
    shop.env["sale.order"].browse(order_id).is_paid = is_paid
    clock.advance(age.total_seconds())

    reply = shop.post_form("/api/post_sale_order_list", token="tok-1")

    order = _reread(shop.env["sale.order"]).browse(order_id)
    lines = order.line_ids
    assert order.create_date == dt.datetime(2026, 3, 2, 4, 0, 0)
    expected = _entry(order, lines, phone="5678", state=state, create_date="2026-03-02 12:00:00")
    assert reply.text == _body(code=200, data=[expected], message="返回用户订单列表成功")
    assert order.state == state
    expired = state == "cancel"
    assert set(lines.mapped("detail_state")) == {"cancel" if expired else "wait"}
    # The coupon comes back to its owner and stays on the line.
    assert _coupon_states(shop)["C-1"] == ("exchange" if expired else "done")
    assert lines[0].coupon_ids.ids == [shop.c1.id]


def test_order_list_shows_only_the_users_orders_with_lines(shop: Any) -> None:
    shown = shop.make_order(shop.user, lines=[{"product_id": shop.wings.id, "unit_price": 3.0},
                                              {"product_id": shop.burger.id, "unit_price": 4.0}],
                            phone="123", state="paid", prepay_id="wx-prepay-1")
    shop.make_order(shop.user)  # no lines
    shop.make_order(shop.other, lines=[{"product_id": shop.wings.id}])
    shop.make_order(False, lines=[{"product_id": shop.wings.id}])  # nobody's

    reply = shop.post_form("/api/post_sale_order_list", token="tok-1")

    shown = _reread(shown)
    expected = _entry(shown, shown.line_ids, phone="123", prepay_id="wx-prepay-1")
    assert expected["product_name"] == "经典牛肉堡" and expected["amount"] == 7.0
    assert reply.text == _body(code=200, data=[expected], message="返回用户订单列表成功")


@pytest.mark.parametrize("token", ["tok-unknown", ""])
def test_order_list_of_nobody_is_refused(shop: Any, token: str) -> None:
    shop.make_order(False, lines=[{"product_id": shop.wings.id}])
    reply = shop.post_form("/api/post_sale_order_list", token=token)
    assert reply.text == json.dumps(NOT_LOGGED_IN)


# -- one order's detail --------------------------------------------------------------------
@pytest.mark.parametrize(
    ("state", "code", "message"),
    [
        ("draft", 400, "订单未支付"),
        ("cancel", 400, "订单未支付"),
        ("paid", 200, "订单已支付"),
        # Orders that went on to the auto-order service were paid too.
        ("pick", 200, "订单已支付"),
        ("done", 200, "订单已支付"),
        ("fail", 200, "订单已支付"),
    ],
)
def test_order_detail(shop: Any, state: str, code: int, message: str) -> None:
    order = shop.make_order(shop.user, state=state, lines=[
        {"product_id": shop.burger.id, "unit_price": 0, "coupon_ids": [(6, 0, [shop.c1.id])],
         "detail_state": "success", "pick_code": "A1024", "phone": "13711112222"},
        {"product_id": shop.wings.id, "unit_price": 12.0, "detail_state": "fail"},
    ])
    order = _reread(order)
    first, second = order.line_ids

    reply = shop.post_form("/api/post_sale_order_list_line", token=shop.user.token,
                           order_id=str(order.id))

    def line(rec: Any, product: Any, **values: Any) -> dict:
        entry = {"product_name": product.name, "product_id": product.id,
                 "link_id": product.link_id, "image": product.image, "pick_code": False,
                 "phone": "", "quantity": 1, "unit_price": rec.unit_price,
                 "total_price": rec.total_price, "coupon_id": [], "show_remark": ""}
        entry.update(values)
        return entry

    data = _detail_head(order, order.line_ids, phone="13800001234")
    data["detail"] = [
        line(first, shop.burger, pick_code="A1024", phone="2222", coupon_id=[shop.c1.id]),
        line(second, shop.wings, show_remark="下单失败，已申请退款"),
    ]
    assert reply.text == _body(code=code, data=data, message=message)


def test_detail_of_an_order_without_lines(shop: Any) -> None:
    order = _reread(shop.make_order(shop.user, state="cancel", phone=False))
    reply = shop.post_form("/api/post_sale_order_list_line", token=shop.user.token,
                           order_id=str(order.id))
    data = _detail_head(order, [], phone=False) | {"detail": []}
    assert reply.text == _body(code=400, data=data, message="订单未支付")


@pytest.mark.parametrize(("order_id", "status", "reply"), [
    ("999999", 200, {"code": 400, "message": "订单不存在"}),
    ("abc", 400, {"code": 400, "message": "字段 order_id 应为整数"}),
    (None, 400, {"code": 400, "message": "缺少字段：order_id"}),
])
def test_detail_of_no_order_is_refused(shop: Any, order_id: str | None, status: int,
                                       reply: dict) -> None:
    fields = {} if order_id is None else {"order_id": order_id}
    answer = shop.post_form("/api/post_sale_order_list_line", token=shop.user.token, **fields)
    assert (answer.status, answer.json) == (status, reply)


# -- payment state -------------------------------------------------------------------------
@pytest.mark.parametrize(
    ("is_paid", "which", "reply"),
    [
        (True, "order", {"code": 200, "message": "success"}),
        (False, "order", {"code": 400, "message": "fail"}),
        (True, "none", {"code": 400, "message": "fail"}),
    ],
)
def test_order_is_paid(shop: Any, is_paid: bool, which: str, reply: dict) -> None:
    order = shop.make_order(shop.user, is_paid=is_paid)
    order_id = str(order.id) if which == "order" else "999999"
    answer = shop.post_form("/api/post_order_is_paid", token=shop.user.token, order_id=order_id)
    assert answer.text == json.dumps(reply)
    (entry,) = shop.logs(title="查询订单支付状态(post_order_is_paid)")
    assert (entry.role, entry.log) == ("前端", order_id)
