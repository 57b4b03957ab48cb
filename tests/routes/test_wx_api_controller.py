"""The WeChat controller through the host's HTTP layer, with the sandbox playing WeChat.

The JS-SDK ticket cache, payment start, the payment and refund notifications
(built here with the API v3 key, as WeChat Pay seals them) and the front end's
payment report.  The whole payment path with the sandbox calling the host back
is in test_wx_payment_flow.py.
"""

from __future__ import annotations

import base64
import calendar
import hashlib
import json
from typing import Any

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from host.addon import settings
from host.addon.controllers import wx_api as wx_api_module
from host.addon.reconcile import reconcile
from host.addon.services import wechatpay as pay_forms

TOKEN_PATH = "/wechat/cgi-bin/stable_token"
TICKET_PATH = "/wechat/cgi-bin/ticket/getticket"
ENTRY_PATH = "/middleware/tamoautoorder.aspx"
JSAPI_PATH = "/wechatpay/v3/pay/transactions/jsapi"
PAID = "SUCCESS"


def _body(value: Any) -> str:
    return json.dumps(value)


def _param(env: Any, key: str) -> Any:
    env.invalidate_all()
    return env["ir.config_parameter"].sudo().get_param(key)


def _set_param(env: Any, key: str, value: Any) -> None:
    env["ir.config_parameter"].sudo().set_param(key, value)


def _reread(record: Any) -> Any:
    record.env.invalidate_all()
    return record.browse(record.id)


@pytest.fixture
def wxapi(client: Any) -> Any:
    return client.env["api.config"].create(
        {"name": "wxapi", "app_id": "wx-app-1", "secret": "wx-secret-1"}
    )


@pytest.fixture
def now(clock: Any) -> int:
    """The request's Unix time under the frozen clock."""
    return calendar.timegm(clock.now().timetuple())


# -- JS-SDK configuration and its ticket cache ------------------------------------------------
def _config_reply(ticket: str, timestamp: int, url: str | None = None) -> str:
    # Worked out here on its own: keys in this order, the nonce's key in lower case.
    text = (
        f"jsapi_ticket={ticket}&noncestr={timestamp}&timestamp={timestamp}"
        f"&url={url or settings.current.frontend_page_url}"
    )
    signature = hashlib.sha1(text.encode("utf-8")).hexdigest()
    data = {"appid": "wx-app-1", "timestamp": timestamp, "nonceStr": str(timestamp),
            "signature": signature}
    return _body({"data": data, "code": 200, "message": "success"})


def test_first_config_fetches_a_ticket_and_caches_it(client, sandbox, wxapi, now) -> None:
    reply = client.post_form("/api/post_wx_config")
    assert reply.status == 200
    # The deployment's stable token, which ends no token another process holds.
    [token_call] = sandbox.calls(TOKEN_PATH)
    assert token_call["json"] == {
        "grant_type": "client_credential", "appid": "wx-app-1", "secret": "wx-secret-1",
        "force_refresh": False,
    }
    assert sandbox.calls("/cgi-bin/token") == []
    [ticket_call] = sandbox.calls(TICKET_PATH)
    assert ticket_call["query"]["type"] == "jsapi"
    ticket = _param(client.env, "jsapi_ticket")
    assert ticket.startswith("SBXTICKET_")
    assert _param(client.env, "js_api_timestamp1") == str(now)
    assert reply.text == _config_reply(ticket, now)
    # The page gets what the JS-SDK needs and never the app secret.
    assert "wx-secret-1" not in reply.text and '"secret"' not in reply.text


@pytest.mark.parametrize(
    ("age", "refreshed"),
    [(0, False), (7000, False), (7001, True), (86400 + 100, True)],
)
def test_cached_ticket_reused_up_to_7000_seconds(client, sandbox, wxapi, now, age, refreshed):
    _set_param(client.env, "jsapi_ticket", "CACHED-TICKET")
    _set_param(client.env, "js_api_timestamp1", now - age)
    reply = client.post_form("/api/post_wx_config")
    assert len(sandbox.calls(TOKEN_PATH)) == len(sandbox.calls(TICKET_PATH)) == int(refreshed)
    ticket = _param(client.env, "jsapi_ticket")
    assert (ticket == "CACHED-TICKET") is not refreshed
    assert _param(client.env, "js_api_timestamp1") == str(now if refreshed else now - age)
    assert reply.text == _config_reply(ticket, now)


