"""Reconciliation with WeChat Pay: payments and refunds whose notification never came.

Orders are paid and followed up through the routes against the sandbox; the
sandbox drops notifications or refuses refunds on request, and its journal
shows what the host asked.
"""

from __future__ import annotations

import threading
from typing import Any

import pytest

from host.addon.reconcile import reconcile

PAY_QUERY = "/wechatpay/v3/pay/transactions/out-trade-no/"
REFUND_PATH = "/wechatpay/v3/refund/domestic/refunds"
NOT_ENOUGH = {"status": 403, "json": {"code": "NOT_ENOUGH", "message": "余额不足"}, "times": 1}
A_WHILE = 181  # seconds: past the reconciliation's patience with WeChat Pay


class Shop:
    def __init__(self, client: Any, sandbox: Any, clock: Any, db: Any) -> None:
        self.client, self.sandbox, self.clock, self.db = client, sandbox, clock, db
        self.env = client.env
        self.env["api.config"].create({"name": "wxapi", "app_id": "wx-app-1",
                                       "secret": "wx-secret-1"})
        self.user = client.make_user(token="tok-1", openid="openid-1")
        self.product = client.make_product(unit_price=12.5)

    def paid_order(self, lines: int = 1) -> Any:
        """An order paid through the sandbox, its notification lost."""
        order = self.client.make_order(
            self.user, lines=[{"product_id": self.product.id, "unit_price": 12.5}] * lines)
        started = self.client.post_json("/api/wechat_jsapi_payment",
                                        {"token": "tok-1", "order_id": order.id}).json
        self.sandbox.switch(drop_notifications=True)
        assert self.sandbox.pay(started["data"]["prepay_id"])["dropped"]
        self.sandbox.switch(drop_notifications=False)
        return self.reread(order)

    def failed_line(self) -> Any:
        """A paid, placed order whose one dish failed: its refund is asked by the poll."""
        order = self.paid_order()
        self.clock.advance(A_WHILE)
        reconcile(self.db)
        self.sandbox.switch(autoorder_result="fail")
        self.client.post_form("/api/post_pay_result", token="tok-1", order_id=order.id)
        return self.reread(order)

    def refund(self, order: Any) -> Any:
        self.env.invalidate_all()
        return self.env["sale.refund.order"].search([("sale_order_id", "=", order.id)])

    def reread(self, record: Any) -> Any:
        self.env.invalidate_all()
        return record.browse(record.id)

    def refund_requests(self) -> list[str]:
        return [call["json"]["out_refund_no"] for call in self.sandbox.calls(REFUND_PATH)
                if call["method"] == "POST"]


@pytest.fixture
def shop(live_host: Any, sandbox: Any, clock: Any, db: Any) -> Shop:
    # A live host: the sandbox's notifications must reach it.
    return Shop(live_host, sandbox, clock, db)


def test_a_payment_whose_notification_was_lost_is_applied(shop: Shop) -> None:
    order = shop.paid_order()
    assert (order.is_paid, order.state) == (False, "draft")
    # Too early: the notification may still come.
    assert reconcile(shop.db).payments_asked == 0

    shop.clock.advance(A_WHILE)
    report = reconcile(shop.db)
    order = shop.reread(order)
    assert (report.payments_asked, report.payments_applied) == (1, 1)
    assert (order.is_paid, order.state) == (True, "paid")
    assert order.transaction_id.startswith("42000") and order.line_ids.uuid
    # The page's report now finds the order placed; the next pass leaves it alone.
    reply = shop.client.post_form("/api/post_change_sale_order_state", order_id=order.id)
    assert reply.json == {}
    reconcile(shop.db)
    assert len(shop.sandbox.calls(PAY_QUERY)) == 1


def test_an_unpaid_order_stays_unpaid(shop: Shop) -> None:
    order = shop.client.make_order(
        shop.user, lines=[{"product_id": shop.product.id, "unit_price": 12.5}])
    shop.client.post_json("/api/wechat_jsapi_payment", {"token": "tok-1", "order_id": order.id})
    shop.clock.advance(A_WHILE)
    report = reconcile(shop.db)
    order = shop.reread(order)
    assert (report.payments_asked, report.payments_applied) == (1, 0)
    assert (order.is_paid, order.state, order.lease_until) == (False, "draft", False)
    # Asked again only once it has rested as long.
    assert reconcile(shop.db).payments_asked == 0
    shop.clock.advance(A_WHILE)
    assert reconcile(shop.db).payments_asked == 1


