"""The coupon back-office controller through the host's HTTP layer, with the sandbox.

The auto-order test order (header token, bodies, the five-second wait on the
settable clock), the pick-up notice, the refund request and its refusals, and
the result query.
"""

from __future__ import annotations

import json
import threading
import time as wall_time
from typing import Any

import pytest

from host.addon import settings
from host.addon.controllers import coupon as coupon_module
from host.framework import http

ENTRY_PATH = "/middleware/tamoautoorder.aspx"
DETAIL_PATH = "/autoorder/Core.asmx/TAMO_Auto_UpdateOrderDetail"
DONE_PATH = "/autoorder/Core.asmx/TAMO_Auto_GetDoneOrder"
TOKEN_PATH = "/wechat/cgi-bin/stable_token"
TEMPLATE_PATH = "/wechat/cgi-bin/message/template/send"
REFUND_PATH = "/wechatpay/v3/refund/domestic/refunds"
SUCCESS = json.dumps({"code": 200, "message": "success"})


def _reread(record: Any) -> Any:
    record.env.invalidate_all()
    return record.browse(record.id)


# -- auto-order test order ------------------------------------------------------------------
@pytest.fixture
def elapsed(clock: Any) -> Any:
    """Seconds the frozen clock has moved since the test began."""
    start = clock.now()
    return lambda: (clock.now() - start).total_seconds()


def test_test_order_token_and_bodies(client, sandbox, clock) -> None:
    reply = client.post_operator("/api/tamo_auto_order")
    assert reply.text == SUCCESS
    [entry] = sandbox.calls(ENTRY_PATH)
    # md5("2024050#1772424000#Rb5Tq9Wn#2#2024050"), worked out once by hand.
    assert entry["headers"]["token"] == "ccf21cef65004a9a62e58f9eb9ac0ff1"
    assert (entry["headers"]["ts"], entry["headers"]["sn"]) == ("1772424000", "1")
    assert entry["headers"]["Content-Type"] == "application/json"
    indate = clock.datetime_class.fromtimestamp(1772424000).strftime("%Y-%m-%d %H:%M:%S")
    assert list(entry["json"].items()) == [
        ("userid", 2024050), ("productid", 2), ("orderno", "2024050"),
        ("sku", "汉堡三选一"), ("skuid", "汉堡三选一"), ("num", 1), ("price", 1),
        ("indate", indate),
    ]
    [detail] = sandbox.calls(DETAIL_PATH)
    uuid = detail["json"]["uuid"]
    assert len(uuid) == 32
    assert detail["json"] == {
        "mutildata": '[{"id": 0, "data": [1], "ismutil": 1, "couponidx": 0}]',
        "orderdetail": json.dumps({
            "storename": settings.current.test_store_name,
            "storeaddr": settings.current.test_store_address,
            "storetel": "QG1298", "storecode": "QG1298", "pickupmethod": 2,
            "ordermono": "", "booking": "",
        }),
        "uuid": uuid,
    }
    assert list(detail["json"]) == ["mutildata", "orderdetail", "uuid"]
    # Accepted details: the result is asked for five (clock) seconds later.
    [done] = sandbox.calls(DONE_PATH)
    assert done["json"] == {"uuid": uuid}


def test_wait_moves_the_clock_not_the_suite(client, sandbox, elapsed, monkeypatch) -> None:
    real_sleeps: list[float] = []
    real_sleep = wall_time.sleep
    monkeypatch.setattr(wall_time, "sleep",
                        lambda seconds: (real_sleeps.append(seconds), real_sleep(seconds)))
    assert client.post_operator("/api/tamo_auto_order").text == SUCCESS
    assert elapsed() == 5
    assert not [s for s in real_sleeps if s >= 1]  # the five seconds passed on the clock only


def test_refused_details_skip_the_wait_and_the_query(client, sandbox, elapsed) -> None:
    sandbox.switch(autoorder_detail_code=3)
    assert client.post_operator("/api/tamo_auto_order").text == SUCCESS
    assert len(sandbox.calls(DETAIL_PATH)) == 1
    assert sandbox.calls(DONE_PATH) == []
    assert elapsed() == 0


@pytest.mark.parametrize(
    ("url", "uuid"),
    [
        ("http://127.0.0.1/middleware/order/4f1c2a", "4f1c2a"),
        ("http://127.0.0.1/middleware/order/", ""),
        ("4f1c2a9e", "4f1c2a9e"),
    ],
)
def test_uuid_cut_from_entry_url(client, sandbox, clock, url, uuid) -> None:
    sandbox.switch(replies={ENTRY_PATH: {"json": {"code": 0, "url": url}}})
    assert client.post_operator("/api/tamo_auto_order").text == SUCCESS
    [detail] = sandbox.calls(DETAIL_PATH)
    assert detail["json"]["uuid"] == uuid


