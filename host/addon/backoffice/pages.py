"""What every back-office view shares: the session guard, CSRF, templates and answers.

A view is declared with `page(path, methods)`.  Before it runs, the guard finds
the session of the request's cookie (none: a GET goes to the sign-in page, any
other method answers 401) and, on every POST, checks the form's CSRF token
(403 otherwise); nothing runs and nothing changes on a refusal.  Every answer
carries `Cache-Control: no-store` and headers that keep the pages in their own
frame and origin.
"""

from __future__ import annotations

import datetime as _dt
import functools
import hashlib
import hmac
import urllib.parse
from collections.abc import Callable
from pathlib import Path
from typing import Any

import jinja2
import werkzeug.utils

from host.addon.backoffice.session import COOKIE_NAME, Session, csrf_matches, find_session
from host.addon.operations.common import OperationRefused, shown_time
from host.framework import http

BASE = "/backoffice"
LOGIN_PATH = BASE + "/login"
CSRF_FIELD = "csrf_token"
SECURITY_HEADERS = {
    "Cache-Control": "no-store",
    "Pragma": "no-cache",
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "same-origin",
    "Content-Security-Policy": ("default-src 'self'; style-src 'self'; img-src 'self' data:; "
                                "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"),
}

STATE_NAMES = {
    "order": {"draft": "待支付", "paid": "已支付", "pick": "待取餐", "done": "已完成",
              "fail": "失败", "cancel": "已取消"},
    "line": {"wait": "等待下单", "success": "已出餐", "fail": "失败", "cancel": "已取消"},
    "refund": {"draft": "待申请", "processing": "退款处理中", "done": "退款成功",
               "refused": "微信支付拒绝", "abnormal": "退款异常", "cancel": "已人工处理"},
    "coupon": {"draft": "未兑换", "exchange": "已兑换", "done": "已使用", "void": "已作废"},
}


def yuan(fen: Any) -> str:
    """Whole fen as yuan with two decimals: 1250 -> "12.50"."""
    value = int(fen or 0)
    sign = "-" if value < 0 else ""
    return f"{sign}{abs(value) // 100}.{abs(value) % 100:02d}"


def state_name(state: Any, kind: str) -> str:
    return STATE_NAMES.get(kind, {}).get(state or "", state or "")


templates = jinja2.Environment(
    loader=jinja2.FileSystemLoader(Path(__file__).parent / "templates"),
    autoescape=True,
    undefined=jinja2.StrictUndefined,
    trim_blocks=True,
    lstrip_blocks=True,
)
templates.filters["yuan"] = yuan
templates.filters["state_name"] = state_name
templates.filters["shown_time"] = shown_time
templates.globals["BASE"] = BASE
templates.globals["STATE_NAMES"] = STATE_NAMES


def secured(response: Any) -> http.Response:
    response = http.Response.load(response)
    for name, value in SECURITY_HEADERS.items():
        response.headers[name] = value
    return response


def render(template: str, status: int = 200, **context: Any) -> http.Response:
    """A template rendered with the session's CSRF token and the page's notice."""
    current = http.request
    session: Session | None = getattr(current, "backoffice_session", None)
    args = current.httprequest.args
    notice = error = ""
    if session is not None:
        # Notices come back through the address bar, signed: nobody can make the back
        # office show words it never said.
        text, signature = args.get("notice", ""), args.get("sig", "")
        expected = _notice_signature(session, text)
        if text and hmac.compare_digest(signature.encode("utf-8"), expected.encode("utf-8")):
            kind, _, error_or_notice = text.partition(":")
            error, notice = (error_or_notice, "") if kind == "e" else ("", error_or_notice)
    html = templates.get_template(template).render(
        csrf_token=session.csrf_token if session else "",
        signed_in=session is not None, notice=notice, error=error, path=current.httprequest.path,
        **context)
    return secured(http.Response(html, status=status, content_type="text/html; charset=utf-8"))


def _notice_signature(session: Session, text: str) -> str:
    return hmac.new(session.csrf_token.encode("utf-8"), text.encode("utf-8"),
                    hashlib.sha256).hexdigest()


def redirect(location: str, notice: str = "", error: str = "") -> http.Response:
    """303 to `location` (a back-office path), carrying a signed notice or error to show."""
    session: Session | None = getattr(http.request, "backoffice_session", None)
    text = f"e:{error}" if error else (f"n:{notice}" if notice else "")
    if text and session is not None:
        query = urllib.parse.urlencode({"notice": text, "sig": _notice_signature(session, text)})
        location += ("&" if "?" in location else "?") + query
    return secured(werkzeug.utils.redirect(location, code=303))


def refusal(status: int, message: str) -> http.Response:
    return render("message.html", status=status, title=message, message=message)


def _session_of_request() -> Session | None:
    key = http.request.httprequest.cookies.get(COOKIE_NAME)
    return find_session(http.request.env, key)


def page(path: str | list[str], methods: tuple[str, ...] = ("GET",)) -> Callable:
    """Declare a back-office view, reached only with a live session (and, on POST, the
    session's CSRF token).  The view gets the query, form and path fields as keywords."""
    reads_only = set(methods) <= {"GET"}

    def decorator(view: Callable) -> Callable:
        @functools.wraps(view)
        def guarded(self: Any, **params: Any) -> Any:
            session = _session_of_request()
            httprequest = http.request.httprequest
            if session is None:
                if httprequest.method == "GET":
                    target = LOGIN_PATH + "?" + urllib.parse.urlencode(
                        {"next": httprequest.full_path.rstrip("?")})
                    return secured(werkzeug.utils.redirect(target, code=303))
                return refusal(401, "请先登录")
            http.request.backoffice_session = session
            if httprequest.method == "POST" and not csrf_matches(
                    session, httprequest.form.get(CSRF_FIELD)):
                return refusal(403, "表单已失效，请刷新页面后重试")
            return secured(view(self, **params))

        return http.route(path, auth="public", csrf=False, methods=list(methods),
                          readonly=reads_only)(guarded)

    return decorator


def form_day(text: Any) -> _dt.date | None:
    """A YYYY-MM-DD field as a date (None when empty); refused when it is not one."""
    value = str(text or "").strip()
    if not value:
        return None
    try:
        return _dt.date.fromisoformat(value)
    except ValueError as exc:
        raise OperationRefused("日期格式有误（应为 YYYY-MM-DD）") from exc


def form_list(name: str) -> list[str]:
    """Every value of a repeated form field (checkboxes)."""
    return http.request.httprequest.form.getlist(name)


def safe_next(target: Any) -> str:
    """Where to go after signing in: a back-office path of this host, nothing else."""
    text = str(target or "")
    parsed = urllib.parse.urlsplit(text)
    if (parsed.scheme or parsed.netloc or not parsed.path.startswith(BASE + "/")
            or "\\" in text or ".." in parsed.path or parsed.path.startswith(LOGIN_PATH)):
        return BASE + "/orders"
    return text
