"""Logging in to the ordering middleware when its token has expired."""

from __future__ import annotations

from typing import Any

from host.addon import settings
from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.outbound import requests
from host.addon.services import middleware as forms
from host.framework import http

LOG_ROLE = "卡券后台"


def tamo_login(payload: dict[str, Any]) -> dict[str, Any]:
    """Log in with the deployment's account, store the new token, return the payload with it.

    Raises when the middleware refuses the login or cannot be reached; the
    callers treat that like any other failed middleware call.
    """
    current = settings.current
    # One host logs in at a time: the others wait for the stored token's row and
    # use the token it brought (on PostgreSQL their request runs again and reads it).
    stored = http.request.env["ir.config_parameter"].sudo().search([("key", "=", "token")],
                                                                   limit=1)
    if stored:
        stored.lock_for_update()
        if stored.value and stored.value != payload.get("token"):
            return forms.with_token(payload, stored.value)
    body = forms.login_payload(current.middleware_user, current.middleware_password)
    response = requests.post(current.middleware_url + forms.LOGIN, json=body)
    try:
        answer = response.json()
    except ValueError:
        create_api_log(log_title="登录卡券后台失败", log_role=LOG_ROLE, log=response)
        raise
    try:
        token = forms.login_token(answer)
    except ValueError:
        create_api_log(log_title="登录卡券后台失败", log_role=LOG_ROLE, log=answer)
        raise
    http.request.env["ir.config_parameter"].sudo().set_param("token", token)
    create_api_log(log_title="登录卡券后台", log_role=LOG_ROLE, log="token renewed")
    return forms.with_token(payload, token)