@pytest.mark.parametrize(
    "entry_reply", [{"json": {"code": 1, "message": "参数格式错误"}}, {"body": "<html/>"}]
)
def test_entry_answer_without_url_is_an_error_answer(client, sandbox, clock, entry_reply) -> None:
    sandbox.switch(replies={ENTRY_PATH: entry_reply})
    assert client.post_operator("/api/tamo_auto_order").status == 500
    assert sandbox.calls(DETAIL_PATH) == []


def test_unanswered_service_is_bounded_by_the_time_out(client, sandbox, clock) -> None:
    settings.configure(read_timeout=0.2)
    sandbox.switch(middleware_delay=8.0)
    began = wall_time.monotonic()
    assert client.post_operator("/api/tamo_auto_order").status == 500
    # Well before the late answer: the call gave up at its 0.2 s time-out.
    assert wall_time.monotonic() - began < 6.0


# -- pick-up notice -------------------------------------------------------------------------
@pytest.fixture
def wxapi(client: Any) -> Any:
    return client.env["api.config"].create(
        {"name": "wxapi", "app_id": "wx-app-1", "secret": "wx-secret-1"}
    )


def test_pick_message_sends_the_sample_notice(client, sandbox, wxapi) -> None:
    reply = client.post_operator("/api/post_pick_message", openid="o-user-1")
    assert reply.text == json.dumps({"errcode": 0, "errmsg": "ok", "msgid": 1})
    [token] = sandbox.calls(TOKEN_PATH)
    assert token["json"]["appid"] == "wx-app-1"
    [sent] = sandbox.calls(TEMPLATE_PATH)
    assert sent["headers"]["Content-Type"] == "application/json"
    assert sent["query"]["access_token"].startswith("SBXAT_")
    assert list(sent["json"].items()) == [
        ("touser", "o-user-1"),
        ("template_id", settings.current.pick_template_id),
        ("url", ""),
        ("data", {
            "keyword1": {"value": "门店名称"},
            "keyword2": {"value": "订单编号"},
            "keyword3": {"value": "[A1024]"},
            "keyword4": {"value": "取餐方式"},
            "keyword5": {"value": "下单时间"},
        }),
    ]
    # WeChat shows the keyword fields only; "first" and "remark" are not sent.
    assert list(sent["json"]["data"]) == [
        "keyword1", "keyword2", "keyword3", "keyword4", "keyword5"
    ]


def test_pick_message_passes_wechat_refusal_through(client, sandbox, wxapi) -> None:
    sandbox.switch(wechat_not_following=["o-user-1"])
    reply = client.post_operator("/api/post_pick_message", openid="o-user-1")
    assert reply.text == json.dumps({"errcode": 43004, "errmsg": "require subscribe"})
    # The operator learns why the user was not reached.
    [entry] = client.logs(title="not a follower")
    assert "o-user-1" in entry.log


def test_pick_message_without_openid_sends_nothing(client, sandbox, wxapi) -> None:
    reply = client.post_operator("/api/post_pick_message")
    assert (reply.status, reply.json) == (400, {"code": 400, "message": "缺少字段：openid"})
    assert sandbox.calls(TOKEN_PATH) == []
    assert sandbox.calls(TEMPLATE_PATH) == []


# -- refund request ---------------------------------------------------------------------------
@pytest.fixture
def paid(client: Any, sandbox: Any, wxapi: Any) -> dict[str, Any]:
    """A paid order not yet placed: 19.90 yuan that WeChat Pay (the sandbox) knows, and one
    unit paid by a coupon; its owner."""
    owner = client.make_user(token="tok-owner", openid="o-owner")
    client.make_user(token="tok-other", openid="o-other")
    product = client.make_product(unit_price=19.9)
    coupon = client.make_coupon(product, code="C-PAID", state="done", user=owner)
    order = client.make_order(owner, state="paid", lines=[
        {"product_id": product.id, "unit_price": 19.9},
        {"product_id": product.id, "unit_price": 0, "coupon_ids": [(6, 0, [coupon.id])]},
    ])
    transaction_id = sandbox.add_payment(order.name, 1990, "o-owner")
    order.write({"is_paid": True, "transaction_id": transaction_id})
    form = {"token": "tok-owner", "id": str(order.id), "transaction_id": transaction_id,
            "out_trade_no": order.name}
    return {"order": order, "owner": owner, "coupon": coupon, "form": form}


def _refund_orders(client: Any) -> Any:
    client.env.invalidate_all()
    return client.env["sale.refund.order"].search([])


