"""What WeChat shows inside the browser: the OAuth login page and the JS-SDK.

- `GET /wechat/connect/oauth2/authorize?appid=..&redirect_uri=..&response_type=code
  &scope=..&state=..`: with `snsapi_base`, straight back to `redirect_uri` with `code`
  and `state`; with `snsapi_userinfo`, a page asking the user to allow the login first
  (allowing redirects back with `code` and `state`, refusing with `state` alone).  The
  browser is one WeChat user, remembered in a cookie, so a second visit logs the same
  user in again.
- `GET /wechat/open/js/jweixin-1.6.0.js`: a stand-in of WeChat's JS-SDK with
  `wx.config`, `wx.ready`, `wx.error` and, outside WeChat, a `WeixinJSBridge` whose
  `getBrandWCPayRequest` lets the user confirm or cancel and completes the payment
  through `/sandbox/pay`.  `wx.config` has its signature checked by
  `POST /sandbox/jssdk_config`, as WeChat checks it against the tickets it issued.
"""

from __future__ import annotations

import hashlib
import html
import secrets
from pathlib import Path
from typing import TYPE_CHECKING, Any
from urllib.parse import urlencode, urlsplit

from werkzeug.wrappers import Request, Response

from host.addon.services import wechat as paths
from host.addon.services import wechatpay as pay_forms

from . import wechat
from .replies import json_reply, text_reply

if TYPE_CHECKING:
    from .app import Sandbox

AUTHORIZE_PATH = "/connect/oauth2/authorize"
JSSDK_PATH = "/open/js/jweixin-1.6.0.js"
USER_COOKIE = "sbx_wechat_user"
SCOPES = ("snsapi_base", "snsapi_userinfo")
JSSDK_SOURCE = Path(__file__).resolve().parent / "web" / "jweixin.js"
# A signature is good this long around its time stamp.
SIGNATURE_WINDOW = 7200


def _with_query(url: str, values: dict[str, str]) -> str:
    joiner = "&" if urlsplit(url).query else "?"
    return url.split("#", 1)[0] + joiner + urlencode(values)


def _redirect(location: str) -> Response:
    response = Response(status=302)
    response.headers["Location"] = location
    return response


def _login_refusal(message: str) -> Response:
    page = (f"<!doctype html><meta charset='utf-8'><title>微信登录</title>"
            f"<p>{html.escape(message)}</p>")
    return text_reply(page, status=400, content_type="text/html; charset=utf-8")


def authorize(sandbox: Sandbox, request: Request) -> Response:
    args = request.args
    redirect_uri, scope = args.get("redirect_uri", ""), args.get("scope", "")
    appid = args.get("appid", "")
    if not appid or (sandbox.config.wechat_appid and appid != sandbox.config.wechat_appid):
        return _login_refusal("appid 有误（10003）")
    if urlsplit(redirect_uri).scheme not in ("http", "https") or not urlsplit(redirect_uri).netloc:
        return _login_refusal("redirect_uri 参数错误（10003）")
    if args.get("response_type") != "code" or scope not in SCOPES:
        return _login_refusal("scope 参数错误或没有 scope 权限（10005）")
    user = request.cookies.get(USER_COOKIE) or f"h5-{secrets.token_hex(6)}"
    back = {"state": args.get("state", "")}
    decision = args.get("decision")
    if scope == "snsapi_base" or decision == "allow":
        code = wechat.issue_code(sandbox, user, scope)
        response = _redirect(_with_query(redirect_uri, {"code": code, **back}))
    elif decision == "deny":
        response = _redirect(_with_query(redirect_uri, back))
    else:
        response = _confirm_page(request, appid)
    response.set_cookie(USER_COOKIE, user, max_age=365 * 86400, path="/wechat", httponly=True,
                        samesite="Lax")
    return response


