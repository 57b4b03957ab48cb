"""The whole WeChat Pay path on a live host: the sandbox's notification calls the host back.

An order is paid once and placed once, whichever of the notification and the
front end's report comes first, and however often either arrives.
"""

from __future__ import annotations

import threading
from typing import Any

import pytest

from tests.routes.test_wx_api_controller import (
    ENTRY_PATH,
    NOTIFY_OK,
    WRONG_KEY,
    notify,
    payment,
    seal,
)

DETAIL_PATH = "/autoorder/Core.asmx/TAMO_Auto_UpdateOrderDetail"
NOT_PAID = {"code": 400, "message": "订单未支付"}


@pytest.fixture
def shop(live_host: Any) -> Any:
    live_host.env["api.config"].create(
        {"name": "wxapi", "app_id": "wx-app-1", "secret": "wx-secret-1"}
    )
    return live_host


def _order(host: Any, lines: int = 1) -> Any:
    user = host.make_user(token="tok-flow", openid="openid-flow")
    product = host.make_product(unit_price=12.5)
    return host.make_order(user, lines=[{"product_id": product.id, "unit_price": 12.5}] * lines)


PLACED = {"code": 200, "state": "paid", "message": "success"}


def _start_payment(host: Any, order: Any) -> str:
    reply = host.post_json("/api/wechat_jsapi_payment",
                           {"token": "tok-flow", "order_id": order.id})
    assert reply.json["code"] == 200, reply.text
    return reply.json["data"]["prepay_id"]


def _report(host: Any, order: Any) -> Any:
    return host.post_form("/api/post_change_sale_order_state", order_id=order.id).json


def _paid(order: Any, **values: Any) -> dict[str, Any]:
    """A payment resource for `order`, of its amount."""
    return payment(order, amount={"total": round(order.amount * 100)}, **values)


def _reread(record: Any) -> Any:
    record.env.invalidate_all()
    return record.browse(record.id)


@pytest.mark.parametrize("report_first", [False, True])
def test_paid_through_the_sandbox_and_placed_once(shop, sandbox, report_first) -> None:
    order = _order(shop)
    prepay_id = _start_payment(shop, order)
    if report_first:
        assert _report(shop, order) == NOT_PAID
        assert _reread(order).state == "draft"

    outcome = sandbox.pay(prepay_id)
    assert outcome["delivered"] and outcome["reply"] == {"code": "SUCCESS", "message": "成功"}
    order = _reread(order)
    # Recorded and answered; placed after the answer, here by the front end's report.
    assert (order.is_paid, order.state) == (True, "draft")
    assert order.transaction_id == outcome["transaction_id"]
    assert sandbox.calls(ENTRY_PATH) == []
    assert _report(shop, order) == PLACED
    assert _reread(order).line_ids.uuid
    assert _report(shop, order) == {}
    assert len(sandbox.calls(ENTRY_PATH)) == 1


def test_notification_sealed_with_another_key_changes_nothing(shop, sandbox) -> None:
    order = _order(shop)
    _start_payment(shop, order)
    reply = notify(shop, sandbox, seal(_paid(order), key=WRONG_KEY))
    # Refused, not acknowledged: WeChat Pay sends it again once the key is right.
    assert reply.status == 400 and reply.json["code"] == "FAIL"
    order = _reread(order)
    assert (order.is_paid, order.transaction_id, order.state) == (False, False, "draft")
    assert sandbox.calls(ENTRY_PATH) == []


def test_concurrent_duplicates_and_reports_place_once(shop, sandbox, db) -> None:
    order = _order(shop, lines=2)
    body, headers = sandbox.signed(seal(_paid(order, transaction_id="4200000777")))
    start = threading.Barrier(20)
    answers: list[tuple[str, Any]] = []

    def notified() -> None:
        start.wait()
        answers.append(("notify", shop.post("/api/wechat_pay_notify", data=body,
                                            headers=headers)))

    def report() -> None:
        start.wait()
        answers.append(("report", shop.post_form("/api/post_change_sale_order_state",
                                                  order_id=order.id)))

    threads = [threading.Thread(target=notified if i % 2 else report) for i in range(20)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)

    assert len(answers) == 20
    # SQLite has one writer: a request that finds the order held may, after the
    # framework's five tries, get its error answer, which WeChat Pay and the page
    # simply send again.  PostgreSQL waits for the row and answers every one.
    gave_up = [reply for _, reply in answers if reply.status == 500]
    if db.dialect.name != "sqlite":
        assert gave_up == []
    answered = [(kind, reply) for kind, reply in answers if reply.status != 500]
    assert all(reply.text == NOTIFY_OK for kind, reply in answered if kind == "notify")
    reports = [reply.json for kind, reply in answered if kind == "report"]
    assert all(json in ({}, NOT_PAID, PLACED) for json in reports)
    assert reports.count(PLACED) <= 1
    assert any(kind == "notify" for kind, _ in answered)
    if PLACED not in reports:
        # Every report came before the payment was recorded: the next one places it.
        assert _report(shop, order) == PLACED
    order = _reread(order)
    assert (order.is_paid, order.transaction_id, order.state) == (True, "4200000777", "paid")
    # Two lines, each placed exactly once.
    assert len(sandbox.calls(ENTRY_PATH)) == 2
    assert len(sandbox.calls(DETAIL_PATH)) == 2
    assert len(set(order.line_ids.mapped("uuid"))) == 2


def test_paid_order_refunded_and_closed_by_the_refund_notification(shop, sandbox) -> None:
    order = _order(shop)
    # The middleware is down when the payment lands: the order is paid but never placed.
    sandbox.switch(middleware_fault="http500")
    outcome = sandbox.pay(_start_payment(shop, order))
    sandbox.switch(middleware_fault=None)
    placing_calls = len(sandbox.calls(ENTRY_PATH))
    reply = shop.post_form("/api/wechat_jsapi_refund", token="tok-flow", id=order.id,
                           transaction_id=outcome["transaction_id"], out_trade_no=order.name,
                           amount=1250)
    # WeChat Pay took it (PROCESSING): on its way, not done yet.
    assert (reply.json["code"], reply.json["message"]) == (200, "退款处理中"), reply.text
    assert reply.json["data"]["status"] == "PROCESSING"
    shop.env.invalidate_all()
    refund = shop.env["sale.refund.order"].search([])
    assert refund.state == "processing"
    notified = sandbox.refund_notify(refund.name)
    assert notified["delivered"] and notified["reply"] == {"code": "SUCCESS"}
    assert _reread(refund).state == "done"
    # Refunded by its owner, the order is never placed nor refunded again by a poll.
    shop.post_form("/api/post_pay_result", token="tok-flow", order_id=order.id)
    order = _reread(order)
    assert (order.state, order.refunded_fen, order.line_ids.detail_state) == (
        "cancel", 1250, "cancel")
    assert len(sandbox.calls(ENTRY_PATH)) == placing_calls
    assert len(sandbox.calls("/v3/refund/domestic/refunds")) == 1
