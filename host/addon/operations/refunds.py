"""Refunds an operator makes: a whole order or some of its lines, in any state, with a reason.

The amount comes from the records: a line pays back its own price, a whole
order what was paid less what has gone back already; never more.  A refund is
recorded and counted under the order's lock, then WeChat Pay is asked with no
lock held, and its answer is kept on the refund, exactly as the host's own
refunds are (the refund notification or reconciliation closes it).  One that
WeChat Pay did not take is asked again by reconciliation, or at once by
`retry_refund`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from host.addon.helpers.refunds import ask_refund, lease_span, line_refund_number, open_refund
from host.addon.models.refund import REFUND_STATES
from host.addon.models.sequences import next_number
from host.addon.operations.common import OperationRefused, Page, fen, paging, run_step
from host.addon.operations.orders import RefundRow, refund_row
from host.framework import clock
from host.framework.environment import Environment

REFUND_STATE_NAMES = tuple(key for key, _label in REFUND_STATES)
# WeChat Pay takes a reason of at most 80 characters.
REASON_LIMIT = 80


@dataclass
class RefundOutcome:
    """The refunds an operation opened or asked again, as they stand after WeChat Pay's answer."""

    order_id: int
    order_name: str
    refunds: list[RefundRow]

    @property
    def fen(self) -> int:
        return sum(refund.fen for refund in self.refunds)


@dataclass
class RefundListRow:
    refund: RefundRow
    order_id: int
    order_name: str


def list_refunds(env: Environment, state: str | None = None, order: str | None = None,
                 page: Any = 1, per_page: Any = 50) -> Page[RefundListRow]:
    """Refunds of every order, newest first, one page; `state` one of the refund states
    ("refused", say: those WeChat Pay did not take), `order` a part of the order number.
    `Page.sums["fen"]`: what the matching refunds ask back.  Refused: an unknown state
    ("退款状态有误")."""
    domain: list = []
    if state:
        if state not in REFUND_STATE_NAMES:
            raise OperationRefused("退款状态有误")
        domain.append(("state", "=", state))
    if order and order.strip():
        domain.append(("sale_order_id.name", "ilike", order.strip()))
    number, size, offset = paging(page, per_page)
    refunds = env["sale.refund.order"].sudo()
    found = refunds.search(domain, offset=offset, limit=size, order="id desc")
    groups = refunds.read_group(domain, ["refund_fen:sum"], [])
    asked = int((groups[0].get("refund_fen") if groups else 0) or 0)
    rows = [RefundListRow(refund_row(r), r.sale_order_id.id or 0, r.sale_order_id.name or "")
            for r in found]
    return Page(rows, refunds.search_count(domain), number, size, {"fen": asked})


def refundable_fen(order: Any) -> int:
    """What may still go back of a paid order: the payment less what was refunded."""
    if not order.is_paid:
        return 0
    return max(0, fen(order.amount) - (order.refunded_fen or 0))


def _reason(reason: Any) -> str:
    text = " ".join(str(reason or "").split())
    if not text:
        raise OperationRefused("请填写退款原因")
    if len(text) > REASON_LIMIT:
        raise OperationRefused(f"退款原因过长（最多{REASON_LIMIT}字）")
    return text


def _locked_order(env: Environment, order_id: Any) -> Any:
    try:
        order = env["sale.order"].sudo().browse(int(order_id)).exists()
    except (TypeError, ValueError):
        order = None
    if not order:
        raise OperationRefused("订单不存在")
    # A second refund, a poll or a payment notice of the order waits here.
    order.lock_for_update()
    return order


def _chosen_lines(order: Any, line_ids: list[Any]) -> list[Any]:
    by_id = {line.id: line for line in order.line_ids}
    chosen = []
    for line_id in line_ids:
        try:
            line = by_id.get(int(line_id))
        except (TypeError, ValueError):
            line = None
        if line is None:
            raise OperationRefused("订单明细不存在")
        if line not in chosen:
            chosen.append(line)
    refunds = order.env["sale.refund.order"].sudo()
    for line in chosen:
        if fen(line.total_price) <= 0:
            raise OperationRefused("兑换券支付的商品不能退款")
        if refunds.search_count([("sale_order_line_id", "=", line.id)]):
            raise OperationRefused("该商品已退款")
    return chosen


def _withdraw(order: Any, lines: list[Any] | None) -> None:
    """Keep what was refunded from being served: lines not yet placed are cancelled (their
    coupons back to the owner), and an order with nothing left to serve is cancelled."""
    for line in lines if lines is not None else order.line_ids:
        if line.detail_state == "wait" and not line.uuid:
            line.coupon_ids.write({"state": "exchange"})
            line.detail_state = "cancel"
    states = set(order.line_ids.mapped("detail_state"))
    if "cancel" in states and not states & {"wait", "success"}:
        order.state = "cancel"
    elif lines is None and not order.line_ids:
        order.state = "cancel"