def test_a_refund_stuck_in_processing_is_settled(shop: Shop) -> None:
    order = shop.failed_line()
    refund = shop.refund(order)
    assert (refund.state, refund.refund_fen) == ("processing", 1250)
    (line,) = order.line_ids
    remark = shop.client.post_form("/api/post_pay_result", token="tok-1", order_id=order.id).json
    assert remark["data"]["data"][0]["show_remark"] == "下单失败，已申请退款"

    # WeChat Pay still processing: asked, unchanged.
    shop.clock.advance(A_WHILE)
    assert reconcile(shop.db).refunds_asked == 1
    assert shop.reread(refund).state == "processing"
    # The money went back, and the notification saying so was lost.
    shop.sandbox.switch(drop_notifications=True)
    shop.sandbox.refund_notify(refund.name)
    shop.clock.advance(A_WHILE)
    assert reconcile(shop.db).refunds_settled == 1
    assert shop.reread(refund).state == "done"
    reply = shop.client.post_form("/api/post_pay_result", token="tok-1", order_id=order.id).json
    assert reply["data"]["data"][0]["show_remark"] == "下单失败，已退款"
    assert shop.refund_requests() == [refund.name]


def test_a_refused_refund_is_shown_and_asked_again_under_its_number(shop: Shop) -> None:
    shop.sandbox.switch(replies={REFUND_PATH: NOT_ENOUGH})
    order = shop.failed_line()
    refund = shop.refund(order)
    assert refund.state == "refused" and "余额不足" in refund.remark
    assert (order.state, order.line_ids.detail_state) == ("fail", "fail")
    reply = shop.client.post_form("/api/post_pay_result", token="tok-1", order_id=order.id).json
    assert reply["data"]["data"][0]["show_remark"] == "下单失败，退款暂未成功，正在重试"

    shop.clock.advance(A_WHILE)
    assert reconcile(shop.db).refunds_retried == 1
    refund = shop.reread(refund)
    assert (refund.state, refund.tries) == ("processing", 2)
    assert shop.refund_requests() == [refund.name, refund.name]
    assert len(shop.sandbox.app.state.refunds) == 1


@pytest.mark.parametrize("status", ["ABNORMAL", "CLOSED"])
def test_an_abnormal_refund_is_not_done(shop: Shop, status: str) -> None:
    order = shop.failed_line()
    refund = shop.refund(order)
    shop.sandbox.refund_notify(refund.name, status)
    refund = shop.reread(refund)
    assert refund.state == "abnormal" and status in refund.remark
    # Asked again with the same number until WeChat Pay takes it or an operator decides.
    shop.clock.advance(A_WHILE)
    assert reconcile(shop.db).refunds_retried == 1
    assert shop.refund_requests() == [refund.name, refund.name]
    refund.write({"state": "cancel"})
    shop.clock.advance(A_WHILE)
    reconcile(shop.db)
    assert len(shop.refund_requests()) == 2


def test_a_late_payment_refund_that_failed_once_is_asked_again(shop: Shop) -> None:
    order = shop.client.make_order(
        shop.user, lines=[{"product_id": shop.product.id, "unit_price": 12.5}])
    started = shop.client.post_json("/api/wechat_jsapi_payment",
                                    {"token": "tok-1", "order_id": order.id}).json
    order.write({"state": "cancel"})  # expired by the order list meanwhile
    shop.sandbox.switch(drop_notifications=True)
    shop.sandbox.pay(started["data"]["prepay_id"])
    shop.sandbox.switch(drop_notifications=False, replies={
        REFUND_PATH: {"status": 500, "body": "Internal Server Error", "times": 1}})
    shop.clock.advance(A_WHILE)
    reconcile(shop.db)
    refund = shop.refund(order)
    order = shop.reread(order)
    assert (order.is_paid, order.state) == (True, "cancel")
    assert (refund.state, refund.refund_fen) == ("draft", 1250)
    assert refund.remark

    shop.clock.advance(A_WHILE)
    reconcile(shop.db)
    assert shop.reread(refund).state == "processing"
    assert shop.refund_requests() == [refund.name, refund.name]


def test_two_passes_at_once_do_each_thing_once(shop: Shop) -> None:
    stuck = shop.failed_line()
    shop.sandbox.switch(replies={REFUND_PATH: NOT_ENOUGH})
    refused = shop.failed_line()
    unpaid = shop.paid_order()
    never_paid = shop.client.make_order(
        shop.user, lines=[{"product_id": shop.product.id, "unit_price": 12.5}])
    shop.client.post_json("/api/wechat_jsapi_payment", {"token": "tok-1",
                                                        "order_id": never_paid.id})
    shop.clock.advance(A_WHILE)
    before_queries = len(shop.sandbox.calls(PAY_QUERY))
    before_requests = len(shop.refund_requests())
    # Slow answers, so that the two passes overlap.
    shop.sandbox.switch(wechatpay_delay=0.2)
    start = threading.Barrier(2)
    reports: list = []

    def run() -> None:
        start.wait()
        reports.append(reconcile(shop.db))

    threads = [threading.Thread(target=run) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)

    assert len(reports) == 2 and not any(r.errors for r in reports)
    assert sum(r.payments_applied for r in reports) == 1
    assert len(shop.sandbox.calls(PAY_QUERY)) - before_queries == 2  # each order once
    assert sum(r.refunds_asked for r in reports) == 1
    assert len(shop.refund_requests()) - before_requests == 1
    assert shop.reread(unpaid).is_paid
    assert shop.refund(stuck).state == "processing"
    assert shop.refund(refused).state == "processing"


