"""Refunds by the operator: whole orders and lines, any state, never beyond what was paid,
WeChat Pay asked with no lock held and a refused refund asked again."""

from __future__ import annotations

import threading
from typing import Any

import pytest

from host.addon.helpers.refunds import fail_line
from host.addon.operations import OperationRefused
from host.addon.operations.orders import order_detail
from host.addon.operations.refunds import list_refunds, refund_order, retry_refund
from host.framework.environment import Environment
from tests.operations.conftest import REFUND_PATH, operator_env

NOT_ENOUGH = {"status": 403, "json": {"code": "NOT_ENOUGH", "message": "余额不足"}, "times": 1}
UNREACHABLE_ONCE = {"status": 500, "body": "Internal Server Error", "times": 1}


def _refund(shop: Any, order: Any, lines: list[int] | None = None, reason: str = "顾客投诉"):
    with operator_env(shop.db) as env:
        return refund_order(env, order.id, reason, lines)


def test_a_line_then_the_rest(shop: Any) -> None:
    order = shop.paid_order()
    burger, drink = order.line_ids

    partial = _refund(shop, order, [burger.id])
    assert [(r.state, r.fen, r.line_id, r.reason) for r in partial.refunds] == [
        ("processing", 1250, burger.id, "顾客投诉")]
    order = shop.reread(order)
    assert order.refunded_fen == 1250
    # Refunded before it was placed: it is never placed; the other line still is.
    assert (order.state, burger.detail_state, drink.detail_state) == ("paid", "cancel", "wait")

    rest = _refund(shop, order, reason="门店停业")
    assert [(r.state, r.fen, r.line_id) for r in rest.refunds] == [("processing", 600, None)]
    order = shop.reread(order)
    assert (order.refunded_fen, order.state) == (1850, "cancel")
    sent = shop.refund_requests()
    assert [(s["amount"]["refund"], s["amount"]["total"], s["reason"]) for s in sent] == [
        (1250, 1850, "顾客投诉"), (600, 1850, "门店停业")]
    assert order_detail(shop.env, order.id).refundable_fen == 0


def test_a_served_order_is_refunded_whole_and_the_notification_closes_it(
        shop: Any, live_host: Any) -> None:
    order = shop.paid_order(state="done")
    for line in order.line_ids:
        line.write({"detail_state": "success", "uuid": f"u{line.id}", "pick_code": "A1"})
    outcome = _refund(shop, order)
    (refund,) = outcome.refunds
    assert (refund.state, refund.fen, outcome.fen) == ("processing", 1850, 1850)
    # What was served stays served; the money is back once WeChat Pay says so.
    assert shop.reread(order).state == "done"
    assert shop.sandbox.refund_notify(refund.name)["delivered"]
    detail = order_detail(shop.env, order.id)
    assert [(r.state, r.reason) for r in detail.refunds] == [("done", "顾客投诉")]


@pytest.mark.parametrize(
    ("setup", "lines", "reason", "message"),
    [
        (None, None, "  ", "请填写退款原因"),
        (None, None, "很" * 81, "退款原因过长（最多80字）"),
        ("unpaid", None, "原因", "订单未支付"),
        ("refunded", None, "原因", "订单已退款"),
        ("line", "first", "原因", "该商品已退款"),
        (None, "other", "原因", "订单明细不存在"),
        (None, "coupon", "原因", "兑换券支付的商品不能退款"),
        ("partly", "both", "原因", "退款金额有误"),
        (None, "none", "原因", "请选择退款商品"),
    ],
    ids=["no-reason", "long-reason", "unpaid", "whole-twice", "line-twice", "other-order",
         "coupon-line", "beyond-paid", "no-line-chosen"],
)
def test_refusals_change_nothing(shop: Any, setup: str | None, lines: str | None, reason: str,
                                 message: str) -> None:
    order = shop.paid_order(coupon=True)
    other = shop.paid_order()
    burger, drink, coupon_line = order.line_ids
    if setup == "unpaid":
        order.write({"is_paid": False})
    elif setup in ("line", "refunded"):
        _refund(shop, order, [burger.id])
        if setup == "refunded":
            _refund(shop, order)
    elif setup == "partly":
        order.write({"refunded_fen": 700})  # a customer's partial refund: 1150 fen left
    chosen = {None: None, "first": [burger.id], "other": [other.line_ids[0].id],
              "coupon": [coupon_line.id], "both": [burger.id, drink.id], "none": []}[lines]
    before = (len(shop.refund_requests()), shop.reread(order).refunded_fen,
              len(shop.refunds(order)), shop.reread(order).line_ids.mapped("detail_state"))
    with pytest.raises(OperationRefused) as refused:
        _refund(shop, order, chosen, reason)
    assert refused.value.message == message
    after = (len(shop.refund_requests()), shop.reread(order).refunded_fen,
             len(shop.refunds(order)), shop.reread(order).line_ids.mapped("detail_state"))
    assert after == before


