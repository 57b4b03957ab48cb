"""What WeChat shows in the browser: the login page, the JS-SDK and its payment call."""

from __future__ import annotations

import json
from typing import Any
from urllib.parse import parse_qs, urlencode, urlsplit

import pytest
import requests

from host.addon.services import wechatpay
from sandbox import wechat, wechat_web
from tests.sandbox.calls import TIMEOUT, jsapi_order

PAGE = "http://shop.example/h5/index.html?from=menu"
AUTHORIZE = "/wechat/connect/oauth2/authorize"


def authorize(sandbox: Any, session: requests.Session | None = None, **changes: str
              ) -> requests.Response:
    query = {"appid": "wxapp", "redirect_uri": PAGE, "response_type": "code",
             "scope": "snsapi_userinfo", "state": "s-42", **changes}
    return (session or requests).get(f"{sandbox.url}{AUTHORIZE}?{urlencode(query)}",
                                      allow_redirects=False, timeout=TIMEOUT)


def back_to_page(answer: requests.Response) -> dict[str, list[str]]:
    assert answer.status_code == 302
    location = answer.headers["Location"]
    assert location.startswith("http://shop.example/h5/index.html?from=menu&")
    return parse_qs(urlsplit(location).query)


def exchange(sandbox: Any, code: str) -> dict[str, Any]:
    query = f"?appid=wxapp&secret=s&code={code}&grant_type=authorization_code"
    return requests.get(f"{sandbox.url}/wechat/sns/oauth2/access_token{query}",
                        timeout=TIMEOUT).json()


def test_the_user_allows_the_login_and_the_page_gets_a_code_for_the_same_user(sandbox) -> None:
    browser = requests.Session()
    asked = authorize(sandbox, browser)
    assert asked.status_code == 200 and "text/html" in asked.headers["Content-Type"]
    assert "允许" in asked.text and "拒绝" in asked.text
    allow = asked.text.split('id="allow" href="', 1)[1].split('"', 1)[0].replace("&amp;", "&")
    query = back_to_page(browser.get(sandbox.url + urlsplit(allow).path + "?"
                                     + urlsplit(allow).query, allow_redirects=False,
                                     timeout=TIMEOUT))
    assert query["state"] == ["s-42"] and query["from"] == ["menu"]
    first = exchange(sandbox, query["code"][0])
    # The same browser is the same WeChat user on its next visit, without asking again.
    again = back_to_page(authorize(sandbox, browser, scope="snsapi_base"))
    assert exchange(sandbox, again["code"][0])["openid"] == first["openid"]
    other_browser = back_to_page(authorize(sandbox, scope="snsapi_base", decision="allow"))
    assert exchange(sandbox, other_browser["code"][0])["openid"] != first["openid"]


def test_refusing_the_login_sends_the_state_back_without_a_code(sandbox) -> None:
    query = back_to_page(authorize(sandbox, decision="deny"))
    assert query == {"from": ["menu"], "state": ["s-42"]}


@pytest.mark.parametrize(
    "changes",
    [{"redirect_uri": "javascript:alert(1)"}, {"redirect_uri": ""}, {"scope": "snsapi_login"},
     {"response_type": "token"}, {"appid": ""}],
)
def test_a_malformed_login_request_is_refused_with_a_page(sandbox, changes) -> None:
    answer = authorize(sandbox, **changes)
    assert answer.status_code == 400 and "Location" not in answer.headers


def test_the_js_sdk_script_is_served(sandbox) -> None:
    answer = requests.get(sandbox.url + "/wechat/open/js/jweixin-1.6.0.js", timeout=TIMEOUT)
    assert answer.status_code == 200 and "javascript" in answer.headers["Content-Type"]
    assert "getBrandWCPayRequest" in answer.text and "/sandbox/pay" in answer.text


def _config_check(sandbox: Any, **body: Any) -> requests.Response:
    # Sent as the stand-in sends it: text/plain, from the page's origin.
    return requests.post(sandbox.url + "/sandbox/jssdk_config", data=json.dumps(body),
                         headers={"Content-Type": "text/plain", "Origin": "http://shop.example"},
                         timeout=TIMEOUT)


