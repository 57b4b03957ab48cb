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