@pytest.mark.parametrize(
    "token_reply",
    [
        {"errcode": 40125, "errmsg": "invalid appsecret"},
        {"errcode": 45009, "errmsg": "reach max api daily quota limit"},
    ],
)
@pytest.mark.parametrize("cached", [False, True])
def test_refused_token_answers_400_and_keeps_cache(client, sandbox, wxapi, now, token_reply,
                                                   cached):
    if cached:
        _set_param(client.env, "jsapi_ticket", "OLD-TICKET")
        _set_param(client.env, "js_api_timestamp1", now - 7001)
    sandbox.switch(replies={TOKEN_PATH: {"json": token_reply}})
    reply = client.post_form("/api/post_wx_config")
    assert reply.status == 200
    assert reply.text == _body({"data": token_reply, "code": 400, "message": token_reply})
    assert sandbox.calls(TICKET_PATH) == []
    assert _param(client.env, "jsapi_ticket") == ("OLD-TICKET" if cached else False)
    assert _param(client.env, "js_api_timestamp1") == (str(now - 7001) if cached else False)


@pytest.mark.parametrize("lifetime", [7000, 600])
def test_a_token_lifetime_other_than_7200_is_taken_as_given(client, sandbox, wxapi, now,
                                                            lifetime) -> None:
    from sandbox import wechat

    token = wechat._access_token(sandbox.app, "ST")
    sandbox.switch(replies={TOKEN_PATH: {"json": {"access_token": token,
                                                  "expires_in": lifetime}}})
    reply = client.post_form("/api/post_wx_config")
    assert reply.json["code"] == 200, reply.text
    [ticket_call] = sandbox.calls(TICKET_PATH)
    assert ticket_call["query"]["access_token"] == token


PAGE = "https://order.example.cn/h5/index.html"


@pytest.mark.parametrize(
    "url",
    [
        PAGE,
        PAGE + "?code=0a1b2c&state=5d6e7f",         # back from WeChat's login
        "https://order.example.cn:443/h5/index.html?from=menu",
        "https://order.example.cn/h5/",
        "https://order.example.cn/h5/orders.html",    # beside the page, in its folder
    ],
)
def test_the_page_is_signed_at_the_address_it_sends(client, sandbox, wxapi, now, url) -> None:
    settings.configure(frontend_page_url=PAGE)
    reply = client.post_form("/api/post_wx_config", url=url)
    ticket = _param(client.env, "jsapi_ticket")
    assert reply.text == _config_reply(ticket, now, url)


@pytest.mark.parametrize(
    "url",
    [
        "https://evil.example.com/h5/index.html",
        "http://order.example.cn/h5/index.html",       # another scheme is another origin
        "https://order.example.cn:8443/h5/index.html",
        "https://order.example.cn.evil.com/h5/index.html",
        "https://user:pw@order.example.cn/h5/index.html",
        "https://order.example.cn/admin/index.html",
        "https://order.example.cn/h5/../admin/x.html",
        "https://order.example.cn/h5/index.html#menu",  # WeChat signs no fragment
        "https://order.example.cn/h5/index.html\n",
        "javascript:alert(1)",
        "https://order.example.cn/h5/index.html?" + "x" * 3000,
    ],
)
def test_an_address_off_the_page_is_refused_before_wechat_is_asked(client, sandbox, wxapi,
                                                                   url) -> None:
    settings.configure(frontend_page_url=PAGE)
    reply = client.post_form("/api/post_wx_config", url=url)
    assert reply.status == 200
    assert reply.json == {"code": 400, "message": "页面地址不可签名"}
    assert sandbox.calls(TOKEN_PATH) == [] and sandbox.calls(TICKET_PATH) == []
    assert _param(client.env, "jsapi_ticket") is False


