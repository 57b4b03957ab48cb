"""WeChat's official-account interfaces: OAuth, access token, JS-SDK ticket, templates.

Tokens are stateless: each carries an HMAC, so they stay valid across a reset
and a restart of the sandbox, as a real token outlives a client's restart.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
from typing import TYPE_CHECKING, Any

from werkzeug.wrappers import Request, Response

from host.addon.services import wechat as paths

from . import data
from .replies import json_reply

if TYPE_CHECKING:
    from .app import Sandbox

_MAC_KEY = b"sorvane-sandbox-wechat"


def _mac(text: str, size: int = 16) -> str:
    return hmac.new(_MAC_KEY, text.encode("utf-8"), hashlib.sha256).hexdigest()[:size]


def _error(errcode: int, errmsg: str) -> Response:
    return json_reply({"errcode": errcode, "errmsg": errmsg})


def _credentials_error(sandbox: Sandbox, appid: str | None, secret: str | None) -> Response | None:
    config = sandbox.config
    if not appid:
        return _error(41002, "appid missing")
    if not secret:
        return _error(41004, "appsecret missing")
    if config.wechat_appid and appid != config.wechat_appid:
        return _error(40013, "invalid appid")
    if config.wechat_secret and secret != config.wechat_secret:
        return _error(40125, "invalid appsecret")
    return None


def openid_for(code: str) -> str:
    """The same authorisation code always names the same user; so does a code that
    differs only after its last "." (`code-1.2`: the same user's second visit)."""
    user = code.rsplit(".", 1)[0] if "." in code else code
    digest = hashlib.sha256(f"openid:{user}".encode()).digest()
    return "o" + base64.urlsafe_b64encode(digest).decode("ascii")[:27]


def _oauth_token(openid: str) -> str:
    return f"SBXOAUTH_{openid}_{_mac('oauth:' + openid, 24)}"


def oauth_access_token(sandbox: Sandbox, request: Request) -> Response:
    args = request.args
    refusal = _credentials_error(sandbox, args.get("appid"), args.get("secret"))
    if refusal:
        return refusal
    if args.get("grant_type") != "authorization_code":
        return _error(40002, "invalid grant_type")
    code = args.get("code")
    if not code:
        return _error(40029, "invalid code")
    # A code is good for one exchange, as WeChat's are.
    with sandbox.state.lock:
        used = code in sandbox.state.used_codes
        sandbox.state.used_codes.add(code)
    if used:
        return _error(40163, "code been used")
    openid = openid_for(code)
    return json_reply(
        {
            "access_token": _oauth_token(openid),
            "expires_in": paths.TOKEN_LIFETIME,
            "refresh_token": f"SBXREFRESH_{_mac('refresh:' + openid, 24)}",
            "openid": openid,
            "scope": "snsapi_userinfo",
            "is_snapshotuser": 0,
            "unionid": "u" + openid[1:],
        }
    )


def nickname_for(openid: str) -> str:
    index = int(hashlib.sha256(openid.encode()).hexdigest(), 16) % len(data.NICKNAMES)
    return data.NICKNAMES[index]


def user_info(sandbox: Sandbox, request: Request) -> Response:
    openid, token = request.args.get("openid", ""), request.args.get("access_token", "")
    if not openid:
        return _error(40003, "invalid openid")
    if not hmac.compare_digest(token, _oauth_token(openid)):
        return _error(40001, "invalid credential, access_token is invalid or not latest")
    return json_reply(
        {
            "openid": openid,
            "nickname": nickname_for(openid),
            "sex": 0,
            "language": "zh_CN",
            "city": "上海",
            "province": "上海",
            "country": "中国",
            "headimgurl": f"{request.host_url}images/avatar/{openid}.png",
            "privilege": [],
            "unionid": "u" + openid[1:],
        }
    )


def _access_token(sandbox: Sandbox) -> str:
    seq = sandbox.state.next("wechat_access_token")
    nonce = hashlib.sha256(f"{seq}:{id(sandbox)}".encode()).hexdigest()[:16]
    return f"SBXAT_{nonce}_{_mac('at:' + nonce)}"


def valid_access_token(token: str | None) -> bool:
    parts = (token or "").split("_")
    if len(parts) != 3 or parts[0] != "SBXAT":
        return False
    return hmac.compare_digest(parts[2], _mac("at:" + parts[1]))


def access_token(sandbox: Sandbox, request: Request) -> Response:
    args = request.args
    if args.get("grant_type") != "client_credential":
        return _error(40002, "invalid grant_type")
    refusal = _credentials_error(sandbox, args.get("appid"), args.get("secret"))
    if refusal:
        return refusal
    return json_reply({"access_token": _access_token(sandbox), "expires_in": paths.TOKEN_LIFETIME})


def _bad_token() -> Response:
    return _error(40001, "invalid credential, access_token is invalid or not latest")


def jsapi_ticket(sandbox: Sandbox, request: Request) -> Response:
    token = request.args.get("access_token")
    if not valid_access_token(token):
        return _bad_token()
    if request.args.get("type") != "jsapi":
        return _error(40097, "invalid args")
    seq = sandbox.state.next("wechat_ticket")
    return json_reply(
        {
            "errcode": 0,
            "errmsg": "ok",
            "ticket": f"SBXTICKET_{seq:04d}_{_mac('ticket:' + str(token), 24)}",
            "expires_in": paths.TOKEN_LIFETIME,
        }
    )


def template_send(sandbox: Sandbox, request: Request) -> Response:
    if not valid_access_token(request.args.get("access_token")):
        return _bad_token()
    try:
        body: Any = json.loads(request.get_data(as_text=True))
    except ValueError:
        return _error(47001, "data format error")
    if not isinstance(body, dict):
        return _error(47001, "data format error")
    if not body.get("touser"):
        return _error(40003, "invalid openid")
    if not body.get("template_id"):
        return _error(40037, "invalid template_id")
    if not isinstance(body.get("data"), dict):
        return _error(47001, "data format error")
    return json_reply({"errcode": 0, "errmsg": "ok", "msgid": sandbox.state.next("wechat_msg")})


ROUTES = {
    ("GET", paths.OAUTH_ACCESS_TOKEN): oauth_access_token,
    ("GET", paths.USER_INFO): user_info,
    ("GET", paths.ACCESS_TOKEN): access_token,
    ("GET", paths.JSAPI_TICKET): jsapi_ticket,
    ("POST", paths.TEMPLATE_SEND): template_send,
}
