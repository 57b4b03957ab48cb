"""Orders and their lines.  One line stands for one unit of one product."""

from __future__ import annotations

import json
import secrets

from host.framework import clock, fields, models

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


def next_number(prefix: str) -> str:
    """A time-ordered number of letters and digits, 6 to 32 long.

    It is the payment's merchant order number, so it must stay unique across
    processes and after a database reset: UTC time to the second plus eight
    random hex digits (the unique index catches the impossible clash).
    """
    return f"{prefix}{clock.now():%Y%m%d%H%M%S}{secrets.token_hex(4).upper()}"


class SaleOrder(models.Model):
    _name = "sale.order"
    _description = "Order"
    _order = "id"

    name = fields.Char(index=True)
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
    amount = fields.Float(default=0.0)
    number = fields.Integer(default=0)
    is_paid = fields.Boolean(default=False)
    prepay_id = fields.Char()
    transaction_id = fields.Char()
    pay_time = fields.Datetime()
    line_ids = fields.One2many("sale.order.line", "sale_order_id")

    _sql_constraints = [("name_unique", "unique(name)", "The order number is already in use.")]

    def create(self, vals_list):
        vals_list = [vals_list] if isinstance(vals_list, dict) else list(vals_list)
        vals_list = [{**vals, "name": vals.get("name") or next_number("SO")} for vals in vals_list]
        return super().create(vals_list)

    def _update_totals(self) -> None:
        """Keep `amount` (sum of line totals) and `number` (units) current."""
        for order in self:
            lines = order.line_ids
            amount = round(sum(lines.mapped("total_price")), 2)
            if order.amount != amount or order.number != len(lines):
                super(SaleOrder, order).write({"amount": amount, "number": len(lines)})


class SaleOrderLine(models.Model):
    _name = "sale.order.line"
    _description = "Order line"
    _order = "id"

    sale_order_id = fields.Many2one("sale.order", index=True)
    product_id = fields.Many2one("tamo.product")
    coupon_ids = fields.Many2many("tamo.coupon")
    quantity = fields.Integer(default=1)
    unit_price = fields.Float(default=0.0)
    total_price = fields.Float(default=0.0)
    detail_state = fields.Selection(LINE_STATES, default="wait")
    uuid = fields.Char()
    pick_code = fields.Char()
    phone = fields.Char()
    result = fields.Text()

    @staticmethod
    def _prepare(vals: dict) -> dict:
        vals = dict(vals)
        # The scripts assign the service's parsed answer; keep it as JSON text.
        if isinstance(vals.get("result"), (dict, list)):
            vals["result"] = json.dumps(vals["result"], ensure_ascii=False)
        return vals

    def create(self, vals_list):
        vals_list = [vals_list] if isinstance(vals_list, dict) else list(vals_list)
        prepared = []
        for vals in vals_list:
            vals = self._prepare(vals)
            quantity = vals.get("quantity", 1)
            vals.setdefault("quantity", quantity)
            vals["total_price"] = _line_total(quantity, vals.get("unit_price") or 0.0)
            prepared.append(vals)
        lines = super().create(prepared)
        lines.mapped("sale_order_id")._update_totals()
        return lines

    def write(self, vals):
        vals = self._prepare(vals)
        orders_before = self.mapped("sale_order_id")
        result = super().write(vals)
        if {"quantity", "unit_price"} & set(vals):
            for line in self:
                total = _line_total(line.quantity, line.unit_price)
                if line.total_price != total:
                    super(SaleOrderLine, line).write({"total_price": total})
        if {"quantity", "unit_price", "sale_order_id"} & set(vals):
            (orders_before | self.mapped("sale_order_id"))._update_totals()
        return result

    def unlink(self):
        orders = self.mapped("sale_order_id")
        result = super().unlink()
        orders.exists()._update_totals()
        return result


def _line_total(quantity, unit_price) -> float:
    return round((quantity or 0) * (unit_price or 0.0), 2)