def _order_state(paid: dict[str, Any]) -> tuple:
    order = _reread(paid["order"])
    return (order.state, order.refunded_fen, order.line_ids.mapped("detail_state"),
            _reread(paid["coupon"]).state)


def _placed(paid: dict[str, Any], state: str, line_values: dict[str, Any]) -> None:
    paid["order"].write({"state": state})
    paid["order"].line_ids[0].write(line_values)


PLACED = "订单已下单，不能退款"


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"token": "tok-nobody"}, "用户未登录"),
        ({"token": ""}, "用户未登录"),
        ({"token": "tok-other"}, "订单不存在"),
        ({"id": "999"}, "订单不存在"),
        ({"id": "1 OR 1=1"}, "订单不存在"),
        ({"out_trade_no": "SO-SOMEONE-ELSE"}, "订单信息不符"),
        ({"transaction_id": "4200009999"}, "订单信息不符"),
        ({"amount": "1991"}, "退款金额有误"),
        ({"amount": "0"}, "退款金额有误"),
        ({"amount": "-1"}, "退款金额有误"),
        ({"amount": "19.9"}, "退款金额有误"),
        ({"amount": "all"}, "退款金额有误"),
        (lambda p: p["order"].write({"is_paid": False}), "订单未支付"),
        # Units placed at the auto-order service or served are never the customer's to refund.
        (lambda p: _placed(p, "paid", {"uuid": "u-placed"}), PLACED),
        (lambda p: _placed(p, "pick", {"uuid": "u-1", "detail_state": "success",
                                       "pick_code": "A1024"}), PLACED),
        (lambda p: _placed(p, "done", {"uuid": "u-1", "detail_state": "success",
                                       "pick_code": "A1024"}), PLACED),
        (lambda p: _placed(p, "fail", {"uuid": "u-1", "detail_state": "fail"}), PLACED),
        # Refunded already, in full by the host's own count.
        (lambda p: p["order"].write({"refunded_fen": 1990}), "订单已退款"),
        ({"amount": "991", "refunded": 1000}, "退款金额有误"),
    ],
)
def test_refund_refusals(client, sandbox, paid, change, message) -> None:
    form = dict(paid["form"])
    if callable(change):
        change(paid)
    else:
        change = dict(change)
        if "refunded" in change:
            paid["order"].write({"refunded_fen": change.pop("refunded")})
        form.update(change)
    before = _order_state(paid)
    reply = client.post_form("/api/wechat_jsapi_refund", **form)
    assert reply.status == 200
    assert reply.text == json.dumps({"code": 400, "message": message})
    assert not _refund_orders(client)
    assert sandbox.journal() == []
    assert _order_state(paid) == before


@pytest.mark.parametrize(
    ("amount", "refunded"), [("1990", 1990), ("500", 500), (None, 1990), ("１２", 12)]
)
def test_refund_of_own_unplaced_order(client, sandbox, paid, amount, refunded) -> None:
    form = dict(paid["form"])
    if amount is not None:
        form["amount"] = amount
    reply = client.post_form("/api/wechat_jsapi_refund", **form)
    assert reply.json["code"] == 200, reply.text
    refund = _refund_orders(client)
    assert (refund.sale_order_id.id, refund.tamo_user_id.id, refund.refund_fen) == (
        paid["order"].id, paid["owner"].id, refunded)
    [call] = sandbox.calls(REFUND_PATH)
    assert call["json"]["out_refund_no"] == refund.name
    assert call["json"]["amount"]["refund"] == refunded
    # Out of fulfilment for good, its coupon back with its owner, the refund counted.
    assert _order_state(paid) == ("cancel", refunded, ["cancel", "cancel"], "exchange")
    poll = client.post_form("/api/post_pay_result", token=paid["form"]["token"],
                            order_id=str(paid["order"].id))
    assert poll.json["data"]["state"] == "cancel"
    assert sandbox.journal("autoorder") == [] and sandbox.journal("middleware") == []


def test_refunds_of_one_order_never_exceed_what_was_paid(client, sandbox, paid) -> None:
    form = dict(paid["form"], amount="1500")
    assert client.post_form("/api/wechat_jsapi_refund", **form).json["code"] == 200
    # The rest may follow; a second full refund may not.
    refused = client.post_form("/api/wechat_jsapi_refund", **dict(form, amount="491"))
    assert refused.text == json.dumps({"code": 400, "message": "退款金额有误"})
    rest = client.post_form("/api/wechat_jsapi_refund", **paid["form"])
    assert rest.json["code"] == 200, rest.text
    again = client.post_form("/api/wechat_jsapi_refund", **paid["form"])
    assert again.text == json.dumps({"code": 400, "message": "订单已退款"})
    assert [r.refund_fen for r in _refund_orders(client)] == [1500, 490]
    assert [c["json"]["amount"]["refund"] for c in sandbox.calls(REFUND_PATH)] == [1500, 490]
    assert _reread(paid["order"]).refunded_fen == 1990