def test_one_token_serves_the_ticket_and_the_pick_up_notice(client, sandbox, wxapi,
                                                           clock) -> None:
    assert client.post_form("/api/post_wx_config").json["code"] == 200
    clock.advance(600)
    assert client.post_operator("/api/post_pick_message", openid="o-1").json["errcode"] == 0
    [ticket_call] = sandbox.calls(TICKET_PATH)
    [sent] = sandbox.calls("/cgi-bin/message/template/send")
    assert sent["query"]["access_token"] == ticket_call["query"]["access_token"]
    assert len(sandbox.calls(TOKEN_PATH)) == 1 and sandbox.calls("/cgi-bin/token") == []


def test_ticket_reply_without_ticket_fails_and_keeps_cache(client, sandbox, wxapi, now) -> None:
    _set_param(client.env, "jsapi_ticket", "OLD-TICKET")
    _set_param(client.env, "js_api_timestamp1", now - 9000)
    refusal = {"errcode": 40001, "errmsg": "invalid"}
    sandbox.switch(replies={TICKET_PATH: {"json": refusal}})
    reply = client.post_form("/api/post_wx_config")
    # Refused once more with a renewed token: a clear refusal, the cache kept.
    assert reply.text == _body({"data": refusal, "code": 400, "message": refusal})
    assert len(sandbox.calls(TICKET_PATH)) == 2
    assert [call["json"]["force_refresh"] for call in sandbox.calls(TOKEN_PATH)] == [False, True]
    assert _param(client.env, "jsapi_ticket") == "OLD-TICKET"
    assert _param(client.env, "js_api_timestamp1") == str(now - 9000)


def test_unanswered_wechat_is_bounded_by_the_time_out(client, sandbox, wxapi) -> None:
    settings.configure(read_timeout=0.2)
    sandbox.switch(wechat_delay=1.0)
    reply = client.post_form("/api/post_wx_config")
    assert reply.status == 500
    assert _param(client.env, "jsapi_ticket") is False


# -- payment start ----------------------------------------------------------------------------
@pytest.fixture
def paying_user(client: Any) -> Any:
    return client.make_user(token="tok-pay", openid="openid-pay")


def _order(client: Any, user: Any, price: float = 19.9, **values: Any) -> Any:
    product = client.make_product(unit_price=price)
    return client.make_order(user, lines=[{"product_id": product.id, "unit_price": price}],
                             **values)


@pytest.mark.parametrize("order_id", [None, 0, ""])
def test_payment_without_order_is_refused_quietly(client, sandbox, paying_user, order_id):
    reply = client.post_json("/api/wechat_jsapi_payment",
                             {"token": paying_user.token, "order_id": order_id})
    assert reply.text == _body({"code": 200, "message": "未创建订单"})
    assert len(client.logs()) == 0
    assert sandbox.calls(JSAPI_PATH) == []


def test_payment_without_token_key_fails(client, sandbox) -> None:
    reply = client.post_json("/api/wechat_jsapi_payment", {"order_id": 0})
    assert (reply.status, reply.json) == (400, {"code": 400, "message": "缺少字段：token"})


@pytest.mark.parametrize(
    ("token", "order_values", "message"),
    [
        ("tok-other", {}, "订单不存在"),  # someone else's order
        ("tok-nobody", {}, "用户未登录"),
        ("", {}, "用户未登录"),
        (None, {}, "用户未登录"),
        ("tok-pay", {"is_paid": True}, "订单不可支付"),
        ("tok-pay", {"state": "paid", "is_paid": True}, "订单不可支付"),
        ("tok-pay", {"state": "done", "is_paid": True}, "订单不可支付"),
        ("tok-pay", {"state": "cancel"}, "订单不可支付"),
        ("tok-pay", {"order_id": 999999}, "订单不存在"),
    ],
)
def test_payment_refusals_write_and_send_nothing(client, sandbox, wxapi, paying_user, token,
                                                order_values, message) -> None:
    client.make_user(token="tok-other", openid="openid-other")
    values = dict(order_values)
    order_id = values.pop("order_id", None)
    order = _order(client, paying_user, 19.9, prepay_id="wx-prepay-owner", **values)
    before = _reread(order).read()
    reply = client.post_json("/api/wechat_jsapi_payment",
                             {"token": token, "order_id": order_id or order.id})
    assert reply.text == _body({"code": 400, "message": message})
    assert _reread(order).read() == before
    assert sandbox.journal() == []
    assert len(client.logs()) == 0


