"""User tokens: making them and guarding routes that need a logged-in user."""

from __future__ import annotations

import functools
import json
import secrets
from collections.abc import Callable
from typing import Any

from host.framework import http

NOT_LOGGED_IN = "用户未登录"


def generate_token() -> str:
    """A new user token: 32 random bytes as URL-safe text."""
    return secrets.token_urlsafe(32)


def _request_token(kwargs: dict[str, Any]) -> str | None:
    token = kwargs.get("token")
    if token:
        return str(token)
    params = getattr(http.request, "params", None) or {}
    token = params.get("token")
    if token:
        return str(token)
    # A JSON body may carry the token too.
    body = getattr(http.request.httprequest, "data", b"") or b""
    if body[:1] == b"{":
        try:
            token = json.loads(body).get("token")
        except (ValueError, AttributeError):
            return None
    return str(token) if token else None


def _refusal() -> http.Response:
    reply = {"code": 400, "message": NOT_LOGGED_IN}
    return http.Response(json.dumps(reply), content_type="application/json")


def validate_token(route_method: Callable[..., Any]) -> Callable[..., Any]:
    """Run the route only for a known user; set `http.request.tamo_user_id` to it.

    Placed above `http.route`: the wrapper keeps the route's path and options
    (functools.wraps copies the routing attributes that `http.route` set).
    """

    @functools.wraps(route_method)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        token = _request_token(kwargs)
        if not token:
            return _refusal()
        user = http.request.env["tamo.user"].sudo().search([("token", "=", token)], limit=1)
        if not user:
            return _refusal()
        http.request.tamo_user_id = user
        return route_method(self, *args, **kwargs)

    return wrapper