def _confirm_page(request: Request, appid: str) -> Response:
    asked = request.args.to_dict()
    allow = html.escape(_with_query(request.base_url, {**asked, "decision": "allow"}))
    deny = html.escape(_with_query(request.base_url, {**asked, "decision": "deny"}))
    page = f"""<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>微信授权登录</title>
<style>
body {{ margin: 0; font-family: system-ui, sans-serif; background: #ededed; color: #111; }}
main {{ max-width: 420px; margin: 0 auto; padding: 48px 24px; text-align: center; }}
.app {{ font-size: 18px; margin: 16px 0 8px; }}
.ask {{ color: #555; margin-bottom: 40px; }}
a {{ display: block; padding: 12px; border-radius: 8px; margin: 12px 0; text-decoration: none;
     font-size: 17px; }}
.allow {{ background: #07c160; color: #fff; }}
.deny {{ background: #fff; color: #07c160; }}
.note {{ color: #999; font-size: 12px; margin-top: 32px; }}
</style></head>
<body><main>
<div class="app">公众号 {html.escape(appid)}</div>
<p class="ask">申请获取你的昵称、头像</p>
<a class="allow" id="allow" href="{allow}">允许</a>
<a class="deny" id="deny" href="{deny}">拒绝</a>
<p class="note">沙盒中的微信授权页</p>
</main></body></html>"""
    return text_reply(page, content_type="text/html; charset=utf-8")


def jssdk_script(sandbox: Sandbox, request: Request) -> Response:
    response = text_reply(JSSDK_SOURCE.read_text(encoding="utf-8"),
                          content_type="text/javascript; charset=utf-8")
    response.headers["Cache-Control"] = "no-cache"
    return response


def signature_of(ticket: str, nonce: str, timestamp: str, url: str) -> str:
    text = f"jsapi_ticket={ticket}&noncestr={nonce}&timestamp={timestamp}&url={url}"
    return hashlib.sha1(text.encode("utf-8")).hexdigest()


def check_config(sandbox: Sandbox, body: dict[str, Any]) -> Response:
    """`wx.config`'s check: the signature must be one of a ticket WeChat issued over
    the page's own address (without its `#` part)."""
    url = str(body.get("url") or "").split("#", 1)[0]
    nonce, signature = str(body.get("nonceStr") or ""), str(body.get("signature") or "")
    try:
        timestamp = int(body.get("timestamp"))  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return json_reply({"errMsg": "config:invalid timestamp"}, status=400)
    if abs(sandbox.clock() - timestamp) > SIGNATURE_WINDOW:
        return json_reply({"errMsg": "config:invalid timestamp"}, status=400)
    # Every ticket still valid now: one per second of the last two hours.
    now = int(sandbox.clock())
    for issued in range(now, now - paths.TOKEN_LIFETIME - 1, -1):
        ticket = wechat.ticket_issued_at(issued)
        if secrets.compare_digest(signature_of(ticket, nonce, str(timestamp), url), signature):
            return json_reply({"errMsg": "config:ok"})
    return json_reply({"errMsg": "config:invalid signature", "url": url}, status=400)


def cors(response: Response) -> Response:
    """The page that uses the JS-SDK lives on another origin than the sandbox."""
    response.headers["Access-Control-Allow-Origin"] = "*"
    response.headers["Access-Control-Allow-Methods"] = "POST, OPTIONS"
    response.headers["Access-Control-Allow-Headers"] = "Content-Type"
    return response


ROUTES = {
    ("GET", AUTHORIZE_PATH): authorize,
    ("GET", JSSDK_PATH): jssdk_script,
}


def pay_request_problem(sandbox: Sandbox, params: dict[str, Any]) -> tuple[str, str]:
    """(prepay_id, problem) of `getBrandWCPayRequest`'s parameters: the merchant's
    signature over app id, time stamp, nonce and package, for an order of that app."""
    package = str(params.get("package") or "")
    prepay_id = package.removeprefix("prepay_id=")
    if not package.startswith("prepay_id=") or not prepay_id:
        return "", "package 有误"
    if params.get("signType") != "RSA":
        return prepay_id, "signType 有误"
    state = sandbox.state
    with state.lock:
        order = state.pay_orders.get(state.prepay_ids.get(prepay_id, ""))
        appid = order["appid"] if order else None
    if order is None:
        return prepay_id, "prepay_id 不存在"
    if params.get("appId") != appid:
        return prepay_id, "appId 与下单时不符"
    message = pay_forms.pay_sign_message(str(params.get("appId")), str(params.get("timeStamp")),
                                         str(params.get("nonceStr")), package)
    if not pay_forms.verify(sandbox.merchant_public_key(), message, str(params.get("paySign"))):
        return prepay_id, "支付签名有误"
    return prepay_id, ""
