"""Who may call what: the back office's routes, a user's orders, guessing coupon codes."""

from __future__ import annotations

from typing import Any

import pytest

from host.addon import settings
from tests.fixtures.sandbox import OPERATOR_TOKEN

UNAUTHORIZED = {"code": 401, "message": "未授权：需要后台操作员凭证"}
NOT_LOGGED_IN = {"code": 400, "message": "用户未登录"}

# route -> form fields
OPERATOR_ROUTES = {
    "tamo_auto_order": {},
    "post_pick_message": {"openid": "o-someone"},
    "tamo_test": {},
    "post_local_menu_list": {"date": "2026-03-02", "storecode": "QG1298"},
}


@pytest.mark.parametrize("route", sorted(OPERATOR_ROUTES))
@pytest.mark.parametrize(
    ("authorization", "allowed"),
    [(None, False), (f"Bearer not-{OPERATOR_TOKEN}", False), (OPERATOR_TOKEN, False),
     (f"Bearer {OPERATOR_TOKEN}", True)],
    ids=["no header", "wrong token", "no scheme", "right token"],
)
def test_back_office_routes_need_an_operator(client, sandbox, clock, route, authorization,
                                            allowed) -> None:
    client.env["api.config"].create({"name": "wxapi", "app_id": "wx-app-1", "secret": "s-1"})
    headers = {"Authorization": authorization} if authorization else {}
    fields = OPERATOR_ROUTES[route]
    reply = client.post(f"/api/{route}", data=fields, headers=headers)
    if allowed:
        assert reply.status == 200
        assert sandbox.journal(), "the route reached no outside service"
    else:
        assert (reply.status, reply.json) == (401, UNAUTHORIZED)
        # Nothing sent, written or logged.
        assert sandbox.journal() == []
        assert client.env["tamo.product"].search_count([]) == 0
        assert len(client.logs()) == 0


def test_back_office_is_closed_without_operator_tokens(client, sandbox) -> None:
    settings.configure(operator_tokens=())
    reply = client.post("/api/tamo_test", headers={"Authorization": "Bearer "})
    assert (reply.status, reply.json) == (401, UNAUTHORIZED)
    assert client.request("OPTIONS", "/api/tamo_test").status == 204
    assert sandbox.journal() == []


# -- a user's orders ---------------------------------------------------------------------------
@pytest.fixture
def orders(client: Any) -> dict[str, Any]:
    owner = client.make_user(token="tok-owner", openid="o-owner")
    client.make_user(token="tok-other", openid="o-other")
    product = client.make_product()
    order = client.make_order(owner, state="done", is_paid=True, prepay_id="wx-prepay-1",
                              lines=[{"product_id": product.id, "unit_price": 22.0,
                                      "detail_state": "success", "pick_code": "A1024",
                                      "phone": "13912345678"}])
    return {"order": order}


def _no_order(route: str) -> dict[str, Any]:
    """What each route answers for an order that does not exist."""
    return {
        "post_sale_order_list_line": {"code": 400, "message": "订单不存在"},
        "post_order_is_paid": {"code": 400, "message": "fail"},
        "post_pay_result": {"data": {"code": 200, "data": [], "state": False,
                                     "message": "返回订单详情成功"}},
    }[route]


@pytest.mark.parametrize("route", ["post_sale_order_list_line", "post_order_is_paid",
                                   "post_pay_result"])
@pytest.mark.parametrize("token", [None, "", "tok-nobody", "tok-other", "tok-owner"])
def test_an_order_is_shown_to_its_owner_only(client, sandbox, orders, route, token) -> None:
    order = orders["order"]
    fields = {"order_id": str(order.id)} | ({} if token is None else {"token": token})
    reply = client.post(f"/api/{route}", data=fields)
    assert reply.status == 200
    if token in (None, "", "tok-nobody"):
        assert reply.json == NOT_LOGGED_IN
    elif token == "tok-other":
        # Exactly the answer for an id that names no order: ids cannot be probed.
        assert reply.json == _no_order(route)
        missing = client.post(f"/api/{route}", data={"token": token, "order_id": "999999"})
        assert missing.text == reply.text
    else:
        assert reply.json != _no_order(route)
        assert "A1024" in reply.text or route == "post_order_is_paid"
    if token != "tok-owner":
        assert "A1024" not in reply.text and "wx-prepay-1" not in reply.text
        assert "13912345678" not in reply.text and "5678" not in reply.text


# -- guessing coupon codes ---------------------------------------------------------------------
def test_failed_coupon_exchanges_are_limited_per_user(client, sandbox, clock) -> None:
    product = client.make_product()
    client.make_coupon(product, code="REAL-0001")
    client.make_user(token="tok-guess", openid="o-guess")
    client.make_user(token="tok-other", openid="o-other")

    def exchange(token: str, code: str) -> dict[str, Any]:
        return client.post_form("/api/post_exchange_coupon", token=token, code=code).json

    for n in range(10):
        assert exchange("tok-guess", f"GUESS-{n:04d}")["message"] == "兑换券不存在或已兑换"
    limited = {"code": 400, "message": "兑换失败次数过多，请10分钟后再试"}
    # Over the limit even the right code waits; another user is not held up.
    assert exchange("tok-guess", "REAL-0001") == limited
    assert client.env["tamo.coupon"].search([("code", "=", "REAL-0001")]).state == "draft"
    assert exchange("tok-other", "GUESS-9999")["message"] == "兑换券不存在或已兑换"
    clock.advance(10 * 60 + 1)
    assert exchange("tok-guess", "REAL-0001") == {"code": 200, "message": "兑换成功"}
    # A refusal after the window drops the refusals that no longer count.
    assert exchange("tok-guess", "GUESS-AGAIN")["message"] == "兑换券不存在或已兑换"
    remaining = client.env["tamo.coupon.failure"].search([])
    assert sorted(remaining.mapped("code")) == ["GUESS-9999", "GUESS-AGAIN"]


def test_exchanges_that_succeed_do_not_count(client, sandbox, clock) -> None:
    product = client.make_product()
    for n in range(3):
        client.make_coupon(product, code=f"OK-{n:04d}")
    client.make_user(token="tok-1")

    def exchange(code: str) -> str:
        return client.post_form("/api/post_exchange_coupon", token="tok-1", code=code).json

    assert [exchange(f"BAD-{n}")["code"] for n in range(9)] == [400] * 9
    assert [exchange(f"OK-{n:04d}")["message"] for n in range(3)] == ["兑换成功"] * 3
    assert exchange("BAD-9")["message"] == "兑换券不存在或已兑换"
    assert exchange("BAD-10")["message"] == "兑换失败次数过多，请10分钟后再试"
