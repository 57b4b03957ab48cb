"""End users, known by their WeChat identity."""

from host.framework import fields, models
from host.framework.db import RetryableError, UniqueViolation


class OpenIdTakenMeanwhile(UniqueViolation, RetryableError):
    """Another transaction stored this open id after ours began.

    Under REPEATABLE READ the login that lost the race cannot see that user, so it
    must run again (the framework retries a RetryableError); the new run finds the
    user and answers its token.  Still a UniqueViolation for anyone who checks.
    """


class TamoUser(models.Model):
    _name = "tamo.user"
    _description = "End user"
    _order = "id"

    token = fields.Char(index=True)
    openid = fields.Char(index=True)
    unionid = fields.Char()
    name = fields.Char()
    phone = fields.Char()
    # Written at each refused coupon exchange: a parallel exchange that waited on this
    # user's row then runs again and counts the refusal (see tamo.coupon.failure).
    exchange_refused_at = fields.Datetime()

    # Two first logins of one WeChat user must never leave two records, and a
    # token must name one user only.
    _sql_constraints = [
        ("token_unique", "unique(token)", "The user token is already in use."),
        ("openid_unique", "unique(openid)", "A user with this open id exists already."),
    ]

    def create(self, vals_list):
        # Logins search the open id before creating, so a clash here means two first
        # logins of the same WeChat user ran at the same moment.
        try:
            return super().create(vals_list)
        except UniqueViolation as exc:
            if "openid" in str(exc) and not isinstance(exc, OpenIdTakenMeanwhile):
                raise OpenIdTakenMeanwhile(str(exc)) from exc
            raise
