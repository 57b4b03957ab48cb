"""A payment that completes after its order expired."""

from __future__ import annotations

from typing import Any


def _order(live_host: Any) -> int:
    from host.addon.data import seed

    seed(live_host.env)
    live_host.make_user(token="tok-late")
    product = live_host.env["tamo.product"].search([("link_id", "=", "M104")], limit=1)
    return live_host.post_json("/api/create_sale_order", {
        "token": "tok-late", "phone": "13800001234", "type": "1", "store_name": "沙盒测试门店",
        "store_code": "QG1298", "store_address": "沙盒路1号", "store_phone": "",
        "city_name": "上海", "city_code": "310100", "remark": "",
        "data": [{"product_id": product.id, "coupon_id": [], "num": 1, "unit_price": 22.0}],
    }).json["order_id"]


def test_an_expired_order_cannot_be_paid(live_host: Any, sandbox: Any, clock: Any) -> None:
    order_id = _order(live_host)
    started = live_host.post_json("/api/wechat_jsapi_payment",
                                  {"token": "tok-late", "order_id": order_id}).json
    # WeChat Pay closes the payment when the order expires: the user who comes back to
    # the payment page later cannot pay for an order that will never be served.
    [payment] = sandbox.journal(path="/v3/pay/transactions/jsapi")
    assert payment["json"]["time_expire"] == "2026-03-02T12:05:00+08:00"
    clock.advance(5 * 60 + 1)
    assert live_host.post_form("/api/post_sale_order_list",
                               token="tok-late").json["data"][0]["state"] == "cancel"
    assert sandbox.pay(started["data"]["prepay_id"]) == {
        "error": "order closed", "trade_state": "CLOSED",
        "out_trade_no": live_host.env["sale.order"].browse(order_id).name, "delivered": False}
    assert sandbox.journal(service="notify") == []


def test_payment_after_expiry_is_refunded(live_host: Any, sandbox: Any, clock: Any) -> None:
    order_id = _order(live_host)
    started = live_host.post_json("/api/wechat_jsapi_payment",
                                  {"token": "tok-late", "order_id": order_id}).json
    # The user pays in the last second; the notification is held up on the way, and
    # meanwhile the order list expires the order.
    clock.advance(5 * 60 - 1)
    sandbox.switch(drop_notifications=True)
    assert sandbox.pay(started["data"]["prepay_id"])["dropped"]
    clock.advance(6 * 60)
    assert live_host.post_form("/api/post_sale_order_list",
                               token="tok-late").json["data"][0]["state"] == "cancel"

    sandbox.switch(drop_notifications=False)
    assert sandbox.pay(started["data"]["prepay_id"])["status"] == 200
    live_host.post_form("/api/post_change_sale_order_state", order_id=order_id)
    live_host.post_form("/api/post_pay_result", token="tok-late", order_id=order_id)

    live_host.env.invalidate_all()
    order = live_host.env["sale.order"].browse(order_id)
    assert order.is_paid and order.state == "cancel"
    # The money taken for an order that will never be served goes back.
    assert len(sandbox.app.state.refunds) == 1
    refund = live_host.env["sale.refund.order"].search([("sale_order_id", "=", order_id)])
    assert len(refund) == 1
    assert (order.refunded_fen, refund.refund_fen) == (2200, 2200)
    # Counted by the host: the customer cannot have it refunded a second time.
    again = live_host.post_form("/api/wechat_jsapi_refund", token="tok-late", id=str(order_id),
                                transaction_id=order.transaction_id, out_trade_no=order.name)
    assert again.json == {"code": 400, "message": "订单已退款"}
    assert len(sandbox.app.state.refunds) == 1
