"""Placing lines with the auto-order side, and settling failed lines once."""

from __future__ import annotations

import pytest

from host.addon import settings
from host.addon.helpers import create_tamo_order, get_error_message, order_fail_push
from host.addon.helpers.auto_order import PlacingError
from host.addon.reconcile import reconcile
from host.addon.services import autoorder
from host.framework import http


def _records(model, ids):
    return http.request.env[model].browse(ids)


@pytest.fixture
def paid_order(client, sandbox):
    """A paid order of two lines at 19.9 and 9.9, known to the sandbox's WeChat Pay."""
    user = client.make_user()
    product = client.make_product()
    order = client.make_order(
        user, [{"product_id": product.id, "unit_price": 19.9},
               {"product_id": product.id, "unit_price": 9.9}], state="paid", is_paid=True
    )
    order.transaction_id = sandbox.add_payment(order.name, 2980)
    return order


def _reread(record):
    record.env.invalidate_all()
    return record.browse(record.id)


def _fail_push(in_request, order, line_index=0, then_raise=False):
    def action():
        line = _records("sale.order", order.id).line_ids[line_index]
        value = order_fail_push(rec=line, sale_order_id=line.sale_order_id)
        if then_raise:
            raise RuntimeError("the request fails after the refund")
        return value

    return in_request(action)


def test_fail_push_twice_refunds_once(in_request, client, sandbox, paid_order):
    first = _fail_push(in_request, paid_order)
    second = _fail_push(in_request, paid_order)

    assert first.value["code"] == 200
    assert second.value == {"code": 200, "message": "already settled"}
    (call,) = sandbox.calls("/v3/refund/domestic/refunds")
    assert call["json"]["amount"] == {"refund": 1990, "total": 2980, "currency": "CNY"}
    line = paid_order.line_ids[0]
    assert line.detail_state == "fail"
    assert paid_order.line_ids[1].detail_state == "wait"
    refunds = client.env["sale.refund.order"].search([])
    assert refunds.mapped("name") == [call["json"]["out_refund_no"]]
    assert (refunds.state, refunds.refund_fen, refunds.sale_order_line_id) == (
        "processing", 1990, line)
    # Counted on the order, once: a customer's refund can only ask for the rest.
    assert _reread(paid_order).refunded_fen == 1990
    assert get_error_message(line) == "下单失败，已申请退款"


def test_fail_push_after_a_rolled_back_request_does_not_pay_twice(
    in_request, client, sandbox, paid_order
):
    # The first request refunds, then fails: its records are gone, the refund is not.
    assert _fail_push(in_request, paid_order, then_raise=True).status == 500
    assert paid_order.line_ids[0].detail_state == "wait"
    _fail_push(in_request, paid_order)

    calls = sandbox.calls("/v3/refund/domestic/refunds")
    assert len(calls) == 2
    # Same refund number both times: WeChat Pay refunds it once.
    assert calls[0]["json"]["out_refund_no"] == calls[1]["json"]["out_refund_no"]
    assert len(sandbox.app.state.refunds) == 1


def test_fail_push_gives_a_coupon_back(in_request, client, sandbox):
    user = client.make_user()
    product = client.make_product()
    coupon = client.make_coupon(product, state="done", user=user)
    order = client.make_order(
        user, [{"product_id": product.id, "unit_price": 0, "coupon_ids": [(6, 0, [coupon.id])]}]
    )
    for _ in range(2):
        _fail_push(in_request, order)
    assert coupon.state == "exchange"
    assert coupon.tamo_user_id == user
    assert sandbox.calls("/v3/refund") == []
    assert get_error_message(order.line_ids) == "下单失败，兑换券已退回"


@pytest.mark.parametrize(
    ("state", "message"), [("wait", ""), ("success", ""), ("cancel", ""), ("fail", "下单失败")]
)
def test_error_message_only_for_failed_lines(client, state, message):
    order = client.make_order(lines=[{"unit_price": 0, "detail_state": state}])
    assert get_error_message(order.line_ids) == message


def test_order_is_placed_line_by_line(in_request, client, sandbox):
    user = client.make_user()
    product = client.make_product(name="鳕鱼堡", link_id="M106", unit_price=18.5)
    order = client.make_order(user, [{"product_id": product.id, "unit_price": 18.5},
                                     {"product_id": product.id, "unit_price": 18.5}])
    order.line_ids[1].uuid = "already-placed"

    run = in_request(lambda: create_tamo_order(_records("sale.order", order.id)))

    assert run.status == 200
    (entry,) = sandbox.calls("/tamoautoorder.aspx")
    assert entry["status"] == 200
    body = entry["json"]
    assert (body["sku"], body["skuid"], body["num"], body["price"]) == ("鳕鱼堡", "M106", 1, 18.5)
    assert autoorder.headers_match(entry["headers"], body, autoorder.SECRET_KEY)
    (details,) = sandbox.calls(autoorder.UPDATE_ORDER_DETAIL)
    assert details["status"] == 200
    first, second = order.line_ids
    assert first.uuid and first.uuid == details["json"]["uuid"]
    assert second.uuid == "already-placed"


@pytest.mark.parametrize("fault", ["middleware_fault", "autoorder_fault"])
def test_failed_placing_raises_and_leaves_the_line_without_uuid(
    in_request, client, sandbox, fault
):
    product = client.make_product()
    order = client.make_order(lines=[{"product_id": product.id, "unit_price": 1}])
    sandbox.switch(**{fault: "http500"})
    raised = {}

    def action():
        try:
            create_tamo_order(sale_order_id=_records("sale.order", order.id))
        except PlacingError as exc:
            raised["error"] = str(exc)
        return raised

    run = in_request(action)
    assert "error" in run.value
    assert order.line_ids.uuid is False


def test_refund_that_cannot_reach_wechat_pay_is_asked_again(
    in_request, client, sandbox, paid_order, db, clock
):
    sandbox.switch(wechatpay_fault="http500", wechatpay_fault_times=1)
    first = _fail_push(in_request, paid_order)
    assert first.value["code"] == 400
    line = paid_order.line_ids[0]
    assert line.detail_state == "fail"
    refund = client.env["sale.refund.order"].search([])
    # Recorded before WeChat Pay was asked: nothing is lost, reconciliation asks again.
    assert (refund.state, refund.tries, refund.remark) == ("draft", 1, "微信支付返回状态码 500")

    clock.advance(settings.current.reconcile_after + 1)
    assert reconcile(db).refunds_retried == 1
    client.env.invalidate_all()
    assert refund.state == "processing"
    assert len(sandbox.app.state.refunds) == 1
    assert _reread(paid_order).refunded_fen == 1990


def test_refused_refund_stays_visible(in_request, client, sandbox):
    # An order WeChat Pay never saw paid: the refusal shows, the line fails.
    product = client.make_product()
    order = client.make_order(lines=[{"product_id": product.id, "unit_price": 5}], state="paid")
    run = _fail_push(in_request, order)
    assert run.value["code"] == 400
    assert order.line_ids.detail_state == "fail"
    refund = client.env["sale.refund.order"].search([])
    assert refund.state == "refused" and refund.remark == "订单不存在 RESOURCE_NOT_EXISTS"
    assert get_error_message(order.line_ids) == "下单失败，退款暂未成功，正在重试"
    assert client.logs(title="退款未成功")