def _open(env: Environment, order_id: Any, reason: str,
          line_ids: list[Any] | None) -> tuple[list[int], Any]:
    """Record and count the refunds under the order's lock; their ids."""
    order = _locked_order(env, order_id)
    if not order.is_paid:
        raise OperationRefused("订单未支付")
    left = refundable_fen(order)
    if left <= 0:
        raise OperationRefused("订单已退款" if order.refunded_fen else "退款金额有误")
    if line_ids is not None:
        if not line_ids:
            # An empty choice is a mistake, never "the whole order".
            raise OperationRefused("请选择退款商品")
        lines = _chosen_lines(order, line_ids)
        if sum(fen(line.total_price) for line in lines) > left:
            raise OperationRefused("退款金额有误")
        refunds = [open_refund(order, line_refund_number(line), fen(line.total_price), line,
                               reason=reason) for line in lines]
        _withdraw(order, lines)
    else:
        number = next_number(env, "sale.refund.order")
        refunds = [open_refund(order, number, left, reason=reason)]
        _withdraw(order, None)
    return [refund.id for refund in refunds], order.name


def _ask(env: Environment, refund_ids: list[int]) -> None:
    """Ask WeChat Pay for each refund, no lock held; stop when it does not answer (the
    rest stay on record, for reconciliation or a retry)."""
    for refund_id in refund_ids:
        if not ask_refund(env, refund_id):
            break


def _outcome(env: Environment, order_id: int, order_name: str,
             refund_ids: list[int]) -> RefundOutcome:
    env.invalidate_all()
    refunds = env["sale.refund.order"].sudo().browse(refund_ids)
    return RefundOutcome(order_id, order_name, [refund_row(refund) for refund in refunds])


def refund_order(env: Environment, order_id: int, reason: str,
                 line_ids: list[int] | None = None) -> RefundOutcome:
    """Refund the order's `line_ids` (each its own price), or, without them, all that is left.

    `line_ids` None means the whole order; an empty list is refused ("请选择退款商品").

    Refused (OperationRefused, nothing written): no reason ("请填写退款原因"),
    no such order ("订单不存在"), an unpaid order ("订单未支付"), nothing left
    ("订单已退款"), a line not of this order ("订单明细不存在"), a line paid
    with a coupon ("兑换券支付的商品不能退款"), a line refunded already
    ("该商品已退款"), more than is left ("退款金额有误").

    Lines refunded before they were placed are cancelled (never placed
    afterwards), their coupons back to the owner; an order left with nothing to
    serve is cancelled, as a customer's refund does.
    """
    text = _reason(reason)
    refund_ids, name = run_step(env, lambda: _open(env, order_id, text, line_ids))
    _ask(env, refund_ids)
    return _outcome(env, int(order_id), name, refund_ids)


def _claim_retry(env: Environment, refund_id: Any) -> tuple[int, str]:
    try:
        refund = env["sale.refund.order"].sudo().browse(int(refund_id)).exists()
    except (TypeError, ValueError):
        refund = None
    if not refund:
        raise OperationRefused("退款单不存在")
    order = _locked_order(env, refund.sale_order_id.id)
    refund.lock_for_update()
    refusal = {"done": "退款已完成", "processing": "退款处理中", "cancel": "退款已关闭"}
    if refund.state in refusal:
        raise OperationRefused(refusal[refund.state])
    now = clock.now()
    if refund.lease_until and refund.lease_until > now:
        raise OperationRefused("退款正在处理，请稍后再试")
    values: dict[str, Any] = {"auto_retry": True, "lease_until": now + lease_span()}
    if not refund.auto_retry and refund.state in ("draft", "refused"):
        # A customer's refund that WeChat Pay refused was never counted: count it now,
        # within what is left.
        if refund.refund_fen > refundable_fen(order):
            raise OperationRefused("退款金额有误")
        order.refunded_fen = (order.refunded_fen or 0) + refund.refund_fen
    refund.write(values)
    return order.id, order.name


def retry_refund(env: Environment, refund_id: int) -> RefundOutcome:
    """Ask WeChat Pay again, under the same refund number, for a refund it did not take.

    Refused: no such refund ("退款单不存在"), one already done ("退款已完成"),
    one WeChat Pay is processing ("退款处理中"), one settled by hand ("退款已关闭"),
    one being asked right now ("退款正在处理，请稍后再试").
    """
    order_id, name = run_step(env, lambda: _claim_retry(env, refund_id))
    _ask(env, [int(refund_id)])
    return _outcome(env, order_id, name, [int(refund_id)])
