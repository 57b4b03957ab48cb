"""WeChat Pay API v3: JSAPI orders and refunds, and the notifications that follow.

Merchant requests must carry `Accept: application/json`, a User-Agent and a
valid `WECHATPAY2-SHA256-RSA2048` signature made with the merchant key (the
sandbox reads the same key file as the host), whose time stamp is within five
minutes of the sandbox's clock.  Each strictness has a switch (see state.py).
"""

from __future__ import annotations

import datetime as dt
import json
import threading
from typing import TYPE_CHECKING, Any

import requests
from werkzeug.wrappers import Request, Response

from host.addon.services import wechatpay as forms

from .replies import json_reply

if TYPE_CHECKING:
    from .app import Sandbox

PREFIX = "/wechatpay"
TRADE_STATE_TEXT = {"SUCCESS": "支付成功", "NOTPAY": "未支付", "CLOSED": "已关闭"}
_CHINA = dt.timezone(dt.timedelta(hours=8))


# How far a merchant signature's time stamp may be from WeChat Pay's clock.
SIGNATURE_WINDOW = 300
# WeChat Pay's schedule of resending an unacknowledged notification, in seconds
# after the previous try (compressed by `notify_retry_scale`).
RESEND_SCHEDULE = (15, 15, 30, 180, 600, 1200, 1800, 1800, 1800, 3600, 10800, 10800, 10800,
                   21600, 21600)
# What counts as "received" in the merchant's answer to a notification.
ACKNOWLEDGED = (200, 204)


def _now_text() -> str:
    return dt.datetime.now(_CHINA).replace(microsecond=0).isoformat()


def _error(status: int, code: str, message: str) -> Response:
    return json_reply({"code": code, "message": message}, status=status)


def _gate(sandbox: Sandbox, request: Request) -> Response | None:
    """What WeChat Pay refuses before looking at a request's signature."""
    state = sandbox.state
    if state.take_rate_limit():
        return _error(429, "FREQUENCY_LIMITED", "频率超限")
    if state.get("wechatpay_require_headers"):
        if "application/json" not in request.headers.get("Accept", ""):
            return _error(400, "INVALID_REQUEST", "请求头缺少 Accept: application/json")
        if not request.headers.get("User-Agent", "").strip():
            return _error(400, "INVALID_REQUEST", "请求头缺少 User-Agent")
    return None


def _stale(sandbox: Sandbox, params: dict[str, str]) -> Response | None:
    """The refusal of a signature whose time stamp is too far from the clock."""
    if not sandbox.state.get("wechatpay_check_time"):
        return None
    try:
        stamp = int(params["timestamp"])
    except ValueError:
        return _error(401, "SIGN_ERROR", "签名时间戳格式错误")
    if abs(stamp - sandbox.clock()) > SIGNATURE_WINDOW:
        return _error(401, "SIGN_ERROR", "签名时间戳与当前时间相差过大")
    return None


def _signed_body(
    sandbox: Sandbox, request: Request
) -> tuple[dict[str, Any] | None, Response | None]:
    """The request body once its signature checks out, or the refusal to send."""
    refusal = _gate(sandbox, request)
    if refusal:
        return None, refusal
    body_text = request.get_data(as_text=True)
    full_path = request.full_path.rstrip("?")
    # The signed path is the API's own ("/v3/..."); a client that signs the whole
    # path of its base address ("/wechatpay/v3/...") is accepted too.
    candidates = [full_path.removeprefix(PREFIX), full_path]
    header = request.headers.get("Authorization")
    params: dict[str, str] | None = None
    problem = ""
    for url_path in candidates:
        try:
            params = forms.verify_request(
                sandbox.merchant_public_key(), request.method, url_path, body_text, header
            )
            break
        except forms.SignatureError as exc:
            problem = str(exc)
    if params is None:
        return None, _error(401, "SIGN_ERROR", f"签名错误: {problem}")
    if params["mchid"] != sandbox.config.mchid:
        return None, _error(401, "SIGN_ERROR", "商户号与签名不符")
    if params["serial_no"] != sandbox.config.merchant_serial_no:
        return None, _error(401, "SIGN_ERROR", "商户证书序列号有误")
    stale = _stale(sandbox, params)
    if stale:
        return None, stale
    try:
        body = json.loads(body_text)
    except ValueError:
        return None, _error(400, "PARAM_ERROR", "请求体不是JSON")
    if not isinstance(body, dict):
        return None, _error(400, "PARAM_ERROR", "请求体不是JSON对象")
    return body, None


