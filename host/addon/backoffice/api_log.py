"""The API log: entries filtered by route, title, service, status, time and request id.

Entries are stored redacted; they are masked once more when shown, so a secret
set after an entry was written is not shown either.  The request id is the
`X-Request-Id` of the request that wrote the entry: the access-log lines of
that request carry the same id.
"""

from __future__ import annotations

import datetime as _dt
from typing import Any

from host.addon.backoffice import pages
from host.addon.helpers.api_log import known_secrets
from host.addon.helpers.redaction import scrub_text
from host.addon.operations.common import OperationRefused, Page, day_start_utc, paging
from host.framework import http

FILTER_FIELDS = ("route", "title", "role", "status", "date_from", "date_to", "request_id")


def log_domain(asked: dict[str, str]) -> list:
    domain: list = []
    if asked["route"]:
        domain.append(("route", "=", asked["route"]))
    if asked["title"]:
        domain.append(("name", "ilike", asked["title"]))
    if asked["role"]:
        domain.append(("role", "=", asked["role"]))
    status = asked["status"]
    if status:
        if not (status.isascii() and status.isdigit() and len(status) <= 6):
            raise OperationRefused("状态码有误")
        # An outside service's answer is kept as {"status": ..., "body": ...}; the
        # front end's and the services' own envelopes carry "code".
        domain += ["|", ("log", "like", f'%"status": {status},%'),
                   ("log", "like", f'%"code": {status}%')]
    start, end = pages.form_day(asked["date_from"]), pages.form_day(asked["date_to"])
    if start and end and start > end:
        raise OperationRefused("日期范围有误")
    if start:
        domain.append(("log_time", ">=", day_start_utc(start)))
    if end:
        domain.append(("log_time", "<", day_start_utc(end + _dt.timedelta(days=1))))
    if asked["request_id"]:
        domain.append(("request_id", "=", asked["request_id"]))
    return domain


class BackofficeApiLog(http.Controller):
    @pages.page(pages.BASE + "/logs")
    def logs(self, **params: Any) -> Any:
        env = http.request.env
        asked = {name: str(params.get(name) or "").strip() for name in FILTER_FIELDS}
        entries = env["api.log"].sudo()
        roles, routes = (sorted(group[name] for group in entries.read_group([], [name], [name])
                                if group[name]) for name in ("role", "route"))
        error = ""
        try:
            domain = log_domain(asked)
            number, size, offset = paging(params.get("page", 1), 50)
            found = entries.search(domain, offset=offset, limit=size, order="id desc")
            secrets = known_secrets(env)
            rows = [{"id": entry.id, "time": entry.log_time, "title": entry.name or "",
                     "role": entry.role or "", "route": entry.route or "",
                     "request_id": entry.request_id or "",
                     "log": scrub_text(entry.log or "", secrets)} for entry in found]
            page = Page(rows, entries.search_count(domain), number, size)
        except OperationRefused as refused:
            error = refused.message
            page = Page([], 0, 1, 1)
        return pages.render("logs.html", found=page, asked=asked, roles=roles, routes=routes,
                            filter_error=error)