@pytest.mark.parametrize(
    ("signed_url", "page_url", "age", "expected"),
    [
        (PAGE, PAGE, 0, "config:ok"),
        (PAGE, PAGE + "#menu", 3600, "config:ok"),            # the fragment is never signed
        ("http://shop.example/h5/index.html", PAGE, 0, "config:invalid signature"),
        (PAGE, PAGE, 7300, "config:invalid signature"),       # the ticket ran out
    ],
)
def test_wx_config_checks_the_signature_over_the_pages_own_address(sandbox, signed_url, page_url,
                                                                   age, expected) -> None:
    now = int(sandbox.app.clock())
    ticket = wechat.ticket_issued_at(now - age)
    signature = wechat_web.signature_of(ticket, "n0nce", str(now), signed_url)
    answer = _config_check(sandbox, url=page_url, timestamp=now, nonceStr="n0nce",
                           signature=signature)
    assert answer.json()["errMsg"] == expected
    assert answer.status_code == (200 if expected == "config:ok" else 400)
    assert answer.headers["Access-Control-Allow-Origin"] == "*"


def test_the_ticket_wechat_hands_out_is_the_one_the_check_knows(sandbox) -> None:
    token = requests.post(sandbox.url + "/wechat/cgi-bin/stable_token", timeout=TIMEOUT, json={
        "grant_type": "client_credential", "appid": "wxapp", "secret": "s"}).json()
    ticket = requests.get(sandbox.url + "/wechat/cgi-bin/ticket/getticket", timeout=TIMEOUT,
                          params={"access_token": token["access_token"], "type": "jsapi"})
    now = int(sandbox.app.clock())
    signature = wechat_web.signature_of(ticket.json()["ticket"], "n", str(now), PAGE)
    answer = _config_check(sandbox, url=PAGE, timestamp=now, nonceStr="n", signature=signature)
    assert answer.json() == {"errMsg": "config:ok"}


def _pay_params(sandbox: Any, receiver: Any, appid: str = "wxsandboxapp",
                key: Any = None) -> dict[str, str]:
    order = jsapi_order(sandbox, "SO-PAGE-1", receiver.url + "/notify").json()
    key = key or wechatpay.load_or_create_private_key(sandbox.config.merchant_key_path)
    return wechatpay.jsapi_pay_params(appid, order["prepay_id"], key, int(sandbox.app.clock()))


def _bridge_pay(sandbox: Any, params: dict[str, Any]) -> requests.Response:
    return requests.post(sandbox.url + "/sandbox/pay", data=json.dumps(params),
                         headers={"Content-Type": "text/plain"}, timeout=TIMEOUT)


def test_the_bridge_pays_with_the_merchants_signed_parameters(sandbox, receiver) -> None:
    answer = _bridge_pay(sandbox, _pay_params(sandbox, receiver))
    assert answer.status_code == 200 and answer.json()["delivered"] is True
    assert answer.headers["Access-Control-Allow-Origin"] == "*"
    [(_, note)] = receiver.wait()
    assert note["event_type"] == "TRANSACTION.SUCCESS"


@pytest.mark.parametrize(
    ("change", "problem"),
    [
        ({"paySign": "AAAA"}, "支付签名有误"),
        ({"nonceStr": "another"}, "支付签名有误"),
        ({"appId": "wxother"}, "appId 与下单时不符"),
        ({"package": "prepay_id=wx-unknown"}, "prepay_id 不存在"),
        ({"package": "wx-unknown"}, "package 有误"),
        ({"signType": "MD5"}, "signType 有误"),
    ],
)
def test_the_bridge_refuses_parameters_the_merchant_did_not_sign(sandbox, receiver, change,
                                                                 problem) -> None:
    answer = _bridge_pay(sandbox, {**_pay_params(sandbox, receiver), **change})
    assert answer.status_code == 400
    assert answer.json() == {"error": problem, "delivered": False}
    assert receiver.received == []


def test_a_preflight_of_a_browser_route_is_answered(sandbox) -> None:
    answer = requests.options(sandbox.url + "/sandbox/pay", timeout=TIMEOUT,
                              headers={"Origin": "http://shop.example",
                                       "Access-Control-Request-Method": "POST"})
    assert answer.status_code == 204
    assert answer.headers["Access-Control-Allow-Origin"] == "*"
    # Other controls are not for pages.
    assert "Access-Control-Allow-Origin" not in requests.post(
        sandbox.url + "/sandbox/reset", timeout=TIMEOUT).headers
