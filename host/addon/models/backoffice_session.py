"""Signed-in operators of the back office: one record per browser session."""

from host.framework import fields, models


class BackofficeSession(models.Model):
    """Only a digest of the session key is kept: a leaked table opens no session.

    Kept in the records, so every worker and every host knows every session.
    """

    _name = "backoffice.session"
    _description = "Back-office session"
    _order = "id"

    key_digest = fields.Char(index=True)
    # The digest of the operator token that opened it: when that token is withdrawn
    # from the settings, the session ends with it.
    operator_digest = fields.Char()
    csrf_token = fields.Char()
    expires_at = fields.Datetime()

    _sql_constraints = [("key_digest_unique", "unique(key_digest)",
                         "A session key is used once.")]