def test_payment_amount_in_fen_and_prepay_id_kept(client, paying_user, monkeypatch) -> None:
    calls: list[dict[str, Any]] = []
    answers = [
        {"code": 200, "message": "success", "data": {"prepay_id": "wx-prepay-1", "paySign": "S"}},
        {"code": 400, "message": "余额不足", "data": {"status": 403}},
    ]

    def wx_api_payment(**kwargs: Any) -> dict[str, Any]:
        calls.append(kwargs)
        return answers[len(calls) - 1]

    monkeypatch.setattr(wx_api_module, "wx_api_payment", wx_api_payment)
    order = _order(client, paying_user, 19.9)
    body = {"token": paying_user.token, "order_id": str(order.id), "description": "午餐"}

    first = client.post_json("/api/wechat_jsapi_payment", body)
    assert calls[0] == {"description": "午餐", "amount": 1990.0, "openid": "openid-pay",
                        "order": order.name}
    assert isinstance(calls[0]["amount"], float)
    assert first.text == _body({"code": 200, "message": "success", "data": {
        "prepay_id": "wx-prepay-1", "paySign": "S", "order_id": order.id}})
    assert _reread(order).prepay_id == "wx-prepay-1"

    # A failed payment is answered as the helper gave it and keeps the earlier prepay id.
    del body["description"]
    second = client.post_json("/api/wechat_jsapi_payment", body)
    assert calls[1]["description"] is False
    assert second.text == _body(answers[1])
    assert _reread(order).prepay_id == "wx-prepay-1"
    assert [(e.name, e.role) for e in client.logs(title="微信支付")] == [
        ("微信支付", "前端"), ("微信支付", "微信"), ("微信支付", "前端"), ("微信支付", "微信")
    ]


def test_payment_reaches_wechat_pay(client, sandbox, wxapi, paying_user) -> None:
    order = _order(client, paying_user, 19.9)
    reply = client.post_json("/api/wechat_jsapi_payment",
                             {"token": paying_user.token, "order_id": order.id})
    assert reply.json["code"] == 200, reply.text
    [call] = sandbox.calls(JSAPI_PATH)
    assert call["json"]["amount"]["total"] == 1990
    assert call["json"]["out_trade_no"] == order.name
    assert _reread(order).prepay_id == reply.json["data"]["prepay_id"]


# -- notifications ----------------------------------------------------------------------------
def seal(resource: dict[str, Any], key: str | None = None, kind: str = "transaction") -> dict:
    """A notification as WeChat Pay sends it, sealed with `key` (default: ours)."""
    key = key or settings.current.apiv3_key
    nonce = "b8dc10ae41f0"
    plain = json.dumps(resource, ensure_ascii=False).encode("utf-8")
    sealed = AESGCM(key.encode("utf-8")).encrypt(nonce.encode(), plain, kind.encode())
    return {
        "id": "EV-2018022511223320873",
        "create_time": "2026-03-02T12:00:00+08:00",
        "resource_type": "encrypt-resource",
        "event_type": "TRANSACTION.SUCCESS" if kind == "transaction" else "REFUND.SUCCESS",
        "summary": "支付成功",
        "resource": {
            "original_type": kind,
            "algorithm": "AEAD_AES_256_GCM",
            "ciphertext": base64.b64encode(sealed).decode("ascii"),
            "associated_data": kind,
            "nonce": nonce,
        },
    }


def payment(order: Any, trade_state: str = PAID, transaction_id: str = "4200000001",
            **values: Any) -> dict:
    return {"mchid": settings.current.wechatpay_mchid, "appid": "wx-app-1",
            "out_trade_no": order.name, "transaction_id": transaction_id,
            "trade_state": trade_state, "amount": {"total": 1990}, **values}


