"""Orders and their lines.  One line stands for one unit of one product."""

from __future__ import annotations

import json
from typing import Any

from host.addon.models.sequences import next_number
from host.framework import api, fields, models

ORDER_STATES = [
    ("draft", "Draft"),
    ("paid", "Paid"),
    ("pick", "Picking up"),
    ("done", "Done"),
    ("fail", "Failed"),
    ("cancel", "Cancelled"),
]
LINE_STATES = [
    ("wait", "Waiting"),
    ("success", "Placed"),
    ("fail", "Failed"),
    ("cancel", "Cancelled"),
]


class JsonText(fields.Text):
    """Text that keeps a dict or a list given to it as JSON text."""

    def to_cache(self, value: Any) -> Any:
        if isinstance(value, (dict, list, tuple)):
            value = json.dumps(value, ensure_ascii=False)
        return super().to_cache(value)


class SaleOrder(models.Model):
    _name = "sale.order"
    _description = "Order"
    _order = "id"

    # The payment's merchant order number.
    name = fields.Char(index=True, default=lambda self: next_number(self.env, "sale.order"))
    tamo_user_id = fields.Many2one("tamo.user", index=True)
    phone = fields.Char()
    type = fields.Char()
    store_name = fields.Char()
    store_code = fields.Char()
    store_address = fields.Char()
    store_phone = fields.Char()
    city_name = fields.Char()
    city_code = fields.Char()
    remark = fields.Text()
    state = fields.Selection(ORDER_STATES, default="draft")
    amount = fields.Float(compute="_compute_totals", store=True)
    # Units in the order: one line is one unit.
    number = fields.Integer(compute="_compute_totals", store=True)
    is_paid = fields.Boolean(default=False)
    prepay_id = fields.Char()
    transaction_id = fields.Char()
    pay_time = fields.Datetime()
    # What has gone back to the payer, in fen, counted by the host itself: refunds
    # never exceed the amount paid.
    refunded_fen = fields.Integer(default=0)
    line_ids = fields.One2many("sale.order.line", "sale_order_id")
    # Until then one poll or reconciliation is asking an outside service about
    # this order; others leave it alone (the lease ends by itself after a crash).
    lease_until = fields.Datetime()
    # When reconciliation last asked WeChat Pay about this order's payment.
    pay_checked = fields.Datetime()

    _sql_constraints = [("name_unique", "unique(name)", "The order number is already in use.")]

    @api.depends("line_ids", "line_ids.total_price")
    def _compute_totals(self) -> None:
        for order in self:
            lines = order.line_ids
            order.amount = round(sum(lines.mapped("total_price")), 2)
            order.number = len(lines)


class SaleOrderLine(models.Model):
    _name = "sale.order.line"
    _description = "Order line"
    _order = "id"

    sale_order_id = fields.Many2one("sale.order", index=True, ondelete="cascade")
    product_id = fields.Many2one("tamo.product")
    coupon_ids = fields.Many2many("tamo.coupon")
    quantity = fields.Integer(default=1)
    unit_price = fields.Float(default=0.0)
    total_price = fields.Float(compute="_compute_total_price", store=True)
    detail_state = fields.Selection(LINE_STATES, default="wait")
    uuid = fields.Char()
    pick_code = fields.Char()
    phone = fields.Char()
    # The auto-order service's last failure answer, kept as JSON text.
    result = JsonText()

    @api.depends("quantity", "unit_price")
    def _compute_total_price(self) -> None:
        for line in self:
            line.total_price = round(line.quantity * line.unit_price, 2)
