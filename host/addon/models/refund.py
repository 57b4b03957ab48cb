"""Refund requests of paid orders."""

from host.addon.models.sequences import next_number
from host.framework import fields, models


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
    refund_fen = fields.Integer()  # the amount asked of WeChat Pay
    state = fields.Selection([("draft", "Requested"), ("done", "Refunded")], default="draft")

    _sql_constraints = [("name_unique", "unique(name)", "The refund number is already in use.")]
