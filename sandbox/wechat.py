"""WeChat's official-account interfaces: OAuth, access token, JS-SDK ticket, templates.

Access tokens carry their time of issue and an HMAC, so they stay valid across a
reset and a restart of the sandbox for their 7,200 seconds, as a real token
outlives a client's restart.  What the sandbox remembers (until a reset) is
which token `/cgi-bin/token` replaced: the replaced one ends 5 minutes later.
`/cgi-bin/stable_token` hands out the current stable token and replaces nothing.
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
# An OAuth code is exchanged within this many seconds of its issue.
CODE_LIFETIME = 300
# A replaced access token stays valid this long.
TOKEN_OVERLAP = 300
# Template fields WeChat no longer shows to the user.
HIDDEN_FIELDS = ("first", "remark")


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


def _oauth_token(openid: str, scope: str = "snsapi_userinfo") -> str:
    # The user-info scope is kept in the token: a base-scope token reads no user info.
    kind = "U" if scope == "snsapi_userinfo" else "B"
    return f"SBXOAUTH{kind}_{openid}_{_mac(f'oauth:{kind}:' + openid, 24)}"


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
    state = sandbox.state
    now = sandbox.clock()
    # A code is good for one exchange within 5 minutes of its issue, as WeChat's are.
    # One the sandbox did not issue (`POST /sandbox/oauth_code`) counts as issued now.
    with state.lock:
        used = code in state.used_codes
        state.used_codes.add(code)
        issued_at, scope = state.oauth_codes.get(code, (now, "snsapi_userinfo"))
    if used:
        return _error(40163, "code been used")
    if now - issued_at > CODE_LIFETIME:
        return _error(40029, "invalid code")
    openid = openid_for(code)
    answer: dict[str, Any] = {
        "access_token": _oauth_token(openid, scope),
        "expires_in": paths.TOKEN_LIFETIME,
        "refresh_token": f"SBXREFRESH_{_mac('refresh:' + openid, 24)}",
        "openid": openid,
        "scope": scope,
        "is_snapshotuser": 0,
    }
    if _with_unionid(sandbox, scope):
        answer["unionid"] = unionid_for(openid)
    return json_reply(answer)


def _with_unionid(sandbox: Sandbox, scope: str) -> bool:
    """Only the user-info scope, on an account bound to an open platform, names the union id."""
    return scope == "snsapi_userinfo" and bool(sandbox.state.get("wechat_open_platform"))


def unionid_for(openid: str) -> str:
    return "u" + openid[1:]


def issue_code(sandbox: Sandbox, user: str, scope: str = "snsapi_userinfo") -> str:
    """A code as WeChat's redirect gives the page: for `user`, valid 5 minutes from now."""
    state = sandbox.state
    code = f"{user}.{state.next('oauth_code')}"
    with state.lock:
        state.oauth_codes[code] = (sandbox.clock(), scope)
    return code


def nickname_for(openid: str) -> str:
    index = int(hashlib.sha256(openid.encode()).hexdigest(), 16) % len(data.NICKNAMES)
    return data.NICKNAMES[index]


def user_info(sandbox: Sandbox, request: Request) -> Response:
    openid, token = request.args.get("openid", ""), request.args.get("access_token", "")
    if not openid:
        return _error(40003, "invalid openid")
    if hmac.compare_digest(token, _oauth_token(openid, "snsapi_base")):
        return _error(48001, "api unauthorized")
    if not hmac.compare_digest(token, _oauth_token(openid)):
        return _error(40001, "invalid credential, access_token is invalid or not latest")
    answer = {
            "openid": openid,
            "nickname": nickname_for(openid),
            "sex": 0,
            "language": "zh_CN",
            "city": "上海",
            "province": "上海",
            "country": "中国",
            "headimgurl": f"{request.host_url}images/avatar/{openid}.png",
            "privilege": [],
    }
    if _with_unionid(sandbox, "snsapi_userinfo"):
        answer["unionid"] = unionid_for(openid)
    return json_reply(answer)


def _access_token(sandbox: Sandbox, kind: str) -> str:
    """A new token of `kind` ("AT": /cgi-bin/token, "ST": stable), issued now."""
    issued = int(sandbox.clock())
    seq = sandbox.state.next("wechat_access_token")
    nonce = hashlib.sha256(f"{seq}:{id(sandbox)}".encode()).hexdigest()[:12]
    body = f"{kind}{issued}-{nonce}"
    return f"SBXAT_{body}_{_mac('at:' + body)}"


def _issued_at(token: str | None) -> int | None:
    """When a token the sandbox made was issued; None for anything else."""
    parts = (token or "").split("_")
    if len(parts) != 3 or parts[0] != "SBXAT":
        return None
    if not hmac.compare_digest(parts[2], _mac("at:" + parts[1])):
        return None
    try:
        return int(parts[1][2:].split("-", 1)[0])
    except ValueError:
        return None


