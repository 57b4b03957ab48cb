"""Sign-in and sign-out of the back office, its front door and its style sheet.

The sign-in form is guarded by a token of its own, kept in a short-lived
cookie of the sign-in page (no session exists yet to hold one).  A refused
sign-in says only that the token is not valid.
"""

from __future__ import annotations

import hmac
import logging
import secrets
from pathlib import Path
from typing import Any

import werkzeug.utils

from host.addon.backoffice import pages
from host.addon.backoffice.session import (
    COOKIE_NAME,
    COOKIE_PATH,
    LIFETIME,
    end_session,
    open_session,
)
from host.framework import http

_logger = logging.getLogger(__name__)

LOGIN_COOKIE = "sorvane_backoffice_login"
LOGIN_COOKIE_SECONDS = 30 * 60
STYLE_SHEET = (Path(__file__).parent / "static" / "backoffice.css").read_bytes()


def _cookie_options(secure: bool) -> dict[str, Any]:
    return {"httponly": True, "samesite": "Strict", "secure": secure}


def _login_page(next_path: str, error: str = "", status: int = 200) -> http.Response:
    login_token = secrets.token_urlsafe(32)
    response = pages.render("login.html", status=status, login_token=login_token,
                            next_path=pages.safe_next(next_path), login_error=error)
    response.set_cookie(LOGIN_COOKIE, login_token, max_age=LOGIN_COOKIE_SECONDS,
                        path=pages.LOGIN_PATH,
                        **_cookie_options(http.request.httprequest.scheme == "https"))
    return response


class BackofficeAuth(http.Controller):
    @http.route(pages.BASE, auth="public", csrf=False, methods=["GET"], readonly=True)
    def front_door(self) -> Any:
        return pages.secured(werkzeug.utils.redirect(pages.BASE + "/orders", code=303))

    @http.route(pages.BASE + "/static/backoffice.css", auth="public", csrf=False,
                methods=["GET"], readonly=True)
    def style_sheet(self) -> Any:
        response = http.Response(STYLE_SHEET, content_type="text/css; charset=utf-8")
        response.headers["Cache-Control"] = "public, max-age=3600"
        return response

    # One path, one route: the form (GET) and its sending (POST).
    @http.route(pages.LOGIN_PATH, auth="public", csrf=False, methods=["GET", "POST"])
    def login(self, **params: Any) -> Any:
        httprequest = http.request.httprequest
        if httprequest.method == "GET":
            return _login_page(params.get("next", ""))
        expected = httprequest.cookies.get(LOGIN_COOKIE, "")
        given = str(params.get("login_token") or "")
        next_path = str(params.get("next") or "")
        if not expected or not hmac.compare_digest(given.encode(), expected.encode()):
            return _login_page(next_path, "页面已过期，请重新登录", status=403)
        opened = open_session(http.request.env, str(params.get("token") or "").strip())
        if opened is None:
            _logger.warning("back office: sign-in refused")
            return _login_page(next_path, "操作员凭证无效", status=401)
        key, _session = opened
        response = pages.secured(werkzeug.utils.redirect(pages.safe_next(next_path), code=303))
        secure = httprequest.scheme == "https"
        response.set_cookie(COOKIE_NAME, key, max_age=int(LIFETIME.total_seconds()),
                            path=COOKIE_PATH, **_cookie_options(secure))
        response.delete_cookie(LOGIN_COOKIE, path=pages.LOGIN_PATH, **_cookie_options(secure))
        return response

    @pages.page(pages.BASE + "/logout", methods=("POST",))
    def logout(self, **params: Any) -> Any:
        end_session(http.request.env, http.request.backoffice_session)
        response = pages.secured(werkzeug.utils.redirect(pages.LOGIN_PATH, code=303))
        response.delete_cookie(COOKIE_NAME, path=COOKIE_PATH, httponly=True, samesite="Strict",
                               secure=http.request.httprequest.scheme == "https")
        return response
