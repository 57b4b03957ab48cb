"""Refunds through WeChat Pay, from the request to WeChat Pay's final word.

A refund is recorded (`sale.refund.order`, state "draft") before WeChat Pay is
asked, under a number fixed for what it pays back, so that asking again (after
a crash, a refusal, a lost answer) is the same refund to WeChat Pay.  It is
"done" only when WeChat Pay says SUCCESS (its answer, its notification or a
query); a refusal or an ABNORMAL/CLOSED refund stays visible as "refused" or
"abnormal" with WeChat Pay's words in `remark`, and reconciliation asks again.
"""

from __future__ import annotations

import datetime as _dt
from typing import Any

from host.addon import settings
from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.steps import commit_step, end_reading
from host.addon.helpers.wechatpay import payment_refund, refund_may_succeed_later, request_refund
from host.framework import clock, http

LOG_ROLE = "微信支付"
FAILED_LINE_REASON = "下单失败退款"
LATE_PAYMENT_REASON = "订单已过期退款"
# WeChat Pay's refund status -> the refund's state.
STATUS_STATES = {
    "SUCCESS": "done",
    "PROCESSING": "processing",
    "ABNORMAL": "abnormal",
    "CLOSED": "abnormal",
}
FINAL_STATES = ("done", "cancel")


def lease_span() -> _dt.timedelta:
    """Long enough for one refund call to end, connection and answer included."""
    current = settings.current
    return _dt.timedelta(seconds=current.connect_timeout + current.read_timeout + 30)


def line_refund_number(line) -> str:
    """The refund number of one line: the same for every attempt, so a repeat is harmless."""
    return f"R{line.sale_order_id.name}L{line.id}"


def order_refund_number(order) -> str:
    """The refund number of a whole order (a payment that came after it expired)."""
    return f"R{order.name}"


def open_refund(order, number: str, fen: int, line=None, reason: str | None = None):
    """Record a refund to ask for, held by the caller for one call (under the order's lock).

    Returns the existing refund when one has that number already.
    """
    refunds = order.env["sale.refund.order"].sudo()
    existing = refunds.search([("name", "=", number)], limit=1)
    if existing:
        return existing
    # Counted at once: it is asked until WeChat Pay takes it, and a customer's refund
    # may only ask for what is left.
    order.refunded_fen = (order.refunded_fen or 0) + fen
    return refunds.create({
        "name": number,
        "sale_order_id": order.id,
        "tamo_user_id": order.tamo_user_id.id,
        "sale_order_line_id": line.id if line else False,
        "refund_fen": fen,
        "auto_retry": True,
        "state": "draft",
        "lease_until": clock.now() + lease_span(),
        "reason": reason or False,
    })


def fail_line(line):
    """Mark a line "fail" and open what gives it back; the refund to ask for, or None.

    A coupon line gets its coupon back to "exchange"; a paid line gets a refund of
    its `total_price` (asked by the caller, outside any lock, with `ask_refund`).
    """
    line = line.sudo()
    coupons = line.coupon_ids
    line.write({"detail_state": "fail"})
    if coupons:
        coupons.write({"state": "exchange"})
        return None
    order = line.sale_order_id.sudo()
    # An operator may have refunded the order already: never more than was paid.
    left = round((order.amount or 0.0) * 100) - (order.refunded_fen or 0)
    fen = min(round((line.total_price or 0.0) * 100), left)
    if fen <= 0:
        return None
    return open_refund(order, line_refund_number(line), fen, line)


def _reason(refund) -> str | None:
    if refund.reason:
        return refund.reason
    if refund.sale_order_line_id:
        return FAILED_LINE_REASON
    if refund.name == order_refund_number(refund.sale_order_id):
        return LATE_PAYMENT_REASON
    return None  # the customer's own


def _request_args(refund) -> dict[str, Any]:
    """What a refund request to WeChat Pay says about this refund record."""
    order = refund.sale_order_id
    total = round((order.amount or 0.0) * 100)
    return {
        "out_refund_no": refund.name,
        "refund": refund.refund_fen,
        "total": max(total, refund.refund_fen),
        "transaction_id": order.transaction_id or None,
        "out_trade_no": order.name,
        "reason": _reason(refund),
        "env": refund.env,
    }


