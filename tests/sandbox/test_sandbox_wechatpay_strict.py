"""WeChat Pay as strict as it documents itself: headers, signature time, order terms,
expiry and closing, refund outcomes, rate limits and notification resends."""

from __future__ import annotations

import dataclasses
import datetime as dt

import pytest

from host.addon.services import wechatpay
from sandbox import wechatpay as pay_service
from sandbox.app import create_app
from tests.sandbox.calls import signed_post

CHINA = dt.timezone(dt.timedelta(hours=8))


def order(sandbox, out_trade_no: str = "SO1", headers=None, timestamp=None, **changes):
    body = wechatpay.jsapi_order_body(
        "wxsandboxapp", sandbox.config.mchid, "汉堡套餐", out_trade_no, "http://n", 1990, "oUSER"
    )
    body.update(changes)
    return signed_post(sandbox, wechatpay.JSAPI_PATH, body, headers=headers, timestamp=timestamp)


def expiry(sandbox, seconds: int) -> str:
    moment = dt.datetime.fromtimestamp(sandbox.app.clock() + seconds, CHINA)
    return moment.isoformat(timespec="seconds")


def refusal(answer) -> tuple[int, str]:
    return answer.status_code, answer.json()["code"]


@pytest.mark.parametrize(
    "headers",
    [{"Accept": "*/*"}, {"User-Agent": ""}],
    ids=["no-json-accept", "no-user-agent"],
)
def test_requests_without_accept_or_user_agent_are_refused(sandbox, headers) -> None:
    assert refusal(order(sandbox, headers=headers)) == (400, "INVALID_REQUEST")
    assert sandbox.app.state.pay_orders == {}
    sandbox.switch(wechatpay_require_headers=False)
    assert order(sandbox, headers=headers).status_code == 200


