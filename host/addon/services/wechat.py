"""Paths and forms of WeChat's official-account interfaces."""

from __future__ import annotations

from typing import Any

OAUTH_ACCESS_TOKEN = "/sns/oauth2/access_token"
USER_INFO = "/sns/userinfo"
ACCESS_TOKEN = "/cgi-bin/token"
# POST JSON; hands out the current token without ending the one others hold.
STABLE_TOKEN = "/cgi-bin/stable_token"
JSAPI_TICKET = "/cgi-bin/ticket/getticket"
TEMPLATE_SEND = "/cgi-bin/message/template/send"

# Access tokens and tickets live 7200 seconds.
TOKEN_LIFETIME = 7200


def access_token_query(appid: str, secret: str) -> str:
    return f"{ACCESS_TOKEN}?grant_type=client_credential&appid={appid}&secret={secret}"


def stable_token_body(appid: str, secret: str, force_refresh: bool = False) -> dict[str, Any]:
    return {"grant_type": "client_credential", "appid": appid, "secret": secret,
            "force_refresh": force_refresh}


def template_send_path(access_token: str) -> str:
    return f"{TEMPLATE_SEND}?access_token={access_token}"


def template_message_body(
    touser: str, template_id: str, values: dict[str, str], url: str = ""
) -> dict[str, Any]:
    """A template message; each field of `values` becomes `{"value": ...}`."""
    return {
        "touser": touser,
        "template_id": template_id,
        "url": url,
        "data": {name: {"value": value} for name, value in values.items()},
    }


def is_error(answer: Any) -> bool:
    """WeChat answers errors with a non-zero `errcode`."""
    return not isinstance(answer, dict) or bool(answer.get("errcode"))
