"""Control endpoints under /sandbox: journal, switches, reset, payments, refunds.

GET  /sandbox                 this overview
GET  /sandbox/journal         calls received (?service=..&path=substring)
POST /sandbox/journal         the same, and clears the journal
POST /sandbox/reset           journal, switches and remembered orders back to the start
GET  /sandbox/switch          current switches
POST /sandbox/switch          JSON {name: value, ...}: set switches
POST /sandbox/pay             JSON {"prepay_id": ..} (or {"out_trade_no": ..}), optional
                              "trade_state" (default SUCCESS): pay and notify the host;
                              or getBrandWCPayRequest's parameters (appId, timeStamp,
                              nonceStr, package, signType, paySign), checked first
POST /sandbox/refund_notify   JSON {"out_refund_no": ..}, optional "refund_status" (default:
                              the switch refund_status; SUCCESS, ABNORMAL, CLOSED): notify the
                              host of a refund now
POST /sandbox/jssdk_config    JSON {"url", "timestamp", "nonceStr", "signature"}: wx.config's
                              check of a page's JS-SDK signature (errMsg "config:ok")
POST /sandbox/oauth_code      JSON {"user": ..}, optional "scope" (snsapi_userinfo, snsapi_base):
                              a WeChat login code as the redirect gives it, valid 5 minutes
GET  /sandbox/payments        remembered payments, refunds and auto orders
GET  /sandbox/platform_key    WeChat Pay's platform public key (PEM) and serial, for the host
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from werkzeug.wrappers import Request, Response

from . import wechat, wechat_web, wechatpay
from .replies import BadRequest, error_reply, json_object, json_reply, text_reply
from .state import SwitchError

if TYPE_CHECKING:
    from .app import Sandbox


def _overview(sandbox: Sandbox, request: Request) -> Response:
    return text_reply("sorvane sandbox of the outside services\n" + (__doc__ or ""))


def _journal(sandbox: Sandbox, request: Request) -> Response:
    if request.method == "POST":
        return json_reply(sandbox.state.drain())
    entries = sandbox.state.entries(request.args.get("service"), request.args.get("path"))
    return json_reply(entries)


def _reset(sandbox: Sandbox, request: Request) -> Response:
    sandbox.state.reset()
    return json_reply({"reset": True})


def _switch(sandbox: Sandbox, request: Request) -> Response:
    if request.method == "POST":
        try:
            return json_reply(sandbox.state.set_switches(json_object(request)))
        except SwitchError as exc:
            return error_reply(str(exc))
    return json_reply(sandbox.state.snapshot())


def _pay(sandbox: Sandbox, request: Request) -> Response:
    body = json_object(request)
    if "package" in body:
        # The JS-SDK's payment call, as the page hands it over: checked as WeChat does.
        prepay_id, problem = wechat_web.pay_request_problem(sandbox, body)
        if problem:
            return json_reply({"error": problem, "delivered": False}, status=400)
        body = {"prepay_id": prepay_id, "trade_state": body.get("trade_state", "SUCCESS")}
    if not body.get("prepay_id") and not body.get("out_trade_no"):
        return error_reply("give prepay_id or out_trade_no")
    trade_state = body.get("trade_state", "SUCCESS")
    status, report = wechatpay.pay(
        sandbox, body.get("prepay_id"), body.get("out_trade_no"), trade_state
    )
    return json_reply(report, status=status)


def _refund_notify(sandbox: Sandbox, request: Request) -> Response:
    body = json_object(request)
    if not body.get("out_refund_no"):
        return error_reply("give out_refund_no")
    refund_status = body.get("refund_status") or sandbox.state.get("refund_status")
    if refund_status not in ("SUCCESS", "ABNORMAL", "CLOSED"):
        return error_reply("refund_status is SUCCESS, ABNORMAL or CLOSED")
    status, report = wechatpay.send_refund_notification(
        sandbox, body["out_refund_no"], refund_status
    )
    return json_reply(report, status=status)


def _oauth_code(sandbox: Sandbox, request: Request) -> Response:
    body = json_object(request)
    scope = body.get("scope", "snsapi_userinfo")
    if not isinstance(body.get("user"), str) or scope not in ("snsapi_userinfo", "snsapi_base"):
        return error_reply("give user (text) and scope snsapi_userinfo or snsapi_base")
    return json_reply({"code": wechat.issue_code(sandbox, body["user"], scope)})


def _jssdk_config(sandbox: Sandbox, request: Request) -> Response:
    return wechat_web.check_config(sandbox, json_object(request))


def _payments(sandbox: Sandbox, request: Request) -> Response:
    state = sandbox.state
    with state.lock:
        snapshot: dict[str, Any] = {
            "payments": list(state.pay_orders.values()),
            "refunds": list(state.refunds.values()),
            "auto_orders": state.auto_orders,
        }
        return json_reply(snapshot)


def _platform_key(sandbox: Sandbox, request: Request) -> Response:
    return json_reply(
        {"serial_no": sandbox.config.platform_serial, "public_key": sandbox.platform_public_pem()}
    )


ROUTES = {
    "/": ({"GET"}, _overview),
    "/journal": ({"GET", "POST"}, _journal),
    "/reset": ({"POST"}, _reset),
    "/switch": ({"GET", "POST"}, _switch),
    "/pay": ({"POST"}, _pay),
    "/refund_notify": ({"POST"}, _refund_notify),
    "/oauth_code": ({"POST"}, _oauth_code),
    "/jssdk_config": ({"POST"}, _jssdk_config),
    "/payments": ({"GET"}, _payments),
    "/platform_key": ({"GET"}, _platform_key),
}
# Called from the page, through the JS-SDK stand-in, on another origin.
BROWSER_ROUTES = ("/pay", "/jssdk_config")


def handle(sandbox: Sandbox, request: Request, subpath: str) -> Response:
    route = ROUTES.get(subpath.rstrip("/") or "/")
    if route is None:
        return error_reply(f"no such control: {request.path}", status=404)
    methods, handler = route
    if subpath.rstrip("/") in BROWSER_ROUTES:
        if request.method == "OPTIONS":
            return wechat_web.cors(Response(status=204))
        return wechat_web.cors(_answer(sandbox, request, methods, handler))
    return _answer(sandbox, request, methods, handler)


def _answer(sandbox: Sandbox, request: Request, methods: set[str], handler: Any) -> Response:
    if request.method not in methods:
        return error_reply("method not allowed", status=405)
    try:
        return handler(sandbox, request)
    except BadRequest as refusal:
        return refusal.reply