@pytest.mark.parametrize("offset", [-301, 301])
def test_a_signature_five_minutes_off_the_clock_is_refused(sandbox, offset) -> None:
    now = int(sandbox.app.clock())
    assert refusal(order(sandbox, timestamp=now + offset)) == (401, "SIGN_ERROR")
    assert order(sandbox, timestamp=now + offset // 2).status_code == 200
    sandbox.switch(wechatpay_check_time=False)
    assert order(sandbox, "SO2", timestamp=now + 100 * offset).status_code == 200


def test_the_same_order_number_with_other_terms_is_refused(sandbox) -> None:
    first = order(sandbox)
    again = order(sandbox)
    assert again.json()["prepay_id"] == first.json()["prepay_id"]
    assert refusal(order(sandbox, description="别的")) == (403, "OUT_TRADE_NO_USED")
    assert refusal(order(sandbox, time_expire=expiry(sandbox, 60))) == (403, "OUT_TRADE_NO_USED")


def test_an_order_past_its_time_expire_cannot_be_paid(sandbox, clock) -> None:
    assert refusal(order(sandbox, time_expire=expiry(sandbox, 0))) == (400, "INVALID_REQUEST")
    assert refusal(order(sandbox, time_expire="tomorrow")) == (400, "PARAM_ERROR")
    prepay_id = order(sandbox, time_expire=expiry(sandbox, 300)).json()["prepay_id"]

    clock.advance(300)

    status, report = pay_service.pay(sandbox.app, prepay_id, None, "SUCCESS")
    assert status == 409 and report["trade_state"] == "CLOSED"
    assert sandbox.app.state.pay_orders["SO1"]["trade_state"] == "CLOSED"
    assert refusal(order(sandbox, time_expire=expiry(sandbox, -300))) == (400, "INVALID_REQUEST")


def close(sandbox, out_trade_no: str):
    path = f"{wechatpay.PAYMENT_QUERY_PATH}{out_trade_no}{wechatpay.CLOSE_SUFFIX}"
    return signed_post(sandbox, path, wechatpay.close_body(sandbox.config.mchid))


def test_a_closed_order_cannot_be_paid(sandbox) -> None:
    prepay_id = order(sandbox).json()["prepay_id"]
    answer = close(sandbox, "SO1")
    assert answer.status_code == 204 and answer.content == b""
    assert pay_service.pay(sandbox.app, prepay_id, None, "SUCCESS")[0] == 409
    assert refusal(order(sandbox)) == (400, "ORDER_CLOSED")
    assert refusal(close(sandbox, "NOPE")) == (404, "ORDER_NOT_EXIST")
    sandbox.add_payment("SO2", 100)
    assert refusal(close(sandbox, "SO2")) == (400, "ORDERPAID")


def test_the_rate_switch_answers_429_then_lets_calls_through(sandbox) -> None:
    sandbox.switch(wechatpay_rate_limited=2)
    assert [order(sandbox).status_code for _ in range(3)] == [429, 429, 200]
    sandbox.switch(wechatpay_rate_limited="always")
    assert refusal(order(sandbox)) == (429, "FREQUENCY_LIMITED")


def refund(sandbox, number: str, fen: int, notify_url: str = ""):
    body = wechatpay.refund_body(number, fen, 1000, notify_url, out_trade_no="SO1")
    return signed_post(sandbox, wechatpay.REFUND_PATH, body)


@pytest.mark.parametrize("status", ["SUCCESS", "CLOSED", "ABNORMAL"])
def test_the_refund_status_switch_decides_how_a_refund_ends(sandbox, receiver, status) -> None:
    sandbox.switch(refund_status=status, refund_notify="auto")
    sandbox.add_payment("SO1", 1000)
    assert refund(sandbox, "RF1", 1000, receiver.url).json()["status"] == "PROCESSING"
    [(_, note)] = receiver.wait(1)
    resource = wechatpay.decrypt_resource(sandbox.config.apiv3_key, note["resource"])
    assert resource["refund_status"] == status
    assert sandbox.app.state.refunds["RF1"]["status"] == status


def test_abnormal_is_not_final(sandbox, receiver) -> None:
    sandbox.add_payment("SO1", 1000)
    refund(sandbox, "RF1", 1000, receiver.url)
    sandbox.refund_notify("RF1", "ABNORMAL")
    sandbox.refund_notify("RF1", "SUCCESS")
    assert sandbox.app.state.refunds["RF1"]["status"] == "SUCCESS"


def test_the_merchant_balance_pays_refunds_until_it_runs_short(sandbox) -> None:
    sandbox.switch(merchant_balance=600)
    sandbox.add_payment("SO1", 1000)
    assert refund(sandbox, "RF1", 500).status_code == 200
    assert refusal(refund(sandbox, "RF2", 500)) == (403, "NOT_ENOUGH")
    sandbox.switch(merchant_balance=10_000)
    assert refund(sandbox, "RF2", 500).status_code == 200


def test_an_unacknowledged_notification_is_sent_again(sandbox, receiver) -> None:
    receiver.statuses = [500, 204]
    prepay_id = order(sandbox).json()["prepay_id"]
    sandbox.app.state.pay_orders["SO1"]["notify_url"] = receiver.url

    report = sandbox.pay(prepay_id)

    assert report["delivered"] is False and report["status"] == 500
    assert len(receiver.wait(2)) == 2  # 15 s on WeChat Pay's schedule, 1.5 s here
    assert receiver.received[0][1] == receiver.received[1][1]
    entries = sandbox.wait_for(
        lambda: [e for e in sandbox.journal(service="notify") if e.get("outcome")][1:]
    )
    assert entries[0]["attempt"] == 1 and entries[0]["outcome"]["delivered"] is True
    receiver.wait(3, timeout=2.0)
    assert len(receiver.received) == 2  # 204 counts as received: no third try


def test_a_notification_unanswered_in_time_is_sent_again(sandbox, receiver) -> None:
    """The host must answer within WeChat Pay's wait; a late answer counts as none."""
    config = dataclasses.replace(sandbox.config, notify_timeout=0.2, notify_retry_scale=0.01)
    app = create_app(config)
    app.clock = sandbox.app.clock
    receiver.delays = [0.5]
    pay_service.add_payment(app, "SO1", 100)
    app.state.pay_orders["SO1"]["notify_url"] = receiver.url

    _, report = pay_service.pay(app, None, "SO1", "SUCCESS")

    assert report["delivered"] is False and "Timeout" in report["error"]
    assert len(receiver.wait(2)) == 2
    app.state.reset()  # stops further resends


def test_resends_stop_with_a_reset_or_the_switch(sandbox, receiver) -> None:
    receiver.statuses = [500] * 20
    sandbox.switch(notify_retries=False)
    pay_service.add_payment(sandbox.app, "SO1", 100)
    sandbox.app.state.pay_orders["SO1"]["notify_url"] = receiver.url
    sandbox.pay(out_trade_no="SO1")
    receiver.wait(2, timeout=2.0)
    assert len(receiver.received) == 1