def record_answer(refund, value: dict[str, Any]) -> None:
    """Keep WeChat Pay's answer to a refund request on the refund (under its lock)."""
    refund.lock_for_update()
    values: dict[str, Any] = {
        "tries": refund.tries + 1,
        "last_try": clock.now(),
        "lease_until": False,
    }
    data = value.get("data") if isinstance(value.get("data"), dict) else {}
    if refund.state in FINAL_STATES:
        pass  # its notification came first
    elif value.get("code") == 200:
        status = str(data.get("status") or "PROCESSING")
        values["state"] = STATUS_STATES.get(status, "processing")
        values["remark"] = f"微信支付受理退款: {status}"
    else:
        status = int(data.get("status") or 0)
        message = f"{value.get('message', '')} {data.get('errcode') or data.get('error') or ''}"
        values["remark"] = message.strip()
        # A refusal stays visible as one (NOT_ENOUGH too, asked again until the balance
        # is topped up); an answer that never came, a 429 or a fault on WeChat Pay's
        # side leaves the refund as it was, to be asked again.
        if 400 <= status < 500 and status != 429:
            values["state"] = "refused"
        create_api_log(log_title="退款未成功", log_role=LOG_ROLE, log=value, env=refund.env)
    refund.write(values)


def answered(value: dict[str, Any]) -> bool:
    """Whether WeChat Pay answered at all (rather than no connection or a time-out)."""
    data = value.get("data") if isinstance(value.get("data"), dict) else {}
    return not data.get("error")


def ask_refund(env, refund_id: int) -> bool:
    """Ask WeChat Pay for a refund this host holds, and record the answer; whether
    WeChat Pay answered.

    Runs between the caller's transactions: nothing is locked while WeChat Pay
    answers; the answer is written in a step of its own.
    """
    refund = env["sale.refund.order"].sudo().browse(refund_id)
    if not refund.exists() or refund.state in FINAL_STATES:
        return True
    args = _request_args(refund)
    end_reading(env)
    value = request_refund(**args)
    commit_step(env, lambda: record_answer(env["sale.refund.order"].sudo().browse(refund_id),
                                           value))
    return answered(value)


def ask_refund_here(refund) -> dict[str, Any]:
    """Ask and record within the caller's transaction (a caller that holds a lock anyway)."""
    value = request_refund(**_request_args(refund))
    record_answer(refund, value)
    return value


def wx_api_refund(
    out_refund_no: Any = None,
    amount: Any = None,
    transaction_id: Any = None,
    out_trade_no: Any = None,
    **options: Any,
) -> dict[str, Any]:
    """The customer's refund: asked of WeChat Pay, its answer kept on the refund record.

    PROCESSING is kept as "processing", not done.  When the answer leaves it open or
    refuses for a reason that passes (no answer, NOT_ENOUGH, 429, 5xx), the refund
    is asked again by reconciliation under the same number, as the host's own are.
    """
    value = payment_refund(out_refund_no=out_refund_no, amount=amount,
                           transaction_id=transaction_id, out_trade_no=out_trade_no, **options)
    refund = http.request.env["sale.refund.order"].sudo().search(
        [("name", "=", str(out_refund_no))], limit=1) if out_refund_no else None
    if refund and refund.state not in FINAL_STATES:
        if value.get("code") != 200 and refund_may_succeed_later(value):
            refund.auto_retry = True
        record_answer(refund, value)
    if value.get("code") == 200:
        status = value["data"].get("status")
        if status != "SUCCESS":
            value["message"] = "退款处理中"
    return value


def settle_refund(refund, status: Any, remark: str = "") -> None:
    """Apply WeChat Pay's refund status (notification or query) under the refund's lock."""
    refund = refund.sudo()
    refund.lock_for_update()
    state = STATUS_STATES.get(str(status or ""))
    if state is None or refund.state in FINAL_STATES or refund.state == state:
        return
    refund.write({"state": state, "remark": remark or f"微信支付退款状态: {status}"})


def refund_of_line(line):
    """The refund that pays the line back, if any."""
    return line.env["sale.refund.order"].sudo().search(
        [("sale_order_line_id", "=", line.id)], limit=1
    )
