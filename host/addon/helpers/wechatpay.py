"""WeChat Pay API v3: JSAPI payments and refunds, signed with the merchant's RSA key."""

from __future__ import annotations

import datetime as _dt
import json
import platform
from typing import Any
from urllib.parse import urlsplit

from cryptography.hazmat.primitives.asymmetric import rsa

from host.addon import settings
from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.outbound import requests
from host.addon.helpers.wechatpay_verify import SignatureRefused, check_signature
from host.addon.services import wechatpay as forms
from host.framework import clock, http

LOG_ROLE = "微信支付"
DEFAULT_DESCRIPTION = "美食订单"
# WeChat Pay refuses requests without one; it names this system to its support.
USER_AGENT = (
    f"sorvane/{forms.CLIENT_VERSION} (meal ordering) Python/{platform.python_version()}"
)
# An unpaid order expires this long after its creation (the order list cancels it
# then); WeChat Pay closes the payment at the same moment, so it cannot be paid later.
PAYMENT_WINDOW = _dt.timedelta(minutes=5)
_CHINA = _dt.timezone(_dt.timedelta(hours=8))

_key_file = forms.KeyFile()


def merchant_key() -> rsa.RSAPrivateKey:
    """The merchant's private key, created at first use when the file is missing
    (unless the settings forbid it: then a missing file is an error)."""
    current = settings.current
    return _key_file.private_key(current.wechatpay_private_key_path,
                                 create=current.create_merchant_key)


def _app_id() -> str:
    config = http.request.env["api.config"].sudo().get_wxapi()
    return config.app_id or ""


def _signed_post(path: str, body: dict[str, Any] | None, key: rsa.RSAPrivateKey | None = None):
    """POST a signed v3 request (GET when there is no body); the signature covers
    the request's own URL path."""
    current = settings.current
    url = current.wechatpay_api_url.rstrip("/") + path
    parts = urlsplit(url)
    url_path = parts.path + (f"?{parts.query}" if parts.query else "")
    method = "POST" if body is not None else "GET"
    body_text = json.dumps(body, ensure_ascii=False, separators=(",", ":")) if body else ""
    # WeChat Pay refuses a time stamp five minutes away from its own clock.
    timestamp = str(int(clock.timestamp()))
    authorization = forms.authorization_header(
        current.wechatpay_mchid,
        current.wechatpay_serial_no,
        key or merchant_key(),
        method,
        url_path,
        body_text,
        timestamp,
    )
    headers = {
        "Authorization": authorization,
        "Content-Type": "application/json",
        "Accept": "application/json",
        "User-Agent": USER_AGENT,
    }
    if body is None:
        return requests.get(url, headers=headers)
    return requests.post(url, data=body_text.encode("utf-8"), headers=headers)


def _call(
    path: str, body: dict[str, Any] | None, key: rsa.RSAPrivateKey | None, title: str,
    required: str, env: Any = None,
) -> tuple[dict[str, Any], dict[str, Any] | None]:
    """One signed request, logged: WeChat Pay's answer, or the refusal to give the page.

    Anything but a 200 whose answer carries `required` is a refusal.  `env`
    names the database of the log outside a request.
    """
    try:
        response = _signed_post(path, body, key)
    except requests.exceptions.RequestException as exc:
        create_api_log(log_title=title, log_role=LOG_ROLE, log=exc, env=env)
        return {}, _failure(error=exc)
    create_api_log(log_title=title, log_role=LOG_ROLE, log=response, env=env)
    if response.status_code == 200:
        # An answer that WeChat Pay did not sign may come from anyone on the way.
        try:
            check_signature(response.headers, response.content.decode("utf-8"))
        except (SignatureRefused, UnicodeDecodeError) as exc:
            create_api_log(log_title=title + "应答验签失败", log_role=LOG_ROLE, log=str(exc),
                           env=env)
            # Whatever it says is unknown, as if no answer had come.
            return {}, {"code": 400, "message": "微信支付应答验签失败",
                        "data": {"status": response.status_code, "errcode": "SIGN_ERROR"}}
    try:
        answer = response.json() if response.status_code == 200 else None
    except ValueError:
        answer = None
    if not isinstance(answer, dict) or not answer.get(required):
        return {}, _failure(response)
    return answer, None


