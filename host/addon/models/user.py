"""End users, known by their WeChat identity."""

from host.framework import fields, models


class TamoUser(models.Model):
    _name = "tamo.user"
    _description = "End user"
    _order = "id"

    token = fields.Char(index=True)
    openid = fields.Char(index=True)
    unionid = fields.Char()
    name = fields.Char()
    phone = fields.Char()

    # Two first logins of one WeChat user must never leave two records, and a
    # token must name one user only.
    _sql_constraints = [
        ("token_unique", "unique(token)", "The user token is already in use."),
        ("openid_unique", "unique(openid)", "A user with this open id exists already."),
    ]
