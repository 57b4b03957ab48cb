"""Small models the framework tests work on (names start with 'fw.')."""

from __future__ import annotations

from host.framework import api, fields, models


class Category(models.Model):
    _name = "fw.category"
    _order = "number, id"

    name = fields.Char()
    number = fields.Integer()


class Item(models.Model):
    _name = "fw.item"
    _sql_constraints = [("code_uniq", "unique(code)", "The code must be unique.")]

    name = fields.Char()
    code = fields.Char()
    note = fields.Text()
    count = fields.Integer()
    price = fields.Float()
    active_flag = fields.Boolean()
    day = fields.Date()
    moment = fields.Datetime()
    state = fields.Selection([("draft", "Draft"), ("done", "Done")], default="draft")
    category_id = fields.Many2one("fw.category")
    tag_ids = fields.Many2many("fw.category", string="Tags")
    part_ids = fields.One2many("fw.part", "item_id")
    total = fields.Float(compute="_compute_total", store=True)

    @api.depends("part_ids", "part_ids.amount", "price")
    def _compute_total(self) -> None:
        for item in self:
            item.total = item.price + sum(item.part_ids.mapped("amount"))


class Part(models.Model):
    _name = "fw.part"

    item_id = fields.Many2one("fw.item", ondelete="cascade")
    amount = fields.Float()


class Counter(models.Model):
    _name = "fw.counter"

    name = fields.Char()
    value = fields.Integer()


class Extendable(models.Model):
    _name = "fw.extendable"

    name = fields.Char()

    def label(self) -> str:
        return "base"


class ExtendableMore(models.Model):
    _inherit = "fw.extendable"

    extra = fields.Integer(default=7)

    def label(self) -> str:
        return "more+" + super().label()


class Basket(models.Model):
    _name = "fw.basket"

    line_ids = fields.One2many("fw.line", "basket_id")
    total = fields.Float(compute="_compute_total", store=True)
    # set by the same method as the total, as an order's amount and number are
    lines = fields.Integer(compute="_compute_total", store=True)

    @api.depends("line_ids", "line_ids.subtotal")
    def _compute_total(self) -> None:
        for basket in self:
            basket.total = sum(basket.line_ids.mapped("subtotal"))
            basket.lines = len(basket.line_ids)


class Line(models.Model):
    """A line with a stored total of its own, as order lines have."""

    _name = "fw.line"

    basket_id = fields.Many2one("fw.basket", ondelete="cascade")
    quantity = fields.Integer(default=1)
    price = fields.Float()
    subtotal = fields.Float(compute="_compute_subtotal", store=True)

    @api.depends("quantity", "price")
    def _compute_subtotal(self) -> None:
        for line in self:
            line.subtotal = line.quantity * line.price
