"""The addon's WSGI application: the framework's, plus the API log's after-request step."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from host.addon.helpers.api_log import write_pending
from host.addon.operators import is_operator
from host.framework import http


class AddonApplication(http.Application):
    """Stores the API log entries a request made on SQLite once its transaction is over.

    The framework has closed the request's cursor when `handle` returns, so the
    entries go in before this thread takes its next request.
    """

    def handle(self, httprequest: Any) -> Any:
        try:
            return super().handle(httprequest)
        finally:
            write_pending()


def make_app(database: Any, controllers: Iterable[type] | None = None) -> AddonApplication:
    """The application serving `controllers` (default: the five addon controllers)."""
    if controllers is None:
        from host.addon.controllers import CONTROLLERS

        controllers = CONTROLLERS
    return AddonApplication(database, controllers, operator_check=is_operator)