def notify(client: Any, sandbox: Any, note: dict, route: str = "wechat_pay_notify",
           headers: dict[str, str] | None = None) -> Any:
    """Post `note` signed with the sandbox's platform key; `headers` replace signed ones."""
    body, signed = sandbox.signed(note)
    return client.post(f"/api/{route}", data=body, headers={**signed, **(headers or {})})


NOTIFY_OK = _body({"code": "SUCCESS", "message": "成功"})
WRONG_KEY = "another-merchants-key-0123456789"


@pytest.fixture
def other_platform_key(tmp_path: Any) -> Any:
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    path = tmp_path / "other_platform.pem"
    path.write_bytes(key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    return key, str(path)


@pytest.mark.parametrize("then", ["poll", "reconciliation", "page"])
def test_notification_records_payment_and_the_order_is_placed_after_the_answer(
        client, sandbox, wxapi, paying_user, clock, db, then):
    order = _order(client, paying_user)
    reply = notify(client, sandbox, seal(payment(order)))
    assert reply.text == NOTIFY_OK
    order = _reread(order)
    assert (order.is_paid, order.transaction_id, order.state) == (True, "4200000001", "draft")
    assert order.pay_time == clock.now().replace(microsecond=0)
    # WeChat Pay waits five seconds for the answer: nothing else is called before it.
    assert sandbox.journal() == []
    [entry] = client.logs(title="微信支付回调")
    assert entry.role == "微信" and order.name in entry.log

    if then == "poll":
        client.post_form("/api/post_pay_result", token=paying_user.token, order_id=order.id)
    elif then == "reconciliation":
        assert reconcile(db).orders_placed == 1
    else:
        reply = client.post_form("/api/post_change_sale_order_state", order_id=order.id)
        assert reply.json["state"] == "paid"
    order = _reread(order)
    assert order.state in ("paid", "pick", "done") and order.line_ids.uuid
    assert len(sandbox.calls(ENTRY_PATH)) == 1
    assert reconcile(db).orders_placed == 0


@pytest.mark.parametrize(
    "case", ["not paid", "unknown order", "replay", "already placed", "amount differs",
             "amount as text", "other merchant", "other app"]
)
def test_notification_that_changes_nothing(client, sandbox, wxapi, paying_user, case) -> None:
    order = _order(client, paying_user)
    note = seal(payment(order))
    if case == "not paid":
        note = seal(payment(order, trade_state="NOTPAY"))
    elif case == "unknown order":
        note = seal({**payment(order), "out_trade_no": "SO-NOBODY"})
    elif case == "replay":
        assert notify(client, sandbox, note).text == NOTIFY_OK
        note = seal(payment(order, transaction_id="4200000002"))
    elif case == "amount differs":
        note = seal(payment(order, amount={"total": 1}))
    elif case == "amount as text":
        note = seal(payment(order, amount={"total": "1990"}))
    elif case == "other merchant":
        note = seal(payment(order, mchid="1900000099"))
    elif case == "other app":
        note = seal(payment(order, appid="wx-someone-else"))
    else:
        order.write({"state": "pick", "is_paid": False})
    before = _reread(order).read(["state", "is_paid", "transaction_id", "pay_time"])
    placed = len(sandbox.calls(ENTRY_PATH))

    reply = notify(client, sandbox, note)
    assert reply.text == NOTIFY_OK
    after = _reread(order)
    if case == "already placed":
        # Paid now, but an order that has left "draft" is not placed again.
        assert (after.is_paid, after.state) == (True, "pick")
    else:
        assert after.read(["state", "is_paid", "transaction_id", "pay_time"]) == before
    assert len(sandbox.calls(ENTRY_PATH)) == placed
    assert len(client.logs(title="微信支付回调")) == (2 if case == "replay" else 1)
    # A genuine notice that does not fit the order is kept for the operator.
    mismatched = client.logs(title="微信支付回调与订单不符")
    assert len(mismatched) == (1 if case.startswith(("amount", "other")) else 0)


@pytest.mark.parametrize(
    "case", ["forged signature", "signed with another platform key", "host holds another key",
             "stale time stamp", "time stamp ahead", "unknown serial", "no signature",
             "altered body", "sealed with another API v3 key", "replayed after 5 minutes"]
)
def test_notification_that_fails_verification(client, sandbox, wxapi, paying_user,
                                              other_platform_key, clock, caplog, case) -> None:
    order = _order(client, paying_user)
    note = seal(payment(order))
    body, headers = sandbox.signed(note)
    other_key, other_public = other_platform_key
    genuine_key = settings.current.wechatpay_platform_key_path
    if case == "forged signature":
        headers["Wechatpay-Signature"] = base64.b64encode(b"\0" * 256).decode()
    elif case == "signed with another platform key":
        stamp = headers["Wechatpay-Timestamp"]
        headers.update(pay_forms.platform_headers(
            other_key, sandbox.config.platform_serial, stamp, body.decode()))
    elif case == "host holds another key":
        settings.configure(wechatpay_platform_key_path=other_public)
    elif case == "stale time stamp":
        sandbox.switch(signature_time_offset=-301)
        body, headers = sandbox.signed(note)
    elif case == "time stamp ahead":
        sandbox.switch(signature_time_offset=301)
        body, headers = sandbox.signed(note)
    elif case == "unknown serial":
        headers["Wechatpay-Serial"] = "0" * 40
    elif case == "no signature":
        del headers["Wechatpay-Signature"]
    elif case == "altered body":
        body = body.replace(b"TRANSACTION.SUCCESS", b"TRANSACTION.SUCCESs")
    elif case == "sealed with another API v3 key":
        body, headers = sandbox.signed(seal(payment(order), key=WRONG_KEY))
    else:
        clock.advance(301)
    before = _reread(order).read(["state", "is_paid", "transaction_id", "pay_time"])

    reply = client.post("/api/wechat_pay_notify", data=body, headers=headers)
    # Not 2xx, so that WeChat Pay sends it again.
    assert reply.status in (400, 401)
    assert reply.json["code"] == "FAIL" and reply.json["message"]
    assert _reread(order).read(["state", "is_paid", "transaction_id", "pay_time"]) == before
    assert sandbox.calls(ENTRY_PATH) == []
    assert not client.logs(title="微信支付回调")
    kept = client.logs(title="微信支付回调未通过验证")
    if case == "sealed with another API v3 key":
        # Signed by WeChat Pay: the operator sees why it was refused.
        assert [entry.log for entry in kept] == ["resource does not decrypt with the API v3 key"]
    else:
        # From anyone: the reason goes to the server log, no table grows.
        assert not kept
        assert any("notification refused" in r.getMessage() for r in caplog.records)

    # WeChat Pay's next try, genuine and fresh, is applied once.
    settings.configure(wechatpay_platform_key_path=genuine_key)
    sandbox.switch(signature_time_offset=0)
    assert notify(client, sandbox, note).text == NOTIFY_OK
    assert notify(client, sandbox, note).text == NOTIFY_OK
    assert (_reread(order).is_paid, _reread(order).state) == (True, "draft")
    client.post_form("/api/post_change_sale_order_state", order_id=order.id)
    assert len(sandbox.calls(ENTRY_PATH)) == 1


@pytest.mark.parametrize(
    "body", [{"resource": {"ciphertext": "QUJD", "associated_data": "transaction"}},
             {"id": "EV-1"}, {"resource": {"nonce": 1, "ciphertext": "%%%"}}, []],
)
def test_malformed_notification_is_refused(client, sandbox, body) -> None:
    reply = notify(client, sandbox, body)
    assert reply.status == 400 and reply.json["code"] == "FAIL"


# -- the front end's payment report ------------------------------------------------------------
def test_report_before_payment_places_nothing(client, sandbox, paying_user) -> None:
    order = _order(client, paying_user)
    reply = client.post_form("/api/post_change_sale_order_state", order_id=order.id)
    assert reply.text == _body({"code": 400, "message": "订单未支付"})
    assert _reread(order).state == "draft"
    assert sandbox.calls(ENTRY_PATH) == []


def test_report_of_a_paid_draft_order_places_it(client, sandbox, paying_user) -> None:
    # Paid as the notification records it, but not yet placed.
    order = _order(client, paying_user, is_paid=True, transaction_id="4200000001")
    reply = client.post_form("/api/post_change_sale_order_state", order_id=order.id)
    assert reply.text == _body({"code": 200, "state": "paid", "message": "success"})
    assert _reread(order).line_ids.uuid
    assert len(sandbox.calls(ENTRY_PATH)) == 1
    # Asked again: the order has left "draft", the answer is empty and nothing is placed.
    again = client.post_form("/api/post_change_sale_order_state", order_id=order.id)
    assert again.text == "{}"
    assert len(sandbox.calls(ENTRY_PATH)) == 1


@pytest.mark.parametrize("state", ["paid", "pick", "done", "fail", "cancel"])
def test_report_of_an_order_past_draft_is_empty(client, sandbox, paying_user, state) -> None:
    order = _order(client, paying_user, is_paid=True, state=state)
    reply = client.post_form("/api/post_change_sale_order_state", order_id=order.id)
    assert reply.text == "{}"
    assert _reread(order).state == state
    assert sandbox.calls(ENTRY_PATH) == []


def test_report_of_no_order_is_empty(client, sandbox) -> None:
    assert client.post_form("/api/post_change_sale_order_state", order_id=999).text == "{}"


def test_report_when_placing_fails(client, sandbox, paying_user) -> None:
    order = _order(client, paying_user, is_paid=True)
    sandbox.switch(middleware_fault="http500")
    reply = client.post_form("/api/post_change_sale_order_state", order_id=order.id)
    assert reply.text == _body({"code": 200, "state": "", "data": []})
    assert _reread(order).state == "paid"
    [entry] = client.logs(title="卡券下单失败")
    assert entry.role == "卡券下单失败"


# -- refund notification ----------------------------------------------------------------------
def _refund(client: Any, user: Any) -> Any:
    order = _order(client, user, is_paid=True, state="paid")
    return client.env["sale.refund.order"].create(
        {"sale_order_id": order.id, "tamo_user_id": user.id}
    )


@pytest.mark.parametrize(
    ("statuses", "state"),
    [
        (["SUCCESS"], "done"),
        # A refund is done only when WeChat Pay says the money is back.
        (["ABNORMAL"], "abnormal"),
        (["CLOSED"], "abnormal"),
        (["PROCESSING"], "processing"),
        (["SUCCESS", "ABNORMAL"], "done"),
        (["ABNORMAL", "SUCCESS"], "done"),
    ],
)
def test_refund_notification_settles_refund(client, sandbox, paying_user, statuses,
                                            state) -> None:
    refund = _refund(client, paying_user)
    for status in statuses:
        resource = {"out_refund_no": refund.name, "refund_status": status}
        reply = notify(client, sandbox, seal(resource, kind="refund"), "wechat_refund_notify")
        assert reply.text == _body({"code": "SUCCESS"})
    refund = _reread(refund)
    assert refund.state == state
    assert statuses[-1] in refund.remark or state == "done"
    assert client.logs(title="微信退款回调")[0].role == "微信"


def test_refund_notification_for_unknown_refund(client, sandbox, paying_user) -> None:
    refund = _refund(client, paying_user)
    resource = {"out_refund_no": "RF-NOBODY", "refund_status": "SUCCESS"}
    reply = notify(client, sandbox, seal(resource, kind="refund"), "wechat_refund_notify")
    assert reply.text == _body({"code": "SUCCESS"})
    assert _reread(refund).state == "draft"


@pytest.mark.parametrize("case", ["sealed with another API v3 key", "not signed"])
def test_refund_notification_that_fails_verification(client, sandbox, paying_user, case):
    refund = _refund(client, paying_user)
    resource = {"out_refund_no": refund.name, "refund_status": "SUCCESS"}
    if case == "not signed":
        reply = client.post_json("/api/wechat_refund_notify", seal(resource, kind="refund"))
    else:
        reply = notify(client, sandbox, seal(resource, key=WRONG_KEY, kind="refund"),
                       "wechat_refund_notify")
    assert reply.status in (400, 401) and reply.json["code"] == "FAIL"
    assert _reread(refund).state == "draft"
    assert len(client.logs(title="微信退款回调")) == 0
    assert len(client.logs(title="微信退款回调未通过验证")) == (case != "not signed")
