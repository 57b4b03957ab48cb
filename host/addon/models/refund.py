"""Refund requests of paid orders."""

from host.addon.models.order import next_number
from host.framework import fields, models


class SaleRefundOrder(models.Model):
    _name = "sale.refund.order"
    _description = "Refund request"
    _order = "id"

    # The payment refund's out_refund_no.
    name = fields.Char(index=True)
    sale_order_id = fields.Many2one("sale.order")
    tamo_user_id = fields.Many2one("tamo.user")
    state = fields.Selection([("draft", "Requested"), ("done", "Refunded")], default="draft")

    _sql_constraints = [("name_unique", "unique(name)", "The refund number is already in use.")]

    def create(self, vals_list):
        vals_list = [vals_list] if isinstance(vals_list, dict) else list(vals_list)
        vals_list = [{**vals, "name": vals.get("name") or next_number("RF")} for vals in vals_list]
        return super().create(vals_list)
