"""WeChat's official-account interfaces: OAuth login, tokens, ticket, template messages."""

from __future__ import annotations

import pytest
import requests

from tests.sandbox.calls import TIMEOUT


def get(sandbox, path: str) -> requests.Response:
    return requests.get(sandbox.url + "/wechat" + path, timeout=TIMEOUT)


def oauth(sandbox, code: str) -> dict:
    query = f"?appid=wxapp&secret=s3cret&code={code}&grant_type=authorization_code"
    return get(sandbox, "/sns/oauth2/access_token" + query).json()


def test_a_code_names_its_user_once(sandbox) -> None:
    first, again, other = oauth(sandbox, "code-1"), oauth(sandbox, "code-1.2"), oauth(sandbox, "c2")
    assert first["openid"] == again["openid"] != other["openid"]
    assert first["unionid"] and first["access_token"]
    # Used once already: refused, as WeChat refuses it.
    assert oauth(sandbox, "code-1") == {"errcode": 40163, "errmsg": "code been used"}


def test_user_info_is_utf8_json_with_a_chinese_nickname(sandbox) -> None:
    login = oauth(sandbox, "code-1")
    answer = get(
        sandbox,
        f"/sns/userinfo?access_token={login['access_token']}&openid={login['openid']}&lang=zh_CN",
    )
    assert answer.headers["Content-Type"] == "application/json"
    nickname = answer.json()["nickname"]
    assert any("\u4e00" <= ch <= "\u9fff" for ch in nickname)
    assert answer.content.decode("utf-8") == answer.text


def test_user_info_refuses_a_token_of_another_user(sandbox) -> None:
    mine, theirs = oauth(sandbox, "a"), oauth(sandbox, "b")
    answer = get(
        sandbox, f"/sns/userinfo?access_token={theirs['access_token']}&openid={mine['openid']}"
    ).json()
    assert answer["errcode"] == 40001 and "nickname" not in answer


@pytest.mark.parametrize(
    ("query", "errcode"),
    [
        ("?secret=s&code=c&grant_type=authorization_code", 41002),
        ("?appid=a&code=c&grant_type=authorization_code", 41004),
        ("?appid=a&secret=s&code=&grant_type=authorization_code", 40029),
        ("?appid=a&secret=s&code=c&grant_type=other", 40002),
    ],
    ids=["no-appid", "no-secret", "empty-code", "grant-type"],
)
def test_oauth_refusals_carry_errcodes(sandbox, query, errcode) -> None:
    answer = get(sandbox, "/sns/oauth2/access_token" + query).json()
    assert answer["errcode"] == errcode and "openid" not in answer


def access_token(sandbox) -> str:
    answer = get(sandbox, "/cgi-bin/token?grant_type=client_credential&appid=a&secret=s").json()
    assert answer["expires_in"] == 7200
    return answer["access_token"]


def test_access_token_then_jsapi_ticket(sandbox) -> None:
    token = access_token(sandbox)
    assert token != access_token(sandbox)
    ticket = get(sandbox, f"/cgi-bin/ticket/getticket?access_token={token}&type=jsapi").json()
    assert ticket["errcode"] == 0 and ticket["ticket"] and ticket["expires_in"] == 7200


@pytest.mark.parametrize("token", ["", "SBXAT_forged_0000000000000000", "garbage"])
def test_ticket_refuses_a_token_it_did_not_issue(sandbox, token) -> None:
    answer = get(sandbox, f"/cgi-bin/ticket/getticket?access_token={token}&type=jsapi").json()
    assert answer["errcode"] == 40001 and "ticket" not in answer


def send_template(sandbox, token: str, body: object) -> dict:
    return requests.post(
        f"{sandbox.url}/wechat/cgi-bin/message/template/send?access_token={token}",
        json=body,
        timeout=TIMEOUT,
    ).json()


MESSAGE = {"touser": "oUSER", "template_id": "T" * 43, "url": "", "data": {"first": {"value": "x"}}}


def test_template_message_is_accepted_and_journaled(sandbox) -> None:
    answer = send_template(sandbox, access_token(sandbox), MESSAGE)
    assert answer["errcode"] == 0 and answer["msgid"]
    assert sandbox.calls("/message/template/send")[0]["json"] == MESSAGE


@pytest.mark.parametrize(
    ("change", "errcode"),
    [({"touser": ""}, 40003), ({"template_id": ""}, 40037), ({"data": "x"}, 47001)],
    ids=["no-user", "no-template", "bad-data"],
)
def test_template_message_refusals(sandbox, change, errcode) -> None:
    assert (
        send_template(sandbox, access_token(sandbox), {**MESSAGE, **change})["errcode"] == errcode
    )


def test_template_message_with_a_bad_token_is_refused(sandbox) -> None:
    assert send_template(sandbox, "nope", MESSAGE)["errcode"] == 40001