def token_problem(sandbox: Sandbox, token: str | None) -> Response | None:
    """The refusal of an access token that is not, or no longer, valid."""
    issued = _issued_at(token)
    if issued is None:
        return _bad_token()
    now = sandbox.clock()
    if now >= issued + paths.TOKEN_LIFETIME:
        return _error(42001, "access_token expired")
    with sandbox.state.lock:
        ends = sandbox.state.replaced_tokens.get(str(token))
    if ends is not None and now >= ends:
        return _bad_token()
    return None


def _credentials(sandbox: Sandbox, values: Any) -> Response | None:
    if values.get("grant_type") != "client_credential":
        return _error(40002, "invalid grant_type")
    return _credentials_error(sandbox, values.get("appid"), values.get("secret"))


def access_token(sandbox: Sandbox, request: Request) -> Response:
    """GET /cgi-bin/token: a new token each time, ending the previous one 5 minutes later."""
    refusal = _credentials(sandbox, request.args)
    if refusal:
        return refusal
    state = sandbox.state
    now = sandbox.clock()
    with state.lock:
        day = int(now // 86400)
        used = state.token_calls.get(day, 0)
        if used >= state.get("wechat_token_quota"):
            return _error(45009, "reach max api daily quota limit")
        state.token_calls[day] = used + 1
        token = _access_token(sandbox, "AT")
        if state.current_token:
            state.replaced_tokens[state.current_token] = now + TOKEN_OVERLAP
        state.current_token = token
    return json_reply({"access_token": token, "expires_in": paths.TOKEN_LIFETIME})


def _json_object(request: Request) -> dict[str, Any] | None:
    """The request's JSON body when it is an object; None for anything else."""
    try:
        body: Any = json.loads(request.get_data(as_text=True))
    except ValueError:
        return None
    return body if isinstance(body, dict) else None


def stable_token(sandbox: Sandbox, request: Request) -> Response:
    """POST /cgi-bin/stable_token: the current stable token, replacing nothing; with
    `force_refresh` a new one, the previous staying valid 5 minutes."""
    body = _json_object(request)
    if body is None:
        return _error(47001, "data format error")
    refusal = _credentials(sandbox, body)
    if refusal:
        return refusal
    state = sandbox.state
    now = sandbox.clock()
    with state.lock:
        token = state.stable_token
        issued = _issued_at(token) if token else None
        fresh = issued is not None and now < issued + paths.TOKEN_LIFETIME
        if body.get("force_refresh") or not fresh:
            if token and fresh:
                state.replaced_tokens[token] = now + TOKEN_OVERLAP
            token = _access_token(sandbox, "ST")
            state.stable_token = token
            issued = int(now)
    assert issued is not None
    remaining = int(issued + paths.TOKEN_LIFETIME - now)
    return json_reply({"access_token": token, "expires_in": remaining})


def _bad_token() -> Response:
    return _error(40001, "invalid credential, access_token is invalid or not latest")


def jsapi_ticket(sandbox: Sandbox, request: Request) -> Response:
    token = request.args.get("access_token")
    refusal = token_problem(sandbox, token)
    if refusal:
        return refusal
    if request.args.get("type") != "jsapi":
        return _error(40097, "invalid args")
    return json_reply(
        {
            "errcode": 0,
            "errmsg": "ok",
            "ticket": ticket_issued_at(int(sandbox.clock())),
            "expires_in": paths.TOKEN_LIFETIME,
        }
    )


def ticket_issued_at(issued: int) -> str:
    """The JS-SDK ticket of that second: the same for every call within it, and found
    again from its time alone, so that a page's signature can be checked after the
    sandbox restarted (the host keeps its ticket for two hours)."""
    return f"SBXTICKET_{issued}_{_mac(f'ticket:{issued}', 24)}"


def template_send(sandbox: Sandbox, request: Request) -> Response:
    refusal = token_problem(sandbox, request.args.get("access_token"))
    if refusal:
        return refusal
    body = _json_object(request)
    if body is None:
        return _error(47001, "data format error")
    if not body.get("touser"):
        return _error(40003, "invalid openid")
    if not body.get("template_id"):
        return _error(40037, "invalid template_id")
    if not isinstance(body.get("data"), dict):
        return _error(47001, "data format error")
    if body["touser"] in (sandbox.state.get("wechat_not_following") or []):
        return _error(43004, "require subscribe")
    # The user sees the keyword fields only: "first" and "remark" are no longer shown.
    shown = {name: field for name, field in body["data"].items() if name not in HIDDEN_FIELDS}
    sandbox.state.record({
        "service": "shown", "method": "SHOW", "path": "template message", "query": {},
        "json": {"touser": body["touser"], "template_id": body["template_id"], "shown": shown},
        "body": None, "headers": {}, "status": None,
    })
    return json_reply({"errcode": 0, "errmsg": "ok", "msgid": sandbox.state.next("wechat_msg")})


ROUTES = {
    ("GET", paths.OAUTH_ACCESS_TOKEN): oauth_access_token,
    ("GET", paths.USER_INFO): user_info,
    ("GET", paths.ACCESS_TOKEN): access_token,
    ("POST", paths.STABLE_TOKEN): stable_token,
    ("GET", paths.JSAPI_TICKET): jsapi_ticket,
    ("POST", paths.TEMPLATE_SEND): template_send,
}
