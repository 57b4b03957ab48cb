"""The WeChat pick-up notice, with the access token cached in the settings store."""

from __future__ import annotations

from typing import Any

from host.addon import settings
from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.outbound import requests
from host.addon.services import wechat as forms
from host.framework import clock, http

LOG_ROLE = "微信"
TOKEN_KEY = "wechat_access_token"
TOKEN_EXPIRY_KEY = "wechat_access_token_expires_at"
# Fetch a new token this long before the old one runs out.
EXPIRY_MARGIN = 300
# WeChat's codes for an access token that is invalid or has expired.
STALE_TOKEN_CODES = {40001, 40014, 42001}


def _config():
    return http.request.env["ir.config_parameter"].sudo()


def _fetch_access_token() -> str:
    wx_api = http.request.env["api.config"].sudo().get_wxapi()
    url = settings.current.wechat_api_url + forms.access_token_query(wx_api.app_id, wx_api.secret)
    answer = requests.get(url).json()
    token = answer.get("access_token") if isinstance(answer, dict) else None
    if not token:
        create_api_log(log_title="获取微信access_token失败", log_role=LOG_ROLE, log=answer)
        raise RuntimeError("WeChat gave no access token")
    lifetime = int(answer.get("expires_in") or forms.TOKEN_LIFETIME)
    config = _config()
    config.set_param(TOKEN_KEY, token)
    config.set_param(TOKEN_EXPIRY_KEY, str(int(clock.timestamp()) + lifetime))
    return token


def access_token(refresh: bool = False) -> str:
    """The cached access token, fetched anew when missing, about to expire, or refused."""
    config = _config()
    token = config.get_param(TOKEN_KEY)
    try:
        expires_at = int(config.get_param(TOKEN_EXPIRY_KEY) or 0)
    except ValueError:
        expires_at = 0
    if refresh or not token or clock.timestamp() >= expires_at - EXPIRY_MARGIN:
        return _fetch_access_token()
    return token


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
    values = {
        "first": "尊敬的用户，您的美食下单完成，请前往餐厅初始取餐码取餐。",
        "keyword1": str(store_name),
        "keyword2": str(out_trade_no),
        # The codes arrive as the text of a list: show them without quotes.
        "keyword3": str(pick_code).replace("'", ""),
        "keyword4": str(pick_type),
        "keyword5": str(create_date),
        "remark": f"预留手机尾号：{phone}" if phone else "",
    }
    body = forms.template_message_body(str(openid), settings.current.pick_template_id, values)
    try:
        answer = _send(body, access_token())
        if isinstance(answer, dict) and answer.get("errcode") in STALE_TOKEN_CODES:
            answer = _send(body, access_token(refresh=True))
    except (requests.exceptions.RequestException, ValueError, RuntimeError, TypeError) as exc:
        # A lost notice must not undo the order's follow-up.
        create_api_log(log_title="发送取餐通知失败", log_role=LOG_ROLE, log=exc)
        return {"errcode": -1, "errmsg": f"{type(exc).__name__}: notice not sent"}
    title = "发送取餐通知失败" if forms.is_error(answer) else "发送取餐通知"
    create_api_log(log_title=title, log_role=LOG_ROLE, log=answer)
    return answer