def test_the_periodic_pass_of_run_applies_a_lost_payment(shop: Shop) -> None:
    from host.addon.reconcile import Reconciler

    order = shop.paid_order()
    shop.clock.advance(A_WHILE)
    reconciler = Reconciler(shop.db, interval=0.05).start()
    try:
        assert shop.sandbox.wait_for(lambda: shop.reread(order).is_paid, timeout=10)
    finally:
        reconciler.stop()
    assert shop.reread(order).state == "paid"
    assert len(shop.sandbox.calls(PAY_QUERY)) == 1


def test_a_refund_the_page_asked_for_is_asked_about_never_asked_again(shop: Shop) -> None:
    shop.sandbox.switch(middleware_fault="http500")  # paid, never placed
    order = shop.paid_order()
    shop.clock.advance(A_WHILE)
    reconcile(shop.db)
    shop.sandbox.switch(middleware_fault=None, drop_notifications=True)
    order = shop.reread(order)
    reply = shop.client.post_form("/api/wechat_jsapi_refund", token="tok-1", id=order.id,
                                  transaction_id=order.transaction_id, out_trade_no=order.name,
                                  amount=1250)
    assert reply.json["code"] == 200, reply.text
    refund = shop.refund(order)
    shop.sandbox.refund_notify(refund.name)  # the money is back; the notification is lost

    shop.clock.advance(A_WHILE)
    assert reconcile(shop.db).refunds_settled == 1
    assert shop.reread(refund).state == "done"
    assert shop.refund_requests() == [refund.name]


def test_a_poll_stops_asking_refunds_when_wechat_pay_is_silent(shop: Shop) -> None:
    from host.addon import settings

    order = shop.paid_order(lines=3)
    shop.clock.advance(A_WHILE)
    reconcile(shop.db)
    shop.sandbox.switch(autoorder_result="fail")
    url = settings.current.wechatpay_api_url
    settings.configure(wechatpay_api_url=shop.sandbox.unused_url())
    shop.client.post_form("/api/post_pay_result", token="tok-1", order_id=order.id)
    refunds = shop.refund(order)
    # One call went unanswered; the two other refunds were not asked, only recorded.
    assert refunds.mapped("tries") == [1, 0, 0]
    assert set(refunds.mapped("state")) == {"draft"}
    assert shop.reread(order).refunded_fen == 3750

    settings.configure(wechatpay_api_url=url)
    shop.clock.advance(A_WHILE)
    assert reconcile(shop.db).refunds_retried == 3
    assert set(shop.refund(order).mapped("state")) == {"processing"}
    assert len(shop.sandbox.app.state.refunds) == 3


def test_a_payment_that_does_not_match_its_order_is_not_applied(shop: Shop) -> None:
    order = shop.client.make_order(
        shop.user, lines=[{"product_id": shop.product.id, "unit_price": 12.5}])
    started = shop.client.post_json("/api/wechat_jsapi_payment",
                                    {"token": "tok-1", "order_id": order.id}).json
    assert started["code"] == 200
    # WeChat Pay knows the order number with another amount.
    payment = shop.sandbox.app.state.pay_orders[order.name]
    payment.update(trade_state="SUCCESS", transaction_id="4200000999", total=999)
    shop.clock.advance(A_WHILE)
    report = reconcile(shop.db)
    assert (report.payments_asked, report.payments_applied) == (1, 0)
    assert not shop.reread(order).is_paid
    assert shop.client.logs(title="微信支付查询与订单不符")


@pytest.mark.parametrize(
    "refusal",
    [{"merchant_balance": 0}, {"wechatpay_rate_limited": 1},
     {"wechatpay_fault": "http500", "wechatpay_fault_times": 1}],
    ids=["NOT_ENOUGH", "429", "500"],
)
def test_a_page_refund_refused_for_a_passing_reason_is_asked_again(shop: Shop, refusal) -> None:
    shop.sandbox.switch(middleware_fault="http500")  # paid, never placed
    order = shop.paid_order()
    shop.clock.advance(A_WHILE)
    reconcile(shop.db)
    shop.sandbox.switch(middleware_fault=None, **refusal)
    order = shop.reread(order)
    reply = shop.client.post_form("/api/wechat_jsapi_refund", token="tok-1", id=order.id,
                                  transaction_id=order.transaction_id, out_trade_no=order.name)
    assert reply.json["code"] == 400
    # The merchant's balance or WeChat Pay's rate, not the customer's request: the
    # order stops and the money goes back once WeChat Pay takes it.
    assert (shop.reread(order).state, shop.reread(order).refunded_fen) == ("cancel", 1250)
    refund = shop.refund(order)
    assert refund.auto_retry and refund.state in ("draft", "refused")

    shop.sandbox.switch(merchant_balance=None)
    shop.clock.advance(A_WHILE)
    assert reconcile(shop.db).refunds_retried == 1
    assert shop.reread(refund).state == "processing"
    assert shop.refund_requests() == [refund.name, refund.name]
    assert len(shop.sandbox.app.state.refunds) == 1
