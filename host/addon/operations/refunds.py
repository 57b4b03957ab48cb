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

from host.addon.operations.orders import RefundRow
from host.framework.environment import Environment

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


def refundable_fen(order: Any) -> int:
    """What may still go back of a paid order: the payment less what was refunded."""
    raise NotImplementedError


def refund_order(env: Environment, order_id: int, reason: str,
                 line_ids: list[int] | None = None) -> RefundOutcome:
    """Refund the order's `line_ids` (each its own price), or, without them, all that is left.

    Refused (OperationRefused, nothing written): no reason ("请填写退款原因"),
    no such order ("订单不存在"), an unpaid order ("订单未支付"), nothing left
    ("订单已退款"), a line not of this order ("订单明细不存在"), a line paid
    with a coupon ("兑换券支付的商品不能退款"), a line refunded already
    ("该商品已退款"), more than is left ("退款金额有误").

    Lines refunded before they were placed are cancelled (never placed
    afterwards); an order refunded whole before anything was placed is
    cancelled and its coupons go back to their owner, as a customer's refund does.
    """
    raise NotImplementedError


def retry_refund(env: Environment, refund_id: int) -> RefundOutcome:
    """Ask WeChat Pay again, under the same refund number, for a refund it did not take.

    Refused: no such refund ("退款单不存在"), one already done ("退款已完成"),
    one WeChat Pay is processing ("退款处理中"), one settled by hand ("退款已关闭").
    """
    raise NotImplementedError
