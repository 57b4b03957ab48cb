"""The user controller through the host's HTTP layer, with the sandbox playing WeChat."""

from __future__ import annotations

import json
import logging
import threading
from typing import Any

import pytest
import requests as http_client

from host.addon.controllers import user as user_module
from sandbox import wechat as wechat_sandbox

USERINFO_PATH = "/wechat/sns/userinfo"
ACCESS_TOKEN_PATH = "/wechat/sns/oauth2/access_token"


@pytest.fixture
def wxapi(client: Any) -> Any:
    return client.env["api.config"].create(
        {"name": "wxapi", "app_id": "wx-app-1", "secret": "wx-secret-1"}
    )


def _body(**reply: Any) -> str:
    return json.dumps(reply)


# -- keyword lists ------------------------------------------------------------------------
@pytest.mark.parametrize(
    ("stored", "expected"),
    [
        ("汉堡，鸡翅，可乐", ["汉堡", "鸡翅", "可乐"]),
        # Only the full-width comma separates; pieces are kept as they are.
        ("汉堡,鸡翅", ["汉堡,鸡翅"]),
        ("汉堡，，可乐", ["汉堡", "", "可乐"]),
        ("，汉堡， 可乐，", ["", "汉堡", " 可乐", ""]),
        # A list left blank in the back office has no keywords (not an error answer).
        (False, []),
        (None, "no record"),
    ],
)
def test_keyword_config(client: Any, stored: Any, expected: Any) -> None:
    if expected != "no record":
        client.env["keyword.config"].create({"name": "hot", "keyword": stored})
    else:
        client.env["keyword.config"].create({"name": "other", "keyword": "汉堡"})
        expected = []
    reply = client.post_form("/api/post_keyword_config", type="hot")
    assert reply.status == 200
    assert reply.text == _body(code=200, data=expected, message="success")


def test_keyword_config_without_type_is_an_error_answer(client: Any) -> None:
    reply = client.post_form("/api/post_keyword_config")
    assert (reply.status, reply.json) == (400, {"code": 400, "message": "缺少字段：type"})


# -- token check ----------------------------------------------------------------------------
@pytest.mark.parametrize(("token", "state"), [("tok-known", True), ("tok-unknown", False)])
def test_user_token(client: Any, token: str, state: bool) -> None:
    client.make_user(token="tok-known")
    reply = client.post_form("/api/post_user_token", token=token)
    assert reply.text == _body(code=200, data={"state": state}, message="success")


# -- login ----------------------------------------------------------------------------------
def _login(client: Any, code: str = "code-1") -> Any:
    reply = client.post_form("/api/post_user_login", code=code)
    assert reply.status == 200, reply.text
    return reply


def test_first_and_second_login(client: Any, sandbox: Any, wxapi: Any) -> None:
    first = _login(client)
    token = first.json["data"]["token"]
    assert first.text == _body(data={"token": token}, code=200, message="登录用户成功")
    users = client.env["tamo.user"].search([])
    assert len(users) == 1
    assert users.token == token
    openid = sandbox.calls(ACCESS_TOKEN_PATH)[0]
    assert openid["query"] == {
        "appid": "wx-app-1", "secret": "wx-secret-1", "code": "code-1",
        "grant_type": "authorization_code",
    }
    info_call = sandbox.calls(USERINFO_PATH)[0]
    assert info_call["query"]["lang"] == "zh_CN"
    assert users.openid == info_call["query"]["openid"]
    assert users.unionid == "u" + users.openid[1:]

    # The next visit brings a new code for the same user.
    second = _login(client, "code-1.2")
    assert second.text == first.text
    assert len(client.env["tamo.user"].search([])) == 1
    # Both WeChat endpoints are asked at every login, known user or not.
    assert len(sandbox.calls(ACCESS_TOKEN_PATH)) == 2
    assert len(sandbox.calls(USERINFO_PATH)) == 2


def test_changed_nickname_keeps_the_stored_name(client: Any, sandbox: Any, wxapi: Any) -> None:
    sandbox.switch(replies={USERINFO_PATH: {"json": {"nickname": "老名字"}, "times": 1}})
    token = _login(client).json["data"]["token"]
    sandbox.switch(replies={USERINFO_PATH: {"json": {"nickname": "新名字"}, "times": 1}})
    assert _login(client, "code-1.2").json["data"]["token"] == token
    user = client.env["tamo.user"].search([])
    assert user.name == "老名字"


