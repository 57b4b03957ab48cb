"""WeChat Pay v3 helpers against the sandbox: signed orders and refunds, notifications."""

from __future__ import annotations

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from host.addon import settings
from host.addon.helpers import wx_api_payment, wx_api_refund
from host.addon.services import wechatpay as forms

PAY_KEYS = ["prepay_id", "appId", "timeStamp", "nonceStr", "package", "signType", "paySign"]


@pytest.fixture
def wxapi(addon_env):
    return addon_env["api.config"].create(
        {"name": "wxapi", "app_id": "wx5a1d3c7e9b2f4d60", "secret": "app-secret-0123456789"}
    )


def _pay(in_request, amount=1990.0, order="SO0001", key=None):
    return in_request(
        lambda: wx_api_payment(description="汉堡套餐", amount=amount, openid="o-1", order=order,
                               key=key)
    )


def test_signed_payment_is_accepted_with_jsapi_parameters(in_request, sandbox, wxapi):
    run = _pay(in_request)
    assert run.status == 200
    value = run.value
    assert value["code"] == 200
    assert list(value["data"]) == PAY_KEYS
    data = value["data"]
    assert data["appId"] == wxapi.app_id
    assert data["package"] == "prepay_id=" + data["prepay_id"]
    # The front end's paySign verifies with the merchant's public key.
    message = forms.pay_sign_message(data["appId"], data["timeStamp"], data["nonceStr"],
                                     data["package"])
    assert forms.verify(sandbox.app.merchant_public_key(), message, data["paySign"])
    (call,) = sandbox.calls("/v3/pay/transactions/jsapi")
    assert call["status"] == 200
    assert call["json"]["amount"] == {"total": 1990, "currency": "CNY"}
    assert call["json"]["notify_url"] == settings.current.notify_url


def test_requests_name_this_system_and_sign_with_the_host_clock(in_request, sandbox, wxapi,
                                                                  clock):
    # The sandbox's WeChat Pay keeps the host's frozen clock, months away from the
    # process's: it takes the signature only when the host signs with its own clock.
    assert sandbox.app.state.get("wechatpay_check_time")
    assert _pay(in_request).value["code"] == 200
    (call,) = sandbox.calls("/v3/pay/transactions/jsapi")
    assert call["headers"]["Accept"] == "application/json"
    assert call["headers"]["User-Agent"].startswith("sorvane/")
    assert f'timestamp="{int(clock.timestamp())}"' in call["headers"]["Authorization"]


def test_payment_signed_with_another_key_is_refused(in_request, sandbox, wxapi):
    stranger = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    run = _pay(in_request, key=stranger)
    assert run.value["code"] == 400
    assert "签名" in run.value["message"]
    assert "prepay_id" not in run.value.get("data", {})
    assert sandbox.calls("/v3/pay/transactions/jsapi")[0]["status"] == 401


@pytest.mark.parametrize("case", ["host holds another platform key", "stale answer",
                                  "answer not signed"])
def test_an_answer_not_signed_by_wechat_pay_is_a_refusal(in_request, sandbox, wxapi, tmp_path,
                                                         case):
    if case == "host holds another platform key":
        other = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key()
        path = tmp_path / "other.pem"
        path.write_bytes(other.public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo))
        settings.configure(wechatpay_platform_key_path=str(path))
    elif case == "stale answer":
        sandbox.switch(signature_time_offset=-3600)
    else:
        # Whoever answers in WeChat Pay's place cannot sign: the fault answers come unsigned.
        sandbox.switch(replies={}, wechatpay_fault="no_envelope")
    run = _pay(in_request)
    assert run.value["code"] == 400 and run.value["message"] == "微信支付应答验签失败"
    assert "prepay_id" not in run.value["data"]
    assert len(sandbox.calls("/v3/pay/transactions/jsapi")) == 1


@pytest.mark.parametrize("amount", [0, -100, 19.5, "abc", None])
def test_payment_amount_must_be_whole_fen(in_request, sandbox, wxapi, amount):
    run = _pay(in_request, amount=amount)
    assert run.value == {"code": 400, "message": "支付金额有误"}
    assert sandbox.calls("/v3/pay") == []


@pytest.mark.parametrize("outage", ["refused", "timeout", "http500"])
def test_unreachable_payment_service_answers_a_refusal(in_request, sandbox, wxapi, outage):
    if outage == "refused":
        settings.configure(wechatpay_api_url=sandbox.unused_url())
    elif outage == "timeout":
        settings.configure(read_timeout=0.2)
        sandbox.switch(wechatpay_delay=1.0)
    else:
        sandbox.switch(wechatpay_fault="http500")
    run = _pay(in_request)
    assert run.status == 200
    assert run.value["code"] == 400
    assert "prepay_id" not in run.value.get("data", {})


def test_refund_of_a_paid_order(in_request, addon_env, sandbox):
    order = addon_env["sale.order"].create({})
    transaction_id = sandbox.add_payment(order.name, 1990)
    addon_env["sale.order.line"].create({"sale_order_id": order.id, "unit_price": 19.9})
    # Without an amount the whole order is refunded.
    run = in_request(lambda: wx_api_refund(out_refund_no="RF0001", amount=False,
                                           transaction_id=transaction_id,
                                           out_trade_no=order.name))
    assert run.value["code"] == 200
    assert run.value["data"]["out_refund_no"] == "RF0001"
    assert run.value["data"]["amount"] == 1990
    (call,) = sandbox.calls("/v3/refund/domestic/refunds")
    assert call["status"] == 200
    assert call["json"]["amount"] == {"refund": 1990, "total": 1990, "currency": "CNY"}
    assert call["json"]["notify_url"] == settings.current.refund_notify_url


def test_refund_refusal_is_passed_on(in_request, sandbox):
    run = in_request(lambda: wx_api_refund(out_refund_no="RF0002", amount="100",
                                           transaction_id="4200000000", out_trade_no="SO-NONE"))
    assert run.value["code"] == 400
    assert run.value["message"] == "订单不存在"


@pytest.mark.parametrize("host_key_matches", [True, False])
def test_payment_notification_decrypts_with_the_apiv3_key(
    live_host, sandbox, wxapi, host_key_matches
):
    user = live_host.make_user(token="tok-pay", openid="o-pay")
    product = live_host.make_product(unit_price=19.9)
    order = live_host.make_order(user, [{"product_id": product.id, "unit_price": 19.9}])
    reply = live_host.post_json("/api/wechat_jsapi_payment",
                                {"token": user.token, "order_id": order.id})
    prepay_id = reply.json["data"]["prepay_id"]
    if not host_key_matches:
        settings.configure(apiv3_key="anotherApiV3Key0123456789abcdef0")

    report = sandbox.pay(prepay_id)

    live_host.env.invalidate_all()
    assert order.is_paid is host_key_matches
    if host_key_matches:
        assert report["delivered"] is True
        assert report["reply"] == {"code": "SUCCESS", "message": "成功"}
        assert order.transaction_id == report["transaction_id"]
        return
    # A key that does not open the notification is not success: WeChat Pay tries again,
    # and once the operator has put the right key back the payment is taken in.
    assert report["delivered"] is False
    assert (report["status"], report["reply"]["code"]) == (400, "FAIL")
    assert order.transaction_id is False
    settings.configure(apiv3_key=sandbox.config.apiv3_key)
    assert sandbox.pay(prepay_id)["delivered"] is True
    live_host.env.invalidate_all()
    assert (order.is_paid, order.transaction_id) == (True, report["transaction_id"])
