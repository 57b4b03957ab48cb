"""The addon's WSGI application: the framework's, plus what the addon adds around the routes.

- inputs checked against the API document before a route runs (400 naming the field);
- /api/openapi.json and the reference page /api/docs;
- the customer's page under /h5/ and its configuration script /h5/config.js;
- /healthz and /readyz for the orchestrator: cheap, outside any transaction, never logged;
- /metrics for Prometheus, to operators only (bearer token), never logged;
- the operator's back office at /backoffice (host/addon/backoffice/);
- the requests' counts and latencies, and the notifications' outcomes, in the metrics.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterable
from typing import Any

import werkzeug.wrappers

from host.addon import health, metrics, page, settings
from host.addon.backoffice import BACKOFFICE_CONTROLLERS
from host.addon.controllers import CONTROLLERS, api_document
from host.addon.operators import is_operator
from host.framework import http
from host.framework.environment import Environment

_logger = logging.getLogger(__name__)

PROBES = {"/healthz": health.alive, "/readyz": health.ready}
NOTIFICATIONS = {"/api/wechat_pay_notify": "payment", "/api/wechat_refund_notify": "refund"}


def _metrics_page(httprequest: Any) -> werkzeug.wrappers.Response:
    if not is_operator(http.bearer_token(httprequest)):
        refusal = http.json_error(401, http.ERROR_MESSAGES[401])
        refusal.headers["WWW-Authenticate"] = "Bearer"
        return refusal
    body, content_type = metrics.exposition()
    return werkzeug.wrappers.Response(body, content_type=content_type)


def _notification_outcome(response: Any) -> str:
    if response.status_code != 200:
        return f"http_{response.status_code}"
    return "acknowledged" if response.get_data() else "ignored"


class AddonApplication(http.Application):
    """The framework's application with the addon's pages, input checks and metrics."""

    def __call__(self, environ: dict, start_response: Callable) -> Iterable[bytes]:
        path = environ.get("PATH_INFO", "")
        probe = PROBES.get(path)
        if probe is not None:
            return probe(self.database)(environ, start_response)
        if path == "/metrics":
            answer = _metrics_page(werkzeug.wrappers.Request(environ))
            return answer(environ, start_response)
        return super().__call__(environ, start_response)

    def after_request(self, httprequest: Any, response: Any, seconds: float) -> None:
        super().after_request(httprequest, response, seconds)
        metrics.requests(self.route_of(httprequest.path), response.status_code, seconds)
        kind = NOTIFICATIONS.get(httprequest.path)
        if kind is not None:
            metrics.notification(kind, _notification_outcome(response))

    def on_conflict_retry(self, httprequest: Any) -> None:
        metrics.conflict_retry(self.route_of(httprequest.path))

    def handle(self, httprequest: Any) -> Any:
        document = self._document_page(httprequest)
        if document is not None:
            return document
        if httprequest.path == page.CONFIG_PATH and httprequest.method in ("GET", "HEAD"):
            return page.config_script(self._wechat_app_id())
        return super().handle(httprequest)

    def _wechat_app_id(self) -> str:
        """The app id of the "wxapi" record (what the server signs with); the settings'
        until the record exists."""
        try:
            with self.database.cursor(readonly=True) as cr:
                record = Environment(cr)["api.config"].sudo().get_wxapi()
                return record.app_id or settings.current.wechat_app_id
        except Exception:
            _logger.exception("the WeChat app id could not be read")
            return settings.current.wechat_app_id

    def check_request(self, endpoint: Any, httprequest: Any,
                      params: dict[str, Any]) -> werkzeug.wrappers.Response | None:
        reason = api_document.check_request(httprequest.path, params,
                                            httprequest.get_data(cache=True))
        return http.json_error(400, reason) if reason else None

    @staticmethod
    def _document_page(httprequest: Any) -> werkzeug.wrappers.Response | None:
        path = httprequest.path
        if not path.startswith("/api/") or httprequest.method not in ("GET", "HEAD"):
            return None
        if path == "/api/openapi.json":
            return http.Response(api_document.document_json(), content_type="application/json")
        if path in ("/api/docs", "/api/docs/"):
            return http.Response(api_document.DOCS_PAGE, content_type="text/html; charset=utf-8")
        if path.startswith("/api/docs/"):
            asset = api_document.docs_asset(path.removeprefix("/api/docs/"))
            if asset is None:
                return http.json_error(404, http.ERROR_MESSAGES[404])
            response = http.Response(asset[0], content_type=asset[1])
            response.headers["Cache-Control"] = "public, max-age=86400"
            return response
        return None


def make_app(database: Any, controllers: Iterable[type] | None = None) -> AddonApplication:
    """The application serving `controllers` (default: the five addon controllers and the
    back office)."""
    if controllers is None:
        controllers = (*CONTROLLERS, *BACKOFFICE_CONTROLLERS)
    return AddonApplication(database, controllers,
                            max_body_bytes=settings.current.max_body_bytes,
                            operator_check=is_operator, static_files=page.static_files())
