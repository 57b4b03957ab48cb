"""Refunds of paid orders, from the request to WeChat Pay's final word."""

from host.addon.models.sequences import next_number
from host.framework import fields, models

# "draft": to be asked (never reached WeChat Pay, or its answer was lost);
# "processing": WeChat Pay took it and has not said the money is back;
# "done": WeChat Pay said SUCCESS; "refused": WeChat Pay refused the request
# (NOT_ENOUGH, say); "abnormal": WeChat Pay reported ABNORMAL or CLOSED;
# "cancel": an operator settled it by hand.  Reconciliation asks again, under
# the same refund number, for "draft", "refused" and "abnormal".
REFUND_STATES = [
    ("draft", "Requested"),
    ("processing", "Processing"),
    ("done", "Refunded"),
    ("refused", "Refused"),
    ("abnormal", "Abnormal"),
    ("cancel", "Settled by an operator"),
]
RETRIED_STATES = ("draft", "refused", "abnormal")


class SaleRefundOrder(models.Model):
    _name = "sale.refund.order"
    _description = "Refund request"
    _order = "id"

    # The payment refund's out_refund_no.
    name = fields.Char(
        index=True, default=lambda self: next_number(self.env, "sale.refund.order")
    )
    sale_order_id = fields.Many2one("sale.order")
    tamo_user_id = fields.Many2one("tamo.user")
    state = fields.Selection(REFUND_STATES, default="draft")
    # The failed line it pays back (none for a refund of a whole order).
    sale_order_line_id = fields.Many2one("sale.order.line", index=True)
    refund_fen = fields.Integer()  # the amount asked of WeChat Pay
    # Opened by the host itself (a failed line, a late payment), or the page's refund
    # that WeChat Pay refused for a reason that passes (NOT_ENOUGH, 429, 5xx, no
    # answer): asked again until WeChat Pay takes it.  Other page refunds are only
    # ever asked about.
    auto_retry = fields.Boolean(default=False)
    # WeChat Pay's last word on it, for the operator.
    remark = fields.Text()
    # Why an operator refunded (sent to WeChat Pay as the refund's reason).
    reason = fields.Char()
    tries = fields.Integer(default=0)
    last_try = fields.Datetime()
    # Until then one host is talking to WeChat Pay about it.
    lease_until = fields.Datetime()

    _sql_constraints = [("name_unique", "unique(name)", "The refund number is already in use.")]
