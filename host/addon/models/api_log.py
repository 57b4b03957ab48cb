"""API log entries: one per exchange with the front end or an outside service."""

from host.framework import fields, models


class ApiLog(models.Model):
    _name = "api.log"
    _description = "API log entry"
    _order = "id desc"

    name = fields.Char()  # the entry's title
    role = fields.Char()  # the other side of the exchange
    log = fields.Text()  # the payload, serialised with secrets redacted
    log_time = fields.Datetime()
    request_id = fields.Char(index=True)  # the request that wrote it (X-Request-Id)
    route = fields.Char(index=True)  # that request's path; empty for a job
