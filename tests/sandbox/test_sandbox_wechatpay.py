"""WeChat Pay: signed merchant requests, payment and refund notifications."""

from __future__ import annotations

import json
from typing import Any

import pytest
import requests
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from host.addon.services import wechatpay
from tests.sandbox.calls import PAY_HEADERS, jsapi_order, signed_get, signed_post


def test_a_correctly_signed_order_gets_a_prepay_id(sandbox) -> None:
    answer = jsapi_order(sandbox, "SO0001", "http://127.0.0.1:1/notify")
    assert answer.status_code == 200
    assert answer.json()["prepay_id"].startswith("wx")


def test_the_full_path_of_the_base_address_may_be_signed_too(sandbox) -> None:
    body = wechatpay.jsapi_order_body("app", sandbox.config.mchid, "d", "SO2", "http://n", 1, "o")
    path = wechatpay.JSAPI_PATH
    answer = signed_post(sandbox, path, body, sign_path="/wechatpay" + path)
    assert answer.status_code == 200


def test_an_order_signed_with_another_key_is_refused(sandbox) -> None:
    stranger = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    body = wechatpay.jsapi_order_body("app", sandbox.config.mchid, "d", "SO1", "http://n", 1, "o")
    answer = signed_post(sandbox, wechatpay.JSAPI_PATH, body, key=stranger)
    assert answer.status_code == 401 and answer.json()["code"] == "SIGN_ERROR"
    assert sandbox.app.state.pay_orders == {}


def test_an_unsigned_order_is_refused(sandbox) -> None:
    answer = requests.post(sandbox.url + "/wechatpay" + wechatpay.JSAPI_PATH, json={},
                           headers=PAY_HEADERS, timeout=5)
    assert answer.status_code == 401


@pytest.mark.parametrize(
    ("total", "code"),
    [(1990.0, "PARAM_ERROR"), ("1990", "PARAM_ERROR"), (0, "PARAM_ERROR")],
    ids=["float", "text", "zero"],
)
def test_order_amount_must_be_whole_fen(sandbox, total, code) -> None:
    answer = jsapi_order(sandbox, "SO1", "http://n", total=total)
    assert answer.status_code == 400 and answer.json()["code"] == code


def test_pay_sends_a_notification_that_decrypts_with_the_apiv3_key(sandbox, receiver) -> None:
    notify_url = receiver.url + "/api/wechat_pay_notify"
    prepay_id = jsapi_order(sandbox, "SO0001", notify_url).json()["prepay_id"]

    report = sandbox.pay(prepay_id)

    assert report["delivered"] and report["reply"] == {"code": "SUCCESS", "message": "成功"}
    [(path, note)] = receiver.received
    assert path == "/api/wechat_pay_notify"
    assert note["event_type"] == "TRANSACTION.SUCCESS"
    resource = wechatpay.decrypt_resource(sandbox.config.apiv3_key, note["resource"])
    assert resource["out_trade_no"] == "SO0001"
    assert resource["trade_state"] == "SUCCESS"
    assert resource["transaction_id"] == report["transaction_id"]
    assert resource["amount"]["total"] == 1990
    with pytest.raises(InvalidTag):
        wechatpay.decrypt_resource("x" * 32, note["resource"])


def test_a_paid_order_cannot_be_ordered_again_and_resends_the_same_transaction(
    sandbox, receiver
) -> None:
    prepay_id = jsapi_order(sandbox, "SO1", receiver.url).json()["prepay_id"]
    first, second = sandbox.pay(prepay_id), sandbox.pay(prepay_id)
    assert first["transaction_id"] == second["transaction_id"]
    assert len(receiver.received) == 2
    assert jsapi_order(sandbox, "SO1", receiver.url).json()["code"] == "ORDERPAID"


def test_pay_reports_an_unreachable_host(sandbox) -> None:
    prepay_id = jsapi_order(sandbox, "SO1", sandbox.unused_url() + "/notify").json()["prepay_id"]
    report = sandbox.pay(prepay_id)
    assert not report["delivered"] and "ConnectionError" in report["error"]
    # The payment itself went through: a later refund finds it.
    assert sandbox.app.state.pay_orders["SO1"]["trade_state"] == "SUCCESS"


def refund(sandbox, out_refund_no: str, refund: int, total: int, notify_url: str, **ids):
    body = wechatpay.refund_body(out_refund_no, refund, total, notify_url, **ids)
    return signed_post(sandbox, wechatpay.REFUND_PATH, body)


def test_refund_of_a_paid_order_and_its_notification(sandbox, receiver) -> None:
    transaction_id = sandbox.add_payment("SO1", 1990)
    answer = refund(
        sandbox, "RF1", 700, 1990, receiver.url + "/refund", transaction_id=transaction_id
    )
    assert answer.status_code == 200
    assert answer.json()["status"] == "PROCESSING" and answer.json()["out_trade_no"] == "SO1"
    assert receiver.received == []  # manual in tests: sent when the test says so

    report = sandbox.refund_notify("RF1")

    assert report["delivered"]
    [(_, note)] = receiver.received
    resource = wechatpay.decrypt_resource(sandbox.config.apiv3_key, note["resource"])
    assert resource["out_refund_no"] == "RF1" and resource["refund_status"] == "SUCCESS"
    assert resource["amount"]["refund"] == 700


def test_auto_refund_notification_follows_in_the_background(sandbox, receiver) -> None:
    sandbox.switch(refund_notify="auto")
    sandbox.add_payment("SO1", 1990)
    assert refund(sandbox, "RF1", 1990, 1990, receiver.url, out_trade_no="SO1").status_code == 200
    assert len(receiver.wait(1)) == 1
    assert sandbox.wait_for(lambda: sandbox.calls(receiver.url))