def _whole_fen(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value > 0


def jsapi_order(sandbox: Sandbox, request: Request) -> Response:
    body, refusal = _signed_body(sandbox, request)
    if refusal:
        return refusal
    assert body is not None
    for key in ("appid", "mchid", "description", "out_trade_no", "notify_url"):
        if not isinstance(body.get(key), str) or not body[key]:
            return _error(400, "PARAM_ERROR", f"缺少参数或格式错误: {key}")
    if body["mchid"] != sandbox.config.mchid:
        return _error(400, "MCH_NOT_EXISTS", "商户号不存在")
    amount, payer = body.get("amount"), body.get("payer")
    if not isinstance(amount, dict) or not _whole_fen(amount.get("total")):
        return _error(400, "PARAM_ERROR", "amount.total 必须是正整数(分)")
    if not isinstance(payer, dict) or not payer.get("openid"):
        return _error(400, "PARAM_ERROR", "缺少参数: payer.openid")
    expires_at: float | None = None
    if body.get("time_expire") is not None:
        expires_at = _rfc3339(body["time_expire"])
        if expires_at is None:
            return _error(400, "PARAM_ERROR", "time_expire 格式错误")
        if expires_at <= sandbox.clock():
            return _error(400, "INVALID_REQUEST", "订单已超过失效时间")
    terms = {
        "appid": body["appid"],
        "mchid": body["mchid"],
        "description": body["description"],
        "notify_url": body["notify_url"],
        "total": amount["total"],
        "openid": payer["openid"],
        "time_expire": body.get("time_expire"),
    }
    state = sandbox.state
    with state.lock:
        order = state.pay_orders.get(body["out_trade_no"])
        if order:
            _close_if_expired(sandbox, order)
            if order["trade_state"] == "SUCCESS":
                return _error(400, "ORDERPAID", "该订单已支付")
            if order["trade_state"] == "CLOSED":
                return _error(400, "ORDER_CLOSED", "订单已关闭")
            if any(order.get(name) != value for name, value in terms.items()):
                return _error(403, "OUT_TRADE_NO_USED", "商户订单号重复")
            # The same order asked again: the prepay id it already has.
            return json_reply({"prepay_id": order["prepay_id"]})
        prepay_id = f"wx{state.next('prepay'):030d}"
        state.pay_orders[body["out_trade_no"]] = {
            "out_trade_no": body["out_trade_no"],
            **terms,
            "expires_at": expires_at,
            "prepay_id": prepay_id,
            "trade_state": "NOTPAY",
            "transaction_id": None,
        }
        state.prepay_ids[prepay_id] = body["out_trade_no"]
    return json_reply({"prepay_id": prepay_id})


def _rfc3339(value: Any) -> float | None:
    """Seconds since the epoch of an RFC 3339 time with its offset, or None."""
    if not isinstance(value, str) or "T" not in value:
        return None
    try:
        moment = dt.datetime.fromisoformat(value)
    except ValueError:
        return None
    if moment.tzinfo is None:
        return None
    return moment.timestamp()


def _close_if_expired(sandbox: Sandbox, order: dict[str, Any]) -> None:
    """An unpaid order past its `time_expire` is closed (under the state's lock)."""
    expires_at = order.get("expires_at")
    if order["trade_state"] == "NOTPAY" and expires_at and sandbox.clock() >= expires_at:
        order["trade_state"] = "CLOSED"


def add_payment(sandbox: Sandbox, out_trade_no: str, total: int, openid: str = "") -> str:
    """Record a paid order directly (tests); returns its transaction id."""
    state = sandbox.state
    with state.lock:
        transaction_id = f"42000{state.next('transaction'):023d}"
        state.pay_orders[out_trade_no] = {
            "out_trade_no": out_trade_no,
            "appid": "",
            "mchid": sandbox.config.mchid,
            "description": "",
            "notify_url": "",
            "total": total,
            "openid": openid,
            "time_expire": None,
            "expires_at": None,
            "prepay_id": None,
            "trade_state": "SUCCESS",
            "transaction_id": transaction_id,
        }
    return transaction_id


def _find_payment(sandbox: Sandbox, body: dict[str, Any]) -> dict[str, Any] | None:
    orders = sandbox.state.pay_orders
    if body.get("out_trade_no"):
        order = orders.get(body["out_trade_no"])
    else:
        wanted = body.get("transaction_id")
        order = next((o for o in orders.values() if o["transaction_id"] == wanted), None)
    if order is None or order["trade_state"] != "SUCCESS":
        return None
    if body.get("transaction_id") and order["transaction_id"] != body["transaction_id"]:
        return None
    return order


def refund(sandbox: Sandbox, request: Request) -> Response:
    body, refusal = _signed_body(sandbox, request)
    if refusal:
        return refusal
    assert body is not None
    if not isinstance(body.get("out_refund_no"), str) or not body["out_refund_no"]:
        return _error(400, "PARAM_ERROR", "缺少参数: out_refund_no")
    if not body.get("transaction_id") and not body.get("out_trade_no"):
        return _error(400, "PARAM_ERROR", "transaction_id 与 out_trade_no 必须二选一")
    amount = body.get("amount")
    if not isinstance(amount, dict) or not _whole_fen(amount.get("refund")):
        return _error(400, "PARAM_ERROR", "amount.refund 必须是正整数(分)")
    if not _whole_fen(amount.get("total")) or amount.get("currency", "CNY") != "CNY":
        return _error(400, "PARAM_ERROR", "amount.total 必须是正整数(分), currency 为 CNY")
    state = sandbox.state
    with state.lock:
        existing = state.refunds.get(body["out_refund_no"])
        if existing:
            # The same refund asked again: answered as before, refunded once.
            return json_reply(_refund_answer(existing))
        order = _find_payment(sandbox, body)
        if order is None:
            return _error(404, "RESOURCE_NOT_EXISTS", "订单不存在")
        if amount["total"] != order["total"]:
            return _error(400, "INVALID_REQUEST", "订单金额与原订单金额不一致")
        refunded = sum(
            r["refund"]
            for r in state.refunds.values()
            if r["out_trade_no"] == order["out_trade_no"]
        )
        if refunded + amount["refund"] > order["total"]:
            return _error(400, "INVALID_REQUEST", "申请退款金额超过订单可退金额")
        balance = state.get("merchant_balance")
        if balance is not None:
            # Refunds are paid from the merchant's balance; a short one is refused
            # until it is topped up.
            if amount["refund"] > balance:
                return _error(403, "NOT_ENOUGH", "基本账户余额不足，请充值后重新发起")
            state.switches["merchant_balance"] = balance - amount["refund"]
        record = {
            "refund_id": f"50000{state.next('refund'):027d}",
            "out_refund_no": body["out_refund_no"],
            "transaction_id": order["transaction_id"],
            "out_trade_no": order["out_trade_no"],
            "refund": amount["refund"],
            "total": order["total"],
            "notify_url": body.get("notify_url") or "",
            "status": "PROCESSING",
            "create_time": _now_text(),
        }
        state.refunds[record["out_refund_no"]] = record
        auto = state.get("refund_notify") == "auto"
    if auto and record["notify_url"]:
        timer = threading.Timer(
            sandbox.config.refund_notify_delay,
            send_refund_notification,
            args=(sandbox, record["out_refund_no"], state.get("refund_status")),
        )
        timer.daemon = True
        timer.start()
    return json_reply(_refund_answer(record))


def _refund_answer(record: dict[str, Any]) -> dict[str, Any]:
    return {
        "refund_id": record["refund_id"],
        "out_refund_no": record["out_refund_no"],
        "transaction_id": record["transaction_id"],
        "out_trade_no": record["out_trade_no"],
        "channel": "ORIGINAL",
        "user_received_account": "支付用户零钱",
        "create_time": record["create_time"],
        "status": record["status"],
        "amount": {
            "total": record["total"],
            "refund": record["refund"],
            "payer_total": record["total"],
            "payer_refund": record["refund"],
            "currency": "CNY",
        },
    }


# --- notifications ------------------------------------------------------------


def signed_notification(sandbox: Sandbox, note: dict[str, Any]) -> tuple[bytes, dict[str, str]]:
    """The body of a notification and its headers, signed with the platform key."""
    text = json.dumps(note, ensure_ascii=False)
    headers = {"Content-Type": "application/json", **sandbox.platform_headers(text)}
    return text.encode("utf-8"), headers


def _deliver(sandbox: Sandbox, url: str, note: dict[str, Any], attempt: int = 0) -> dict[str, Any]:
    """POST a notification to the host and report what it answered.

    The journal entry is written before sending, so that calls the host makes
    while handling the notification come after it in the journal.  Unless the
    host acknowledges it (200 or 204 within the time-out), it is sent again on
    WeChat Pay's schedule, in the background.
    """
    body, headers = signed_notification(sandbox, note)
    entry = sandbox.state.record(
        {
            "service": "notify",
            "method": "POST",
            "path": url,
            "query": {},
            "json": note,
            "body": None,
            "headers": headers,
            "status": None,
            "attempt": attempt,
        }
    )
    outcome: dict[str, Any] = {"notify_url": url, "delivered": False}
    if sandbox.state.get("drop_notifications"):
        outcome["dropped"] = True
        with sandbox.state.lock:
            entry["outcome"] = dict(outcome)
        return outcome
    try:
        answer = requests.post(
            url, data=body, headers=headers, timeout=sandbox.config.notify_timeout
        )
    except requests.RequestException as exc:
        outcome["error"] = f"{type(exc).__name__}: {exc}"
    else:
        outcome["status"] = answer.status_code
        try:
            outcome["reply"] = answer.json()
        except ValueError:
            outcome["reply"] = answer.text[:2000]
        outcome["delivered"] = answer.status_code in ACKNOWLEDGED
    with sandbox.state.lock:
        entry["status"] = outcome.get("status")
        entry["outcome"] = {k: v for k, v in outcome.items() if k != "reply"}
    if not outcome["delivered"]:
        _resend_later(sandbox, url, note, attempt + 1)
    return outcome


def _resend_later(sandbox: Sandbox, url: str, note: dict[str, Any], attempt: int) -> None:
    """Send the notification again after its turn in the schedule, unless reset meanwhile."""
    state = sandbox.state
    if attempt > len(RESEND_SCHEDULE) or not state.get("notify_retries"):
        return
    generation = state.generation
    wait = RESEND_SCHEDULE[attempt - 1] * sandbox.config.notify_retry_scale

    def resend() -> None:
        if state.generation == generation and state.get("notify_retries"):
            _deliver(sandbox, url, note, attempt)

    timer = threading.Timer(wait, resend)
    timer.daemon = True
    timer.start()


def pay(
    sandbox: Sandbox, prepay_id: str | None, out_trade_no: str | None, trade_state: str
) -> tuple[int, dict[str, Any]]:
    """Complete a payment as the user would and notify the host; (status, report)."""
    state = sandbox.state
    with state.lock:
        if prepay_id:
            out_trade_no = state.prepay_ids.get(prepay_id)
        order = state.pay_orders.get(out_trade_no or "")
        if order is None:
            return 404, {"error": "no such payment"}
        _close_if_expired(sandbox, order)
        if order["trade_state"] == "CLOSED":
            # Closed by the merchant or past its time_expire: it cannot be paid.
            return 409, {"error": "order closed", "trade_state": "CLOSED",
                         "out_trade_no": order["out_trade_no"], "delivered": False}
        if trade_state == "SUCCESS" and not order["transaction_id"]:
            order["transaction_id"] = f"42000{state.next('transaction'):023d}"
        if trade_state == "SUCCESS" or order["trade_state"] != "SUCCESS":
            order["trade_state"] = trade_state
        order = dict(order)
    config = sandbox.config
    resource = forms.payment_resource(
        appid=order["appid"],
        mchid=order["mchid"],
        out_trade_no=order["out_trade_no"],
        transaction_id=order["transaction_id"] or "",
        trade_state=trade_state,
        openid=order["openid"],
        total=order["total"],
        success_time=_now_text(),
    )
    note = forms.notification(
        notification_id=f"sbx-note-{state.next('notification'):08d}",
        create_time=_now_text(),
        event_type="TRANSACTION.SUCCESS"
        if trade_state == "SUCCESS"
        else "TRANSACTION." + trade_state,
        summary="支付成功" if trade_state == "SUCCESS" else trade_state,
        resource=forms.encrypt_resource(config.apiv3_key, resource, "transaction"),
    )
    outcome = _deliver(sandbox, order["notify_url"], note)
    outcome.update(out_trade_no=order["out_trade_no"], transaction_id=order["transaction_id"])
    return (200 if outcome["delivered"] or outcome.get("dropped") else 502), outcome


def send_refund_notification(
    sandbox: Sandbox, out_refund_no: str, refund_status: str = "SUCCESS"
) -> tuple[int, dict[str, Any]]:
    """Tell the host how a refund ended (SUCCESS, ABNORMAL or CLOSED); (status, report)."""
    state = sandbox.state
    with state.lock:
        record = state.refunds.get(out_refund_no)
        if record is None:
            return 404, {"error": "no such refund"}
        record["status"] = refund_status
        record = dict(record)
    resource = forms.refund_resource(
        mchid=sandbox.config.mchid,
        out_trade_no=record["out_trade_no"],
        transaction_id=record["transaction_id"],
        out_refund_no=record["out_refund_no"],
        refund_id=record["refund_id"],
        refund_status=refund_status,
        refund=record["refund"],
        total=record["total"],
        success_time=_now_text(),
    )
    note = forms.notification(
        notification_id=f"sbx-note-{state.next('notification'):08d}",
        create_time=_now_text(),
        event_type=f"REFUND.{refund_status}",
        summary="退款成功" if refund_status == "SUCCESS" else "退款异常",
        resource=forms.encrypt_resource(
            sandbox.config.apiv3_key, resource, "refund", original_type="refund"
        ),
    )
    outcome = _deliver(sandbox, record["notify_url"], note)
    outcome.update(out_refund_no=out_refund_no)
    return (200 if outcome["delivered"] or outcome.get("dropped") else 502), outcome


# --- queries ------------------------------------------------------------------


def _signed_query(sandbox: Sandbox, request: Request) -> Response | None:
    """The refusal of a query (a GET without a body) whose signature does not check out."""
    refusal = _gate(sandbox, request)
    if refusal:
        return refusal
    full_path = request.full_path.rstrip("?")
    header = request.headers.get("Authorization")
    problem = ""
    for url_path in (full_path.removeprefix(PREFIX), full_path):
        try:
            params = forms.verify_request(
                sandbox.merchant_public_key(), request.method, url_path, "", header
            )
        except forms.SignatureError as exc:
            problem = str(exc)
            continue
        if params["mchid"] != sandbox.config.mchid:
            return _error(401, "SIGN_ERROR", "商户号与签名不符")
        return _stale(sandbox, params)
    return _error(401, "SIGN_ERROR", f"签名错误: {problem}")


def query_payment(sandbox: Sandbox, request: Request) -> Response:
    """GET /v3/pay/transactions/out-trade-no/{out_trade_no}?mchid=..."""
    refusal = _signed_query(sandbox, request)
    if refusal:
        return refusal
    out_trade_no = request.path.rsplit("/", 1)[-1]
    if request.args.get("mchid") != sandbox.config.mchid:
        return _error(400, "PARAM_ERROR", "商户号有误")
    with sandbox.state.lock:
        order = sandbox.state.pay_orders.get(out_trade_no)
        if order:
            _close_if_expired(sandbox, order)
        order = dict(order or {})
    if not order:
        return _error(404, "ORDER_NOT_EXIST", "订单不存在")
    answer: dict[str, Any] = {
        "appid": order["appid"],
        "mchid": order["mchid"],
        "out_trade_no": order["out_trade_no"],
        "trade_type": "JSAPI",
        "trade_state": order["trade_state"],
        "trade_state_desc": TRADE_STATE_TEXT.get(order["trade_state"], order["trade_state"]),
        "payer": {"openid": order["openid"]},
        "amount": {"total": order["total"], "payer_total": order["total"], "currency": "CNY"},
    }
    if order["transaction_id"]:
        answer["transaction_id"] = order["transaction_id"]
    return json_reply(answer)


def close_order(sandbox: Sandbox, request: Request) -> Response:
    """POST /v3/pay/transactions/out-trade-no/{out_trade_no}/close {"mchid": ...}"""
    body, refusal = _signed_body(sandbox, request)
    if refusal:
        return refusal
    assert body is not None
    if body.get("mchid") != sandbox.config.mchid:
        return _error(400, "PARAM_ERROR", "商户号有误")
    out_trade_no = request.path.rstrip("/").rsplit("/", 2)[-2]
    with sandbox.state.lock:
        order = sandbox.state.pay_orders.get(out_trade_no)
        if order is None:
            return _error(404, "ORDER_NOT_EXIST", "订单不存在")
        if order["trade_state"] == "SUCCESS":
            return _error(400, "ORDERPAID", "订单已支付")
        order["trade_state"] = "CLOSED"
    return Response(status=204)


def query_refund(sandbox: Sandbox, request: Request) -> Response:
    """GET /v3/refund/domestic/refunds/{out_refund_no}"""
    refusal = _signed_query(sandbox, request)
    if refusal:
        return refusal
    with sandbox.state.lock:
        record = dict(sandbox.state.refunds.get(request.path.rsplit("/", 1)[-1]) or {})
    if not record:
        return _error(404, "RESOURCE_NOT_EXISTS", "退款单不存在")
    return json_reply(_refund_answer(record))


ROUTES = {
    ("POST", forms.JSAPI_PATH): jsapi_order,
    ("POST", forms.REFUND_PATH): refund,
    # Paths ending in "/" take one more segment (the number asked for).
    ("GET", forms.PAYMENT_QUERY_PATH): query_payment,
    ("GET", forms.REFUND_QUERY_PATH): query_refund,
    # "*" stands for one path segment.
    ("POST", forms.PAYMENT_QUERY_PATH + "*" + forms.CLOSE_SUFFIX): close_order,
}