@pytest.mark.parametrize(
    ("content_type", "nickname"),
    [
        # The client reads the body as UTF-8: the nickname arrives intact.
        ("application/json", "小明🍔"),
        ("application/json", "José"),
        ("application/json", "Tom"),
        # No charset on a text type: the client reads ISO-8859-1 and the name is re-decoded.
        ("text/plain", "小明🍔"),
        ("text/plain", "José"),
    ],
)
def test_nickname_is_stored_readable(
    client: Any, sandbox: Any, wxapi: Any, content_type: str, nickname: str
) -> None:
    body = json.dumps({"openid": "ignored", "nickname": nickname}, ensure_ascii=False)
    sandbox.switch(replies={USERINFO_PATH: {"body": body, "content_type": content_type}})
    _login(client)
    assert client.env["tamo.user"].search([]).name == nickname


@pytest.mark.parametrize("case", ["expired", "used"])
def test_login_with_a_code_wechat_refuses(client: Any, sandbox: Any, wxapi: Any, clock: Any,
                                          case: str) -> None:
    code = wechat_sandbox.issue_code(sandbox.app, "u-1")
    if case == "expired":
        clock.advance(301)  # WeChat's codes live five minutes
    else:
        assert "openid" in json.loads(sandbox_get(sandbox, code))
    reply = client.post_form("/api/post_user_login", code=code)
    assert reply.text == _body(code=400, message="登录失败，请重新进入")
    assert not client.env["tamo.user"].search([])


def sandbox_get(sandbox: Any, code: str) -> str:
    query = f"?appid=a&secret=s&code={code}&grant_type=authorization_code"
    return http_client.get(sandbox.url + ACCESS_TOKEN_PATH + query, timeout=5).text


def test_login_without_a_union_id(client: Any, sandbox: Any, wxapi: Any) -> None:
    # An official account without an open platform binding gets no unionid.
    sandbox.switch(wechat_open_platform=False)
    token = _login(client).json["data"]["token"]
    user = client.env["tamo.user"].search([])
    assert (user.token, user.unionid) == (token, False) and user.openid


@pytest.mark.parametrize(
    ("switches", "wechat_url"),
    [
        ({"wechat_fault": "not_json"}, None),
        ({"wechat_fault": "http500"}, None),
        ({}, "unused"),
        ({"wechat_delay": 0.5}, None),
    ],
    ids=["not-json", "http-500", "refused-connection", "time-out"],
)
def test_login_failures_create_nobody(
    client: Any, sandbox: Any, wxapi: Any, switches: dict, wechat_url: Any,
    caplog: pytest.LogCaptureFixture,
) -> None:
    from host.addon import settings

    sandbox.switch(**switches)
    if wechat_url == "unused":
        settings.configure(wechat_api_url=sandbox.unused_url())
    if "wechat_delay" in switches:
        settings.configure(read_timeout=0.1)
    with caplog.at_level(logging.INFO):
        reply = client.post_form("/api/post_user_login", code="code-1")
    assert reply.status == 500
    # The app secret travels in the query of the first call: not in the answer, nor the log.
    assert "wx-secret-1" not in reply.text
    assert caplog.records and "wx-secret-1" not in caplog.text
    assert not client.env["tamo.user"].search([])


@pytest.mark.parametrize("db", ["postgresql", "sqlite"], indirect=True)
def test_two_first_logins_at_once_leave_one_user(
    client: Any, sandbox: Any, wxapi: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    """Both requests search, find nobody and create; the loser is run again and finds the user."""
    both_searched = threading.Barrier(2, timeout=10)
    calls: list[int] = []
    real_generate_token = user_module.generate_token

    def generate_token_after_both_searched() -> str:
        calls.append(1)
        if len(calls) <= 2:
            both_searched.wait()
        return real_generate_token()

    monkeypatch.setitem(vars(user_module), "generate_token", generate_token_after_both_searched)
    replies: list[Any] = [None, None]

    def login(index: int) -> None:
        # Two visits of one user, two codes.
        replies[index] = client.post_form("/api/post_user_login", code=f"same-code.{index}")

    threads = [threading.Thread(target=login, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert len(calls) >= 2, "the two logins did not overlap"
    assert [r.status for r in replies] == [200, 200], [r.text for r in replies]
    users = client.env["tamo.user"].search([])
    assert len(users) == 1
    assert {r.json["data"]["token"] for r in replies} == {users.token}
    # The request that ran again did not exchange its single-use code a second time.
    codes = [call["query"]["code"] for call in sandbox.calls(ACCESS_TOKEN_PATH)]
    assert sorted(codes) == ["same-code.0", "same-code.1"]


# -- user info --------------------------------------------------------------------------------
@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ({"token": "tok-1"}, _body(name="张三", code=200, message="success")),
        ({"token": "tok-unknown"}, _body(code=400, message="用户未登录")),
        ({}, _body(code=400, message="用户未登录")),
    ],
)
def test_user_info(client: Any, fields: dict, expected: str) -> None:
    client.make_user(token="tok-1", name="张三")
    reply = client.post_form("/api/post_user_info", **fields)
    assert reply.status == 200
    assert reply.text == expected
