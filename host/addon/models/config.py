"""Back-office configuration: interface credentials, middleware accounts, keyword lists."""

from __future__ import annotations

from host.framework import fields, models

WXAPI = "wxapi"


class ApiConfig(models.Model):
    _name = "api.config"
    _description = "Credentials of an outside interface"
    _order = "id"

    name = fields.Char(index=True)
    app_id = fields.Char()
    secret = fields.Char()

    def get_wxapi(self) -> ApiConfig:
        """The WeChat official account's record, named "wxapi" (app id and secret)."""
        return self.search([("name", "=", WXAPI)], limit=1)


class AccountConfig(models.Model):
    _name = "account.config"
    _description = "Ordering middleware account"
    _order = "id"

    name = fields.Char()
    ticket = fields.Char()
    deviceid = fields.Char()
    # Switched off when the middleware answers this account without an envelope.
    effective = fields.Boolean(default=True)


class KeywordConfig(models.Model):
    _name = "keyword.config"
    _description = "Keyword list"
    _order = "id"

    name = fields.Char(index=True)
    # Keywords joined by full-width commas "，".
    keyword = fields.Text()
