"""Exchange coupons, each good for one product."""

from host.framework import fields, models

# "void": withdrawn by an operator before anyone exchanged it; never exchanged afterwards.
COUPON_STATES = [("draft", "Draft"), ("exchange", "Exchanged"), ("done", "Used"),
                 ("void", "Voided")]


class TamoCoupon(models.Model):
    _name = "tamo.coupon"
    _description = "Exchange coupon"
    _order = "id"

    code = fields.Char(index=True)
    name = fields.Char()
    state = fields.Selection(COUPON_STATES, default="draft")
    tamo_user_id = fields.Many2one("tamo.user")
    product_id = fields.Many2one("tamo.product")
    start_date = fields.Date()


class TamoCouponFailure(models.Model):
    """One refused coupon exchange; counted per user to slow down the guessing of codes.

    Kept in the records, so that every worker and every host sees the same count.
    """

    _name = "tamo.coupon.failure"
    _description = "Refused coupon exchange"
    _order = "id"

    tamo_user_id = fields.Many2one("tamo.user", index=True)
    code = fields.Char()