def test_asking_the_same_refund_twice_refunds_once(sandbox) -> None:
    sandbox.add_payment("SO1", 1000)
    first = refund(sandbox, "RF1", 1000, 1000, "", out_trade_no="SO1")
    again = refund(sandbox, "RF1", 1000, 1000, "", out_trade_no="SO1")
    assert first.status_code == again.status_code == 200
    assert first.json()["refund_id"] == again.json()["refund_id"]
    assert len(sandbox.app.state.refunds) == 1


@pytest.mark.parametrize(
    ("args", "status", "code"),
    [
        (("RF2", 600, 1000), 400, "INVALID_REQUEST"),
        (("RF2", 100, 999), 400, "INVALID_REQUEST"),
        (("RF2", 300, 1000), 403, "NOT_ENOUGH"),
    ],
    ids=["more-than-left", "wrong-total", "merchant-balance-too-low"],
)
def test_refund_limits(sandbox, args, status, code) -> None:
    # Over-refunding is the request's fault; NOT_ENOUGH is the merchant's balance.
    sandbox.switch(merchant_balance=700)
    sandbox.add_payment("SO1", 1000)
    assert refund(sandbox, "RF1", 500, 1000, "", out_trade_no="SO1").status_code == 200
    answer = refund(sandbox, *args, "", out_trade_no="SO1")
    assert (answer.status_code, answer.json()["code"]) == (status, code)


@pytest.mark.parametrize(
    "ids",
    [{"out_trade_no": "NOPE"}, {"transaction_id": "4200000000000000000000000000"}],
    ids=["unknown-order", "unknown-transaction"],
)
def test_refund_of_an_unknown_payment_is_refused(sandbox, ids) -> None:
    answer = refund(sandbox, "RF1", 1, 1, "", **ids)
    assert answer.status_code == 404 and answer.json()["code"] == "RESOURCE_NOT_EXISTS"


def test_refund_of_an_unpaid_order_is_refused(sandbox) -> None:
    jsapi_order(sandbox, "SO1", "http://n")
    assert refund(sandbox, "RF1", 1990, 1990, "", out_trade_no="SO1").status_code == 404


def test_refund_amount_must_be_whole_fen(sandbox) -> None:
    sandbox.add_payment("SO1", 1000)
    body = wechatpay.refund_body("RF1", 1000, 1000, "", out_trade_no="SO1")
    body["amount"]["refund"] = 1000.0
    answer = signed_post(sandbox, wechatpay.REFUND_PATH, body)
    assert answer.status_code == 400 and answer.json()["code"] == "PARAM_ERROR"


def test_answers_and_notifications_carry_the_platform_signature(sandbox, receiver) -> None:
    published = requests.get(sandbox.url + "/sandbox/platform_key", timeout=5).json()
    assert published["serial_no"] == sandbox.config.platform_serial
    public_key = serialization.load_pem_public_key(published["public_key"].encode())

    def verifies(headers: Any, body: str) -> bool:
        assert headers["Wechatpay-Serial"] == published["serial_no"]
        message = wechatpay.platform_message(headers["Wechatpay-Timestamp"],
                                             headers["Wechatpay-Nonce"], body)
        return wechatpay.verify(public_key, message, headers["Wechatpay-Signature"])

    answer = jsapi_order(sandbox, "SO0009", receiver.url + "/api/wechat_pay_notify")
    assert verifies(answer.headers, answer.text)
    refused = requests.post(sandbox.url + "/wechatpay" + wechatpay.JSAPI_PATH, json={},
                            headers=PAY_HEADERS, timeout=5)
    assert refused.status_code == 401 and verifies(refused.headers, refused.text)

    sandbox.pay(answer.json()["prepay_id"])
    [entry] = sandbox.journal(service="notify")
    assert verifies(entry["headers"], json.dumps(entry["json"], ensure_ascii=False))


def test_payments_and_refunds_can_be_asked_for(sandbox) -> None:
    mchid = sandbox.config.mchid
    payment = f"{wechatpay.PAYMENT_QUERY_PATH}SO0001?mchid={mchid}"
    assert signed_get(sandbox, payment).json()["code"] == "ORDER_NOT_EXIST"
    jsapi_order(sandbox, "SO0001", "http://127.0.0.1:1/notify")
    assert signed_get(sandbox, payment).json()["trade_state"] == "NOTPAY"
    sandbox.switch(drop_notifications=True)
    report = sandbox.pay(out_trade_no="SO0001")
    assert report["dropped"] and not report["delivered"]
    answer = signed_get(sandbox, payment).json()
    assert (answer["trade_state"], answer["transaction_id"]) == ("SUCCESS",
                                                                 report["transaction_id"])
    assert answer["amount"]["total"] == 1990

    refund = f"{wechatpay.REFUND_QUERY_PATH}RF1"
    assert signed_get(sandbox, refund).status_code == 404
    body = wechatpay.refund_body("RF1", 990, 1990, "http://127.0.0.1:1/n", out_trade_no="SO0001")
    assert signed_post(sandbox, wechatpay.REFUND_PATH, body).json()["status"] == "PROCESSING"
    assert signed_get(sandbox, refund).json()["status"] == "PROCESSING"
    sandbox.refund_notify("RF1", "ABNORMAL")
    assert signed_get(sandbox, refund).json()["status"] == "ABNORMAL"
    # Unsigned, or signed by someone else: refused like any other request.
    stranger = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    assert signed_get(sandbox, refund, key=stranger).status_code == 401
    assert requests.get(sandbox.url + "/wechatpay" + refund, headers=PAY_HEADERS,
                        timeout=5).status_code == 401