def issued_code(sandbox, user: str = "u1", scope: str = "snsapi_userinfo") -> str:
    answer = requests.post(sandbox.url + "/sandbox/oauth_code", json={"user": user,
                                                                      "scope": scope},
                           timeout=TIMEOUT)
    return answer.json()["code"]


def test_a_code_expires_five_minutes_after_its_issue(sandbox, clock) -> None:
    fresh, late = issued_code(sandbox), issued_code(sandbox)
    clock.advance(300)
    assert "openid" in oauth(sandbox, fresh)
    clock.advance(1)
    assert oauth(sandbox, late) == {"errcode": 40029, "errmsg": "invalid code"}


@pytest.mark.parametrize(
    ("scope", "open_platform", "unionid"),
    [("snsapi_userinfo", True, True), ("snsapi_base", True, False),
     ("snsapi_userinfo", False, False)],
)
def test_unionid_only_with_user_info_on_an_open_platform_account(sandbox, scope, open_platform,
                                                                 unionid) -> None:
    sandbox.switch(wechat_open_platform=open_platform)
    login = oauth(sandbox, issued_code(sandbox, scope=scope))
    assert login["scope"] == scope and ("unionid" in login) is unionid
    info = get(sandbox, f"/sns/userinfo?access_token={login['access_token']}"
                        f"&openid={login['openid']}&lang=zh_CN").json()
    if scope == "snsapi_base":
        assert info["errcode"] == 48001
    else:
        assert info["nickname"] and ("unionid" in info) is unionid


def ticket_errcode(sandbox, token: str) -> int:
    return get(sandbox, f"/cgi-bin/ticket/getticket?access_token={token}&type=jsapi"
               ).json()["errcode"]


def test_a_new_token_ends_the_previous_one_after_five_minutes(sandbox, clock) -> None:
    first = access_token(sandbox)
    second = access_token(sandbox)
    clock.advance(299)
    assert ticket_errcode(sandbox, first) == 0
    clock.advance(1)
    assert ticket_errcode(sandbox, first) == 40001
    assert ticket_errcode(sandbox, second) == 0


def test_a_token_lives_7200_seconds(sandbox, clock) -> None:
    token = access_token(sandbox)
    clock.advance(7199)
    assert ticket_errcode(sandbox, token) == 0
    clock.advance(1)
    assert ticket_errcode(sandbox, token) == 42001


def stable(sandbox, force: bool = False) -> dict:
    body = {"grant_type": "client_credential", "appid": "a", "secret": "s",
            "force_refresh": force}
    return requests.post(sandbox.url + "/wechat/cgi-bin/stable_token", json=body,
                         timeout=TIMEOUT).json()


def test_the_stable_token_ends_nothing(sandbox, clock) -> None:
    plain = access_token(sandbox)
    first = stable(sandbox)
    clock.advance(1000)
    again = stable(sandbox)
    # The same token, with what is left of its life; the plain token lives on.
    assert again["access_token"] == first["access_token"]
    assert (first["expires_in"], again["expires_in"]) == (7200, 6200)
    assert ticket_errcode(sandbox, plain) == 0
    forced = stable(sandbox, force=True)
    assert forced["access_token"] != first["access_token"]
    clock.advance(300)
    assert ticket_errcode(sandbox, first["access_token"]) == 40001
    assert ticket_errcode(sandbox, forced["access_token"]) == 0


def test_the_plain_token_has_a_daily_quota(sandbox, clock) -> None:
    sandbox.switch(wechat_token_quota=2)
    access_token(sandbox), access_token(sandbox)
    answer = get(sandbox, "/cgi-bin/token?grant_type=client_credential&appid=a&secret=s").json()
    assert answer["errcode"] == 45009
    assert stable(sandbox)["access_token"]  # the stable token is counted apart
    clock.advance(86400)
    assert access_token(sandbox)


def template(sandbox, touser: str) -> dict:
    body = {"touser": touser, "template_id": "T1", "url": "",
            "data": {"first": {"value": "你好"}, "keyword1": {"value": "A1024"},
                     "remark": {"value": "尾号1234"}}}
    return requests.post(
        f"{sandbox.url}/wechat/cgi-bin/message/template/send?access_token="
        f"{access_token(sandbox)}", json=body, timeout=TIMEOUT).json()


def test_template_messages_reach_followers_and_show_keywords_only(sandbox) -> None:
    sandbox.switch(wechat_not_following=["o-gone"])
    assert template(sandbox, "o-gone")["errcode"] == 43004
    assert template(sandbox, "o-here")["errcode"] == 0
    [shown] = sandbox.journal(service="shown")
    assert shown["json"]["touser"] == "o-here"
    assert shown["json"]["shown"] == {"keyword1": {"value": "A1024"}}
