"""Wire forms shared by the addon's helpers and the sandbox."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import stat

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from host.addon.services import autoorder, envelope, middleware, wechatpay

APIV3_KEY = "sandboxApiV3Key0123456789abcdef0"


@pytest.fixture(scope="module")
def merchant_key() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture(scope="module")
def other_key() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


# --- auto-order token ---------------------------------------------------------


def test_auto_order_token_matches_the_agreed_recipe() -> None:
    expected = hashlib.md5(b"2024050#1712345678#Rb5Tq9Wn#2#2024050").hexdigest()
    headers = autoorder.auto_order_headers(1712345678, "Rb5Tq9Wn", 2024050, 2, "2024050")
    assert list(headers.items()) == [("token", expected), ("ts", "1712345678"), ("sn", "1")]


@pytest.mark.parametrize(
    "changed",
    [{"userid": 2024051}, {"productid": 3}, {"orderno": "2024051"}],
    ids=["userid", "productid", "orderno"],
)
def test_entry_headers_no_longer_match_a_changed_body(changed: dict) -> None:
    body = autoorder.entry_body(2024050, 2, "2024050", "sku", "sku", 1, 1, "2026-01-01 00:00:00")
    headers = autoorder.auto_order_headers(
        "1712345678", autoorder.SECRET_KEY, 2024050, 2, "2024050"
    )
    assert autoorder.headers_match(headers, body, autoorder.SECRET_KEY)
    assert not autoorder.headers_match(headers, {**body, **changed}, autoorder.SECRET_KEY)
    assert not autoorder.headers_match(headers, body, "another1")


def test_order_details_embed_json_texts_written_with_json_defaults() -> None:
    body = autoorder.order_detail_body("u1", "沙盒店", "沙盒路1号", "QG1298", "QG1298")
    assert body["mutildata"] == '[{"id": 0, "data": [1], "ismutil": 1, "couponidx": 0}]'
    assert body["orderdetail"].startswith('{"storename": "\\u6c99\\u76d2\\u5e97", ')
    assert json.loads(body["orderdetail"])["pickupmethod"] == 2
    assert body["uuid"] == "u1"


@pytest.mark.parametrize(
    ("url", "uuid"),
    [("http://x/order/abc123", "abc123"), ("http://x/order/", ""), ("abc123", "abc123")],
)
def test_uuid_is_the_last_segment_of_the_entry_url(url: str, uuid: str) -> None:
    assert middleware.uuid_from_entry_answer({"url": url}) == uuid


# --- envelope -----------------------------------------------------------------


def test_envelope_round_trip_keeps_non_ascii_data() -> None:
    wrapped = envelope.wrap(0, [{"cityNameZh": "上海"}])
    assert isinstance(wrapped["d"]["data"], str)
    assert envelope.unwrap(wrapped) == [{"cityNameZh": "上海"}]


@pytest.mark.parametrize(
    "answer",
    [
        {"Message": "error"},
        {"d": {"code": -2, "data": "token已过期"}},
        {"d": {"code": 0, "data": "not json"}},
        {"d": {"code": 0}},
        [],
    ],
    ids=["no-envelope", "expired", "data-not-json", "no-data", "not-an-object"],
)
def test_unwrap_refuses_what_is_not_a_successful_envelope(answer: object) -> None:
    with pytest.raises(envelope.EnvelopeError):
        envelope.unwrap(answer)


def test_login_token_and_payload_renewal_keep_key_order() -> None:
    token = middleware.login_token(envelope.wrap(0, {"token": "fresh"}))
    payload = middleware.menu_payload("old", "2026-01-01", "SH001", "tk", "dev")
    renewed = middleware.with_token(payload, token)
    assert list(renewed) == ["token", "date", "storecode", "ticket", "deviceid", "linkid"]
    assert renewed["token"] == "fresh" and payload["token"] == "old"
    with pytest.raises(envelope.EnvelopeError):
        middleware.login_token(envelope.wrap(1, "账号或密码错误"))


# --- WeChat Pay signatures ----------------------------------------------------


def test_signed_request_verifies_with_the_merchant_public_key(merchant_key) -> None:
    header = wechatpay.authorization_header(
        "1900000001", "SERIAL", merchant_key, "POST", "/v3/pay/transactions/jsapi", "{}", 1700000000
    )
    assert header.startswith('WECHATPAY2-SHA256-RSA2048 mchid="1900000001",nonce_str="')
    params = wechatpay.verify_request(
        merchant_key.public_key(), "POST", "/v3/pay/transactions/jsapi", "{}", header
    )
    assert params["serial_no"] == "SERIAL" and params["timestamp"] == "1700000000"


@pytest.mark.parametrize(
    ("method", "path", "body"),
    [
        ("GET", "/v3/pay/transactions/jsapi", "{}"),
        ("POST", "/v3/refund/domestic/refunds", "{}"),
        ("POST", "/v3/pay/transactions/jsapi", '{"amount": 1}'),
    ],
    ids=["method", "path", "body"],
)
def test_a_changed_request_does_not_verify(merchant_key, method, path, body) -> None:
    header = wechatpay.authorization_header(
        "1900000001", "S", merchant_key, "POST", "/v3/pay/transactions/jsapi", "{}", 1700000000
    )
    with pytest.raises(wechatpay.SignatureError):
        wechatpay.verify_request(merchant_key.public_key(), method, path, body, header)


def test_a_request_signed_with_another_key_does_not_verify(merchant_key, other_key) -> None:
    header = wechatpay.authorization_header("1", "S", other_key, "POST", "/v3/x", "{}", 1)
    with pytest.raises(wechatpay.SignatureError):
        wechatpay.verify_request(merchant_key.public_key(), "POST", "/v3/x", "{}", header)


@pytest.mark.parametrize(
    "header",
    [
        None,
        "Bearer abc",
        'WECHATPAY2-SHA256-RSA2048 mchid="1",nonce_str="n"',
        "WECHATPAY2-SHA256-RSA2048 garbage",
    ],
    ids=["missing", "other-scheme", "missing-params", "malformed"],
)
def test_unreadable_authorization_is_refused(merchant_key, header) -> None:
    with pytest.raises(wechatpay.SignatureError):
        wechatpay.verify_request(merchant_key.public_key(), "POST", "/v3/x", "{}", header)


def test_jsapi_pay_params_are_signed_over_the_four_lines(merchant_key) -> None:
    params = wechatpay.jsapi_pay_params("wxAPP", "wx123", merchant_key, 1700000000, "NONCE")
    assert list(params) == ["appId", "timeStamp", "nonceStr", "package", "signType", "paySign"]
    assert params["package"] == "prepay_id=wx123" and params["signType"] == "RSA"
    message = "wxAPP\n1700000000\nNONCE\nprepay_id=wx123\n"
    assert wechatpay.verify(merchant_key.public_key(), message, params["paySign"])


def test_bodies_carry_whole_fen_and_name_the_payment() -> None:
    order = wechatpay.jsapi_order_body("app", "mch", "desc", "SO1", "http://n", 1990, "oid")
    assert order["amount"] == {"total": 1990, "currency": "CNY"}
    assert order["payer"] == {"openid": "oid"}
    refund = wechatpay.refund_body("RF1", 500, 1990, "http://n", transaction_id="4200")
    assert refund["amount"] == {"refund": 500, "total": 1990, "currency": "CNY"}
    assert "out_trade_no" not in refund
    with pytest.raises(ValueError):
        wechatpay.refund_body("RF1", 500, 1990, "http://n")


# --- notification encryption --------------------------------------------------


def test_resource_decrypts_the_way_the_notification_routes_read_it() -> None:
    resource = wechatpay.encrypt_resource(APIV3_KEY, {"out_trade_no": "SO1", "trade_state": "支付"})
    assert resource["algorithm"] == "AEAD_AES_256_GCM"
    plain = AESGCM(APIV3_KEY.encode("utf-8")).decrypt(
        nonce=resource["nonce"].encode("utf-8"),
        data=base64.b64decode(resource["ciphertext"]),
        associated_data=resource["associated_data"].encode("utf-8"),
    )
    assert json.loads(plain.decode("utf-8")) == {"out_trade_no": "SO1", "trade_state": "支付"}
    assert wechatpay.decrypt_resource(APIV3_KEY, resource)["out_trade_no"] == "SO1"


@pytest.mark.parametrize(
    ("key", "tamper"),
    [
        ("anotherApiV3Key0123456789abcdef0", {}),
        (APIV3_KEY, {"associated_data": "refund"}),
        (APIV3_KEY, {"nonce": "AAAAAAAAAAAA"}),
    ],
    ids=["wrong-key", "associated-data", "nonce"],
)
def test_tampered_resource_fails_authentication(key: str, tamper: dict) -> None:
    resource = {**wechatpay.encrypt_resource(APIV3_KEY, {"a": 1}), **tamper}
    with pytest.raises(InvalidTag):
        wechatpay.decrypt_resource(key, resource)


def test_apiv3_key_of_wrong_length_is_refused() -> None:
    with pytest.raises(ValueError):
        wechatpay.encrypt_resource("short", {"a": 1})


# --- merchant key file --------------------------------------------------------


def test_private_key_is_created_private_once_and_then_reused(tmp_path) -> None:
    path = tmp_path / "deep" / "keys" / "merchant.pem"
    first = wechatpay.load_or_create_private_key(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert first.key_size == 2048
    again = wechatpay.load_or_create_private_key(str(path))
    assert again.private_numbers() == first.private_numbers()
    assert [p.name for p in path.parent.iterdir()] == ["merchant.pem"]


def test_a_file_that_is_not_a_key_is_an_error(tmp_path) -> None:
    path = tmp_path / "merchant.pem"
    path.write_text("not a key")
    with pytest.raises(ValueError):
        wechatpay.load_or_create_private_key(path)
    assert path.read_text() == "not a key"


def test_the_merchant_key_file_is_read_once_and_again_after_a_change(tmp_path):
    keys, path = wechatpay.KeyFile(), tmp_path / "keys" / "merchant_key.pem"
    first = keys.private_key(path)  # created when missing
    assert path.exists() and keys.private_key(path) is first
    path.unlink()  # a new key put in place is picked up
    second = keys.private_key(path)
    assert second.private_numbers() != first.private_numbers()


def test_a_host_that_may_not_create_the_merchant_key_fails_without_one(tmp_path):
    # several hosts share one key: a lost file must not become a key per host
    keys, path = wechatpay.KeyFile(), tmp_path / "keys" / "merchant_key.pem"
    with pytest.raises(FileNotFoundError):
        keys.private_key(path, create=False)
    assert not path.exists()
    first = keys.private_key(path)
    assert keys.private_key(path, create=False) is first