def _failure(response=None, error: Exception | None = None) -> dict[str, Any]:
    """A refusal in the front end's reply form, with WeChat Pay's own code and message."""
    if error is not None:
        # The page learns what went wrong in words of its own, not the client's class names.
        reason = "timeout" if isinstance(error, requests.exceptions.Timeout) else "unreachable"
        return {"code": 400, "message": "微信支付请求失败", "data": {"error": reason}}
    try:
        answer = response.json()
    except ValueError:
        answer = {}
    if not isinstance(answer, dict):
        answer = {}
    return {
        "code": 400,
        "message": answer.get("message") or f"微信支付返回状态码 {response.status_code}",
        "data": {"status": response.status_code, "errcode": answer.get("code", "")},
    }


def _fen(amount: Any) -> int:
    """A whole number of fen from a number or a text of one (1990.0 -> 1990)."""
    value = float(str(amount).strip())
    fen = round(value)
    if abs(value - fen) > 1e-6 or fen <= 0:
        raise ValueError(f"not a positive whole number of fen: {amount!r}")
    return fen


def wx_api_payment(
    description: Any = None, amount: Any = None, openid: Any = None, order: Any = None,
    *, key: rsa.RSAPrivateKey | None = None,
) -> dict[str, Any]:
    """Start a JSAPI payment of `amount` fen for the order number `order`.

    Success: `{"code": 200, "message": "success", "data": {"prepay_id": ..., appId,
    timeStamp, nonceStr, package, signType, paySign}}`; any refusal: `code` 400
    with WeChat Pay's message.  `key` replaces the merchant key (tests).
    """
    try:
        total = _fen(amount)
    except (TypeError, ValueError) as exc:
        create_api_log(log_title="微信支付下单", log_role=LOG_ROLE, log=exc)
        return {"code": 400, "message": "支付金额有误"}
    if not openid or not order:
        return {"code": 400, "message": "缺少支付用户或订单号"}
    appid = _app_id()
    current = settings.current
    body = forms.jsapi_order_body(
        appid,
        current.wechatpay_mchid,
        description or DEFAULT_DESCRIPTION,
        str(order),
        current.notify_url,
        total,
        str(openid),
        time_expire=_time_expire(order),
    )
    answer, failure = _call(forms.JSAPI_PATH, body, key, "微信支付下单", "prepay_id")
    if failure:
        return failure
    prepay_id = answer["prepay_id"]
    params = forms.jsapi_pay_params(appid, prepay_id, key or merchant_key(),
                                    int(clock.timestamp()))
    return {"code": 200, "message": "success", "data": {"prepay_id": prepay_id, **params}}


def _time_expire(out_trade_no: Any) -> str | None:
    """When WeChat Pay closes the order's payment: when the order itself expires.

    Derived from the order alone, so that starting the payment again sends the
    same terms (WeChat Pay refuses the same order number with other terms).
    """
    order = http.request.env["sale.order"].sudo().search([("name", "=", out_trade_no)], limit=1)
    if not order or not order.create_date:
        return None
    moment = (order.create_date + PAYMENT_WINDOW).replace(tzinfo=_dt.UTC)
    return moment.astimezone(_CHINA).isoformat(timespec="seconds")


def _order_total_fen(out_trade_no: Any) -> int | None:
    order = http.request.env["sale.order"].sudo().search([("name", "=", out_trade_no)], limit=1)
    if not order:
        return None
    return round(order.amount * 100)


def payment_refund(
    out_refund_no: Any = None,
    amount: Any = None,
    transaction_id: Any = None,
    out_trade_no: Any = None,
    *,
    key: rsa.RSAPrivateKey | None = None,
    reason: str | None = None,
) -> dict[str, Any]:
    """Ask WeChat Pay to refund `amount` fen (the whole order when False/None).

    The payment is named by its transaction id or merchant order number.  A
    refund request repeated with the same `out_refund_no` is the same refund to
    WeChat Pay, which keeps a retried call from paying out twice.
    """
    total = _order_total_fen(out_trade_no) if out_trade_no else None
    try:
        refund = _fen(amount) if amount not in (None, False, "") else total
        if refund is None:
            raise ValueError("no amount and no order to take it from")
    except (TypeError, ValueError) as exc:
        create_api_log(log_title="微信退款", log_role=LOG_ROLE, log=exc)
        return {"code": 400, "message": "退款金额有误"}
    return request_refund(
        out_refund_no, refund, total if total is not None else refund,
        transaction_id=transaction_id, out_trade_no=out_trade_no, reason=reason, key=key,
    )