@pytest.mark.parametrize(
    ("answer", "counted"),
    [
        # WeChat Pay said no: the order goes on as it was.
        ({"code": 400, "message": "余额不足", "data": {"status": 403, "errcode": "NOTENOUGH"}},
         False),
        # Unreachable: the money may still go back, so it counts and the order stops.
        ({"code": 400, "message": "微信支付请求失败", "data": {"error": "timeout"}}, True),
    ],
)
def test_refund_that_wechat_pay_did_not_confirm(client, paid, monkeypatch, answer,
                                                counted) -> None:
    seen: list[Any] = []

    def wx_api_refund(**kwargs: Any) -> dict[str, Any]:
        found = http.request.env["sale.refund.order"].sudo().search(
            [("name", "=", kwargs["out_refund_no"])])
        seen.append((kwargs, found.sale_order_id.id))
        return answer

    monkeypatch.setattr(coupon_module, "wx_api_refund", wx_api_refund)
    form = dict(paid["form"], amount="1000")
    reply = client.post_form("/api/wechat_jsapi_refund", **form)
    # The helper's answer goes back unchanged; the refund order, made before the
    # refund was asked for, stays though it failed.
    assert reply.text == json.dumps(answer)
    [(kwargs, order_id)] = seen
    assert order_id == paid["order"].id
    assert kwargs == {"out_refund_no": _refund_orders(client).name, "amount": 1000,
                      "transaction_id": form["transaction_id"],
                      "out_trade_no": form["out_trade_no"]}
    if counted:
        assert _order_state(paid) == ("cancel", 1000, ["cancel", "cancel"], "exchange")
    else:
        assert _order_state(paid) == ("paid", 0, ["wait", "wait"], "done")


def test_simultaneous_refunds_pay_back_once(live_host, sandbox) -> None:
    live_host.env["api.config"].create({"name": "wxapi", "app_id": "wx-app-1",
                                        "secret": "wx-secret-1"})
    owner = live_host.make_user(token="tok-owner", openid="o-owner")
    product = live_host.make_product(unit_price=19.9)
    order = live_host.make_order(owner, state="paid",
                                 lines=[{"product_id": product.id, "unit_price": 19.9}])
    transaction_id = sandbox.add_payment(order.name, 1990, "o-owner")
    order.write({"is_paid": True, "transaction_id": transaction_id})
    form = {"token": "tok-owner", "id": str(order.id), "transaction_id": transaction_id,
            "out_trade_no": order.name}
    start = threading.Barrier(4)
    replies: list[Any] = []

    def refund() -> None:
        start.wait()
        replies.append(live_host.post_form("/api/wechat_jsapi_refund", **form))

    threads = [threading.Thread(target=refund) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)

    assert sorted(r.json["code"] for r in replies) == [200, 400, 400, 400]
    assert {r.json["message"] for r in replies if r.json["code"] == 400} == {"订单已退款"}
    assert len(sandbox.calls(REFUND_PATH)) == 1
    assert len(_refund_orders(live_host)) == 1
    assert _reread(order).refunded_fen == 1990


# -- result query ---------------------------------------------------------------------------
@pytest.mark.parametrize(
    "answer",
    [
        None,  # the sandbox's own: one placed dish with a pick-up code
        {"d": {"code": 1, "data": "订单不存在"}},
        {"d": {"code": 0, "data": ""}},
        {"d": {"code": 0, "data": json.dumps([{"code": 1, "result": "not json"}])}},
    ],
)
def test_result_query_returns_nothing(client, sandbox, answer) -> None:
    if answer is not None:
        sandbox.switch(replies={DONE_PATH: {"json": answer}})
    reply = client.post_operator("/api/tamo_test")
    assert (reply.status, reply.text) == (200, "")
    [call] = sandbox.calls(DONE_PATH)
    assert call["json"] == {"uuid": "5e0d2a7c91b34f6a8c2e47d19b03f6a5"}


def test_result_query_with_unreadable_dish_is_an_error_answer(client, sandbox) -> None:
    broken = {"d": {"code": 0, "data": json.dumps([{"code": 0, "result": "A1024"}])}}
    sandbox.switch(replies={DONE_PATH: {"json": broken}})
    assert client.post_operator("/api/tamo_test").status == 500
