"""Applying a completed WeChat Pay payment to its order.

The payment notification and reconciliation's query both land here, so a
payment is applied the same way whichever tells of it first, and once.
"""

from __future__ import annotations

from typing import Any

from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.auto_order import create_tamo_order
from host.addon.helpers.refunds import ask_refund_here, open_refund, order_refund_number
from host.framework import clock


def apply_payment(sale_order, transaction_id: Any, total_fen: Any = None,
                  place: bool = True) -> bool:
    """Record the payment on the order, place a "draft" order, refund an expired one.

    With `place` false (the payment notification, which WeChat Pay gives five
    seconds) a "draft" order stays "draft", paid: the page's report, the next
    poll or reconciliation places it (`place_paid_order`).
    Returns whether this call applied it (False: already paid, or no order).
    """
    order = sale_order.sudo()
    if not order or order.is_paid:
        return False
    # Duplicates of the notification, a reconciliation and the page's report may
    # run at the same time: hold the row, then look again.
    order.lock_for_update()
    if order.is_paid:
        return False
    env = order.env
    order.write({
        "transaction_id": transaction_id or False,
        "is_paid": True,
        "pay_time": clock.now(),
    })
    # The page's report places nothing until is_paid is set: a paid "draft" order
    # is placed here.
    if place:
        _place(order)
    # Paid after the order list expired it: the order will never be served and its
    # coupons went back, so the money goes back too, asked again until it is.
    if order.state == "cancel":
        paid = _whole_fen(total_fen)
        fen = paid if paid else round((order.amount or 0.0) * 100)
        if fen > 0:
            refund = open_refund(order, order_refund_number(order), fen)
            if refund.state == "draft":
                value = ask_refund_here(refund)
                create_api_log(log_title="过期订单退款", log_role="微信", log=value, env=env)
    return True


def _whole_fen(value: Any) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) and value > 0 else 0


def _place(order) -> None:
    """Move a paid "draft" order to "paid" and place it (under the order's lock)."""
    if order.state != "draft" or not order.is_paid:
        return
    order.state = "paid"
    try:
        create_tamo_order(order)
    except Exception as e:
        create_api_log(log_title="卡券下单失败", log_role="卡券下单失败", log=e, env=order.env)


def place_paid_order(sale_order) -> bool:
    """Place an order whose payment was recorded but not yet placed; whether it did."""
    order = sale_order.sudo()
    if not order or order.state != "draft" or not order.is_paid:
        return False
    # The page's report, a poll and reconciliation may all come at once.
    order.lock_for_update()
    order.invalidate_recordset()
    if order.state != "draft" or not order.is_paid:
        return False
    _place(order)
    return True
