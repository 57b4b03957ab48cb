"""The WeChat pick-up notice, and the deployment's one access token, cached in the
settings store and shared by every process."""

from __future__ import annotations

from typing import Any

from host.addon import settings
from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.outbound import requests
from host.addon.helpers.steps import commit_step, end_reading
from host.addon.services import wechat as forms
from host.framework import clock, http

LOG_ROLE = "微信"
TOKEN_KEY = "wechat_access_token"
TOKEN_EXPIRY_KEY = "wechat_access_token_expires_at"
TOKEN_RENEW_KEY = "wechat_access_token_renew_at"
# Until then one process is fetching a new token; the others keep the current one.
REFRESH_LEASE_KEY = "wechat_access_token_refreshing_until"
# Fetch a new token this long before the old one runs out (at most half its life).
EXPIRY_MARGIN = 300
# WeChat's codes for an access token that is invalid or has expired.
STALE_TOKEN_CODES = {40001, 40014, 42001}
# WeChat's answer to a template message for a user who does not follow the account.
NOT_FOLLOWING = 43004


class AccessTokenRefused(RuntimeError):
    """WeChat gave no access token; `answer` is what it said."""

    def __init__(self, answer: Any) -> None:
        super().__init__("WeChat gave no access token")
        self.answer = answer


def _config():
    return http.request.env["ir.config_parameter"].sudo()


def _as_int(text: str | None) -> int:
    try:
        return int(text or 0)
    except ValueError:
        return 0


def _cached() -> tuple[str, int, int]:
    """The token, when it ends, and when to fetch the next one (one statement)."""
    stored = _config().get_params(TOKEN_KEY, TOKEN_EXPIRY_KEY, TOKEN_RENEW_KEY)
    return (stored.get(TOKEN_KEY) or "", _as_int(stored.get(TOKEN_EXPIRY_KEY)),
            _as_int(stored.get(TOKEN_RENEW_KEY)))


def _take_refresh_lease() -> bool:
    """Whether this process is the one to fetch a new token now (committed at once)."""
    def claim() -> bool:
        config = _config()
        config.search([("key", "=", REFRESH_LEASE_KEY)]).lock_for_update()
        try:
            until = float(config.get_param(REFRESH_LEASE_KEY) or 0)
        except ValueError:
            until = 0.0
        now = clock.timestamp()
        if until > now:
            return False
        current = settings.current
        config.set_param(REFRESH_LEASE_KEY, str(int(now + current.connect_timeout
                                                    + current.read_timeout + 1)))
        return True

    return commit_step(http.request.env, claim)


def _fetch_access_token(force: bool) -> str:
    """The stable token from WeChat, kept for every process of the deployment.

    The stable token ends no token that another process holds, so a refresh
    here never breaks a call running elsewhere.
    """
    env = http.request.env
    wx_api = env["api.config"].sudo().get_wxapi()
    body = forms.stable_token_body(wx_api.app_id or "", wx_api.secret or "", force)
    end_reading(env)
    try:
        answer = requests.post(settings.current.wechat_api_url + forms.STABLE_TOKEN,
                               json=body).json()
    except (requests.exceptions.RequestException, ValueError):
        # No answer to go by: the caller fails as on any outage; the next one tries.
        commit_step(env, lambda: _config().set_param(REFRESH_LEASE_KEY, False))
        raise
    token = answer.get("access_token") if isinstance(answer, dict) else None
    if not isinstance(token, str) or not token:
        create_api_log(log_title="获取微信access_token失败", log_role=LOG_ROLE, log=answer)
        commit_step(env, lambda: _config().set_param(REFRESH_LEASE_KEY, False))
        raise AccessTokenRefused(answer)
    # Taken as given: WeChat may hand out a token with less than 7,200 s left.
    lifetime = answer.get("expires_in")
    if not isinstance(lifetime, int) or isinstance(lifetime, bool) or lifetime <= 0:
        lifetime = forms.TOKEN_LIFETIME

    now = int(clock.timestamp())

    def store() -> None:
        config = _config()
        config.set_param(TOKEN_KEY, token)
        config.set_param(TOKEN_EXPIRY_KEY, str(now + lifetime))
        config.set_param(TOKEN_RENEW_KEY,
                         str(now + lifetime - min(EXPIRY_MARGIN, lifetime // 2)))
        config.set_param(REFRESH_LEASE_KEY, False)

    commit_step(env, store)
    return token


def wechat_access_token(refresh: bool = False) -> str:
    """The deployment's access token, from the records; fetched anew (by one process
    at a time) when missing, about to expire, or refused (`refresh`).

    Raises AccessTokenRefused when WeChat refuses, the client's error when it does
    not answer or answers what is not JSON.  Commits the caller's
    transaction when it fetches: call it before writing anything.
    """
    token, _, renew_at = _cached()
    if token and not refresh and clock.timestamp() < renew_at:
        return token
    if not _take_refresh_lease():
        # Another process is fetching: the current token serves until it ends.
        token, expires_at, _ = _cached()
        if token and not refresh and clock.timestamp() < expires_at:
            return token
    return _fetch_access_token(force=refresh)


def _send(body: dict[str, Any], token: str) -> Any:
    url = settings.current.wechat_api_url + forms.template_send_path(token)
    return requests.post(url, json=body).json()


def post_pick_message(
    openid: Any = "",
    store_name: Any = "",
    out_trade_no: Any = "",
    pick_code: Any = "",
    pick_type: Any = "",
    create_date: Any = "",
    phone: Any = "",
) -> dict[str, Any]:
    """Send the pick-up notice; returns WeChat's answer.

    A notice that cannot be sent is logged and reported in the answer, never
    raised: the order's follow-up must not be undone for a missed message.
    """
    # WeChat shows the keyword fields only ("first" and "remark" are no longer shown):
    # what the user must read goes there.
    values = {
        "keyword1": str(store_name),
        "keyword2": str(out_trade_no),
        # The codes arrive as the text of a list: show them without quotes.
        "keyword3": str(pick_code).replace("'", ""),
        "keyword4": f"{pick_type}（预留手机尾号{phone}）" if phone else str(pick_type),
        "keyword5": str(create_date),
    }
    body = forms.template_message_body(str(openid), settings.current.pick_template_id, values)
    try:
        answer = send_template(body)
    except (requests.exceptions.RequestException, ValueError, RuntimeError, TypeError) as exc:
        # A lost notice must not undo the order's follow-up.
        create_api_log(log_title="发送取餐通知失败", log_role=LOG_ROLE, log=exc)
        return {"errcode": -1, "errmsg": f"{type(exc).__name__}: notice not sent"}
    log_template_answer("发送取餐通知", str(openid), answer)
    return answer


def send_template(body: dict[str, Any]) -> Any:
    """Send a template message with the deployment's token (renewed once when refused)."""
    answer = _send(body, wechat_access_token())
    if isinstance(answer, dict) and answer.get("errcode") in STALE_TOKEN_CODES:
        answer = _send(body, wechat_access_token(refresh=True))
    return answer


def log_template_answer(title: str, openid: str, answer: Any) -> None:
    """Keep WeChat's answer; a user who does not follow the account is named for the
    operator, who cannot reach that user by template message."""
    if isinstance(answer, dict) and answer.get("errcode") == NOT_FOLLOWING:
        create_api_log(log_title="not a follower", log_role=LOG_ROLE,
                       log={"openid": openid, "answer": answer})
        return
    create_api_log(log_title=title + ("失败" if forms.is_error(answer) else ""),
                   log_role=LOG_ROLE, log=answer)