def request_refund(
    out_refund_no: Any,
    refund: int,
    total: int,
    *,
    transaction_id: Any = None,
    out_trade_no: Any = None,
    reason: str | None = None,
    key: rsa.RSAPrivateKey | None = None,
    env: Any = None,
) -> dict[str, Any]:
    """Ask WeChat Pay to refund `refund` of the `total` fen paid, under `out_refund_no`.

    Needs no request: `env` names the database of the log outside one.  The
    answer is `wx_api_refund`'s: `code` 200 with `data.status` ("SUCCESS",
    "PROCESSING", "ABNORMAL", "CLOSED") once WeChat Pay took it, else `code` 400.
    """
    try:
        body = forms.refund_body(
            str(out_refund_no),
            refund,
            total,
            settings.current.refund_notify_url,
            transaction_id=str(transaction_id) if transaction_id else None,
            out_trade_no=str(out_trade_no) if out_trade_no else None,
            reason=reason,
        )
    except ValueError as exc:
        create_api_log(log_title="微信退款", log_role=LOG_ROLE, log=exc, env=env)
        return {"code": 400, "message": "缺少支付单号"}
    answer, failure = _call(forms.REFUND_PATH, body, key, "微信退款", "refund_id", env)
    if failure:
        return failure
    data = {
        "refund_id": answer.get("refund_id"),
        "out_refund_no": answer.get("out_refund_no", str(out_refund_no)),
        "status": answer.get("status", ""),
        "amount": refund,
    }
    return {"code": 200, "message": "success", "data": data}


# Refusals that pass: the merchant's balance was short, or the calls came too fast.
PASSING_REFUSALS = {(403, "NOT_ENOUGH"), (429, "FREQUENCY_LIMITED")}


def refund_may_succeed_later(value: dict[str, Any]) -> bool:
    """WeChat Pay was unreachable, late, failed on its side, or refused for a reason
    that passes (balance, rate): asking again under the same number may work."""
    data = value.get("data") if isinstance(value.get("data"), dict) else {}
    status = int(data.get("status") or 0)
    # A 2xx answer that names no refund (a body that is not JSON, say) leaves the
    # outcome unknown; asking again under the same refund number is safe.
    return (bool(data.get("error")) or status >= 500 or 200 <= status < 300 or status == 429
            or (status, data.get("errcode")) in PASSING_REFUSALS)


def count_refund(order, fen: int, value: dict[str, Any]) -> bool:
    """Add `fen` to what the order has refunded, unless WeChat Pay refused the refund.

    An answer that leaves the outcome open counts too: the money may still go
    back, and counting it keeps a later refund from exceeding what was paid.
    """
    if value.get("code") != 200 and not refund_may_succeed_later(value):
        return False
    order = order.sudo()
    order.refunded_fen = (order.refunded_fen or 0) + int(fen)
    return True
def query_payment(out_trade_no: str, env: Any = None) -> dict[str, Any]:
    """WeChat Pay's payment by merchant order number: its answer (`trade_state`,
    `transaction_id`, `amount`), or `{}` when it could not tell."""
    path = f"{forms.PAYMENT_QUERY_PATH}{out_trade_no}?mchid={settings.current.wechatpay_mchid}"
    answer, failure = _call(path, None, None, "微信支付查询", "trade_state", env)
    return {} if failure else answer


def query_refund(out_refund_no: str, env: Any = None) -> dict[str, Any]:
    """WeChat Pay's refund by its number: its answer (`status`), or `{}` when it could
    not tell; a refund WeChat Pay does not know answers `{"status": "NOT_FOUND"}`."""
    path = f"{forms.REFUND_QUERY_PATH}{out_refund_no}"
    answer, failure = _call(path, None, None, "微信退款查询", "status", env)
    if failure and failure.get("data", {}).get("status") == 404:
        return {"status": "NOT_FOUND"}
    return {} if failure else answer
