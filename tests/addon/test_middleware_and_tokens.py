"""Middleware login (`tamo_login`) and user tokens (`generate_token`, `validate_token`)."""

from __future__ import annotations

import re

import pytest

from host.addon import settings
from host.addon.helpers import generate_token, tamo_login
from host.framework import http


def _stored_token() -> str:
    return http.request.env["ir.config_parameter"].sudo().get_param("token")


def test_login_stores_a_fresh_token_and_returns_the_payload_with_it(in_request, sandbox):
    payload = {"token": "expired", "cityname": "上海", "gbcitycode": "310000", "keyword": ""}

    renewed, stored = in_request(lambda: (tamo_login(payload), _stored_token())).value
    assert list(renewed) == list(payload)  # same keys, same order
    assert renewed == {**payload, "token": stored}
    assert stored != "expired"
    assert payload["token"] == "expired"  # the caller's payload is left alone
    (login, ) = sandbox.calls("/TAMOCore.asmx/TAMO_Login")
    assert login["json"]["account"] == settings.current.middleware_user

    # A caller that read the token before another request renewed it uses the new one.
    again, _ = in_request(lambda: (tamo_login(payload), _stored_token())).value
    assert again["token"] == stored
    assert len(sandbox.calls("/TAMOCore.asmx/TAMO_Login")) == 1
    # The stored token itself expired: a new login, a new token.
    newer, newer_stored = in_request(lambda: (tamo_login(renewed), _stored_token())).value
    assert newer["token"] == newer_stored != stored
    assert len(sandbox.calls("/TAMOCore.asmx/TAMO_Login")) == 2


@pytest.mark.parametrize("problem", ["wrong_password", "http500", "refused"])
def test_failed_login_raises_and_keeps_the_old_token(in_request, addon_env, sandbox, problem):
    addon_env["ir.config_parameter"].set_param("token", "old-token")
    if problem == "wrong_password":
        settings.configure(middleware_password="not-the-password")
    elif problem == "http500":
        sandbox.switch(middleware_fault="http500")
    else:
        settings.configure(middleware_url=sandbox.unused_url())

    run = in_request(lambda: tamo_login({"token": "old-token"}))

    assert run.status == 500
    assert addon_env["ir.config_parameter"].get_param("token") == "old-token"


def test_generated_tokens_are_long_url_safe_and_new():
    tokens = {generate_token() for _ in range(50)}
    assert len(tokens) == 50
    assert all(re.fullmatch(r"[A-Za-z0-9_-]{43}", token) for token in tokens)


@pytest.mark.parametrize(
    ("form", "expected"),
    [
        ({}, {"code": 400, "message": "用户未登录"}),
        ({"token": ""}, {"code": 400, "message": "用户未登录"}),
        ({"token": "no-such-token"}, {"code": 400, "message": "用户未登录"}),
        ({"token": "tok-1"}, {"name": "张三", "code": 200, "message": "success"}),
    ],
    ids=["missing", "empty", "unknown", "known"],
)
def test_validate_token_guards_the_route(client, form, expected):
    client.make_user(token="tok-1", name="张三")
    reply = client.post_form("/api/post_user_info", **form)
    assert reply.status == 200
    assert reply.json == expected


def test_validate_token_keeps_the_route_options(client):
    # Declared POST-only with CORS: the framework still sees both through the decorator.
    assert client.request("GET", "/api/post_user_info").status == 405
    preflight = client.request("OPTIONS", "/api/post_user_info")
    assert preflight.status == 204
    assert preflight.headers["Access-Control-Allow-Origin"] == "*"
