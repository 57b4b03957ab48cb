"""The pick-up notice: template message, cached access token, failures that do not raise."""

from __future__ import annotations

import pytest

from host.addon import settings
from host.addon.helpers import post_pick_message

NOTICE = {
    "openid": "o-1",
    "store_name": "沙盒一店",
    "out_trade_no": "SO260302000001",
    "pick_code": "['A1024', 'A1025']",
    "pick_type": "外带",
    "create_date": "2026-03-02 12:00:00",
    "phone": "1234",
}


@pytest.fixture
def wxapi(addon_env):
    addon_env["api.config"].create({"name": "wxapi", "app_id": "wx1", "secret": "s-123456"})


def _send(in_request):
    return in_request(lambda: post_pick_message(**NOTICE))


def test_notice_is_sent_with_the_template(in_request, sandbox, wxapi, clock):
    run = _send(in_request)
    assert run.value["errcode"] == 0
    (sent,) = sandbox.calls("/cgi-bin/message/template/send")
    body = sent["json"]
    assert body["touser"] == "o-1"
    assert body["template_id"] == settings.current.pick_template_id
    values = {name: field["value"] for name, field in body["data"].items()}
    assert values["keyword1"] == "沙盒一店"
    assert values["keyword2"] == "SO260302000001"
    assert values["keyword3"] == "[A1024, A1025]"
    assert values["keyword4"] == "外带（预留手机尾号1234）"
    assert values["keyword5"] == "2026-03-02 12:00:00"
    # What the user must read is in what WeChat shows: the keyword fields.
    [shown] = sandbox.journal(service="shown")
    assert shown["json"]["shown"] == body["data"] and "first" not in body["data"]


STABLE = "/cgi-bin/stable_token"


def test_access_token_is_cached_until_near_expiry(in_request, sandbox, wxapi, clock):
    _send(in_request)
    clock.advance(7200 - 301)
    _send(in_request)
    assert len(sandbox.calls(STABLE)) == 1
    clock.advance(2)  # inside the last five minutes: fetch a new one
    _send(in_request)
    assert len(sandbox.calls(STABLE)) == 2
    assert len(sandbox.calls("/cgi-bin/message/template/send")) == 3
    # The stable token: never /cgi-bin/token, which would end the token others hold.
    assert sandbox.calls("/cgi-bin/token") == []


@pytest.mark.parametrize("lifetime", [600, 7199])
def test_a_token_lifetime_other_than_7200_is_taken_as_given(in_request, sandbox, wxapi, clock,
                                                            lifetime):
    sandbox.switch(replies={"/wechat" + STABLE: {"json": {
        "access_token": _a_token(sandbox), "expires_in": lifetime}, "times": 1}})
    assert _send(in_request).value["errcode"] == 0
    clock.advance(lifetime - min(300, lifetime // 2) - 1)
    _send(in_request)
    assert len(sandbox.calls(STABLE)) == 1
    clock.advance(2)
    assert _send(in_request).value["errcode"] == 0
    assert len(sandbox.calls(STABLE)) == 2


def _a_token(sandbox) -> str:
    from sandbox import wechat

    return wechat._access_token(sandbox.app, "ST")


def test_not_a_follower_is_logged_for_the_operator(in_request, client, sandbox, wxapi, clock):
    sandbox.switch(wechat_not_following=["o-1"])
    run = _send(in_request)
    assert run.status == 200 and run.value["errcode"] == 43004
    [entry] = client.logs(title="not a follower")
    assert "o-1" in entry.log


def test_refused_access_token_is_fetched_again_once(in_request, addon_env, sandbox, wxapi, clock):
    _send(in_request)
    # WeChat dropped the token early: the notice is sent again with a new one.
    addon_env["ir.config_parameter"].set_param("wechat_access_token", "SBXAT_revoked_x")
    run = _send(in_request)
    assert run.value["errcode"] == 0
    sends = sandbox.calls("/cgi-bin/message/template/send")
    assert [call["status"] for call in sends] == [200, 200, 200]
    assert len(sandbox.calls(STABLE)) == 2


@pytest.mark.parametrize("outage", ["refused", "http500", "timeout"])
def test_unsent_notice_is_reported_not_raised(in_request, sandbox, wxapi, clock, outage):
    if outage == "refused":
        settings.configure(wechat_api_url=sandbox.unused_url())
    elif outage == "http500":
        sandbox.switch(wechat_fault="http500")
    else:
        settings.configure(read_timeout=0.2)
        sandbox.switch(wechat_delay=1.0)
    run = _send(in_request)
    assert run.status == 200
    assert run.value["errcode"] == -1
    assert "access_token" not in str(run.value)