def test_a_refused_refund_is_shown_and_retried_under_its_number(shop: Any) -> None:
    order = shop.paid_order()
    shop.sandbox.switch(replies={REFUND_PATH: NOT_ENOUGH})
    (refused,) = _refund(shop, order).refunds
    assert refused.state == "refused" and "余额不足" in refused.remark and refused.retryable
    # Counted all the same: nothing more may go back meanwhile.
    with pytest.raises(OperationRefused, match="订单已退款"):
        _refund(shop, order)

    with operator_env(shop.db) as env:
        (retried,) = retry_refund(env, refused.id).refunds
    assert (retried.name, retried.state, retried.tries) == (refused.name, "processing", 2)
    with operator_env(shop.db) as env, pytest.raises(OperationRefused, match="退款处理中"):
        retry_refund(env, refused.id)
    assert [s["out_refund_no"] for s in shop.refund_requests()] == [refused.name] * 2
    assert shop.reread(order).refunded_fen == 1850


def test_refunds_are_listed_by_state_and_order(shop: Any) -> None:
    first, second = shop.paid_order(), shop.paid_order(prices=(6.0,))
    shop.sandbox.switch(replies={REFUND_PATH: NOT_ENOUGH})
    _refund(shop, first, [first.line_ids[0].id])
    _refund(shop, second)
    listed = list_refunds(shop.env)
    assert [(row.order_name, row.refund.state, row.refund.fen) for row in listed.rows] == [
        (second.name, "processing", 600), (first.name, "refused", 1250)]
    assert (listed.total, listed.sums) == (2, {"fen": 1850})
    refused = list_refunds(shop.env, state="refused")
    assert [row.order_id for row in refused.rows] == [first.id]
    assert [row.order_id for row in list_refunds(shop.env, order=second.name[-4:]).rows] == [
        second.id]
    with pytest.raises(OperationRefused, match="退款状态有误"):
        list_refunds(shop.env, state="lost")


def test_an_unanswered_refund_stays_to_be_asked_again(shop: Any) -> None:
    order = shop.paid_order()
    shop.sandbox.switch(replies={REFUND_PATH: UNREACHABLE_ONCE})
    (refund,) = _refund(shop, order, [order.line_ids[0].id]).refunds
    assert (refund.state, refund.fen) == ("draft", 1250) and refund.retryable
    with operator_env(shop.db) as env:
        assert retry_refund(env, refund.id).refunds[0].state == "processing"


def test_a_customers_refused_refund_is_counted_when_retried(shop: Any) -> None:
    order = shop.paid_order()
    refund = shop.env["sale.refund.order"].create({
        "sale_order_id": order.id, "refund_fen": 1850, "state": "refused", "auto_retry": False})
    order.write({"refunded_fen": 600})  # meanwhile another refund took 600 of the 1850
    with operator_env(shop.db) as env, pytest.raises(OperationRefused, match="退款金额有误"):
        retry_refund(env, refund.id)
    order.write({"refunded_fen": 0})
    with operator_env(shop.db) as env:
        assert retry_refund(env, refund.id).refunds[0].state == "processing"
    assert shop.reread(order).refunded_fen == 1850


def test_a_failing_line_after_a_whole_refund_pays_nothing_more(shop: Any) -> None:
    order = shop.paid_order()
    placed = order.line_ids[0]
    placed.write({"uuid": "u-placed"})  # at the auto-order service: not cancelled
    _refund(shop, order)
    order = shop.reread(order)
    assert order.refunded_fen == 1850 and order.line_ids.mapped("detail_state") == [
        "wait", "cancel"]
    assert fail_line(shop.reread(placed)) is None
    assert shop.reread(order).refunded_fen == 1850


def test_simultaneous_refunds_never_exceed_the_payment(shop: Any) -> None:
    if shop.db.dialect.name != "postgresql":
        pytest.skip("real concurrency: PostgreSQL")
    order = shop.paid_order()
    burger = order.line_ids[0]
    shop.sandbox.switch(wechatpay_delay=0.1)
    start = threading.Barrier(6)
    results: list[Any] = []

    def operator(lines: list[int] | None) -> None:
        start.wait()
        try:
            results.append(_refund(shop, order, lines).fen)
        except OperationRefused as exc:
            results.append(exc.message)

    threads = [threading.Thread(target=operator, args=(lines,))
               for lines in [None, None, None, [burger.id], [burger.id], [burger.id]]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    refunds = shop.refunds(order)
    # One after the other, whatever the order: the whole payment back, once.
    assert shop.reread(order).refunded_fen == sum(refunds.mapped("refund_fen")) == 1850
    assert results.count(1850) + results.count(600) == 1
    assert sum(r for r in results if isinstance(r, int)) == sum(refunds.mapped("refund_fen"))
    assert sum(r["amount"]["refund"] for r in shop.refund_requests()) <= 1850
    assert len(shop.sandbox.app.state.refunds) == len(refunds)


def test_no_lock_is_held_while_wechat_pay_answers(shop: Any) -> None:
    if shop.db.dialect.name != "postgresql":
        pytest.skip("row locks: PostgreSQL")
    order = shop.paid_order()
    shop.sandbox.switch(wechatpay_delay=1.5)
    refunding = threading.Thread(target=_refund, args=(shop, order))
    refunding.start()
    try:
        assert shop.sandbox.wait_for(lambda: shop.sandbox.calls(REFUND_PATH))
        # WeChat Pay is still answering: a poll or a payment notice takes the order at once.
        with shop.db.cursor() as cr:
            cr.execute("SET LOCAL lock_timeout = '200ms'")
            locked = Environment(cr)["sale.order"].browse(order.id).lock_for_update()
            assert locked.refunded_fen == 1850
    finally:
        refunding.join(timeout=30)
    assert shop.refunds(order).state == "processing"
