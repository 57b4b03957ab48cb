"""The local menu: products, their categories and the components of multiple products."""

from host.framework import fields, models


class TamoProductType(models.Model):
    _name = "tamo.product.type"
    _description = "Menu category"
    _order = "id"

    number = fields.Integer()
    name = fields.Char()
    image = fields.Char()


class TamoProduct(models.Model):
    _name = "tamo.product"
    _description = "Menu product"
    _order = "id"

    name = fields.Char()
    # One or more middleware menu item ids, joined by "," or "，".
    link_id = fields.Char()
    image = fields.Char()
    unit_price = fields.Float()
    remark = fields.Text()
    is_multiple = fields.Boolean(default=False)
    line_ids = fields.One2many("tamo.product.line", "parent_product_id")
    type_id = fields.Many2one("tamo.product.type")


class TamoProductLine(models.Model):
    _name = "tamo.product.line"
    _description = "Component of a multiple product"
    _order = "id"

    product_id = fields.Many2one("tamo.product", index=True)
    parent_product_id = fields.Many2one("tamo.product", index=True)
