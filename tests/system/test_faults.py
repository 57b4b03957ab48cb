"""Each outside service in turn failing: refused connections, HTTP 500, a body that is not
JSON, an answer after the time-out.

Every route that calls the service answers its fallback reply or the host's bare
error answer (never a traceback), comes back within its calls' time-outs, and a
failed request leaves no record behind.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any

import pytest

from host.addon import settings
from host.addon.reconcile import reconcile
from tests.system.records import changed_tables, leaks, make_world, secrets_in_logs, snapshot

CONNECT_TIMEOUT = 0.3
READ_TIMEOUT = 0.3
LATE_BY = 0.8  # the sandbox answers this long after being asked: past the read time-out
FAULTS = ["refused", "http500", "not_json", "late"]
SERVICE_SETTING = {
    "map": "map_api_url",
    "middleware": "middleware_url",
    "autoorder": "auto_order_url",
    "wechat": "wechat_api_url",
    "wechatpay": "wechatpay_api_url",
}


def _fault_world(client: Any) -> dict[str, Any]:
    world = make_world(client)
    product, user = world["product"], world["user"]
    # Paid by WeChat Pay (the notification came) and waiting for the page's report.
    world["notified"] = client.make_order(
        user, is_paid=True, transaction_id="4200000002",
        lines=[{"product_id": product.id, "quantity": 1, "unit_price": 22.0}])
    # Placed: one line waits for its result at the auto-order service.
    world["placed"] = client.make_order(
        user, state="paid", is_paid=True, transaction_id="4200000003",
        lines=[{"product_id": product.id, "quantity": 1, "unit_price": 22.0, "uuid": "u-wait"}])
    # Paid, but its line never reached the auto-order service: the next poll refunds it.
    world["unplaced"] = client.make_order(
        user, state="paid", is_paid=True, transaction_id="4200000004",
        lines=[{"product_id": product.id, "quantity": 1, "unit_price": 22.0}])
    return world


def _coupon_order(w: dict[str, Any]) -> dict[str, Any]:
    return {"token": w["user"].token, "phone": "13800001234", "type": "1",
            "store_name": "沙盒一店", "store_code": "S001", "store_address": "沙盒路1号",
            "store_phone": "021-1234", "city_name": "上海", "city_code": "310000", "remark": "",
            "data": [{"product_id": w["product"].id, "coupon_id": [w["coupon"].id], "num": 1}]}


Request = Callable[[dict[str, Any]], tuple[str, str, Any]]
# service -> [(route, kind, request from the world, outbound calls it may make at most)]
CALLERS: dict[str, list[tuple[str, str, Callable[[dict[str, Any]], Any], int]]] = {
    "map": [
        ("post_city_name", "form", lambda w: {"lat": "31.2304", "lng": "121.4737"}, 1),
    ],
    "middleware": [
        ("post_tamo_getcity", "form", lambda w: {}, 3),
        ("post_tamo_store", "form", lambda w: {"cityname": "上海", "gbcitycode": "310100",
                                               "keyword": "沙盒", "user_lat": "31.2",
                                               "user_lng": "121.4"}, 3),
        ("post_tamo_store_lbs", "form", lambda w: {"user_lat": "31.2", "user_lng": "121.4"}, 3),
        ("post_menu_list", "form", lambda w: {"date": "2026-03-02", "storecode": "QG1298"}, 3),
        ("post_local_menu_list", "form", lambda w: {"date": "2026-03-02",
                                                    "storecode": "QG1298"}, 3),
        ("post_coupon_sale_order", "json", _coupon_order, 2),
        ("post_change_sale_order_state", "form", lambda w: {"order_id": w["notified"].id}, 2),
        ("tamo_auto_order", "form", lambda w: {}, 3),
    ],
    "autoorder": [
        ("post_coupon_sale_order", "json", _coupon_order, 2),
        ("post_change_sale_order_state", "form", lambda w: {"order_id": w["notified"].id}, 2),
        ("post_pay_result", "form", lambda w: {"token": w["user"].token,
                                                "order_id": w["placed"].id}, 1),
        ("tamo_test", "form", lambda w: {}, 1),
    ],
    "wechat": [
        ("post_user_login", "form", lambda w: {"code": "fault-code"}, 2),
        ("post_wx_config", "form", lambda w: {}, 2),
        ("post_pick_message", "form", lambda w: {"openid": w["user"].openid}, 2),
    ],
    "wechatpay": [
        ("wechat_jsapi_payment", "json", lambda w: {"token": w["user"].token,
                                                    "order_id": w["draft"].id,
                                                    "description": "x"}, 1),
        ("post_pay_result", "form", lambda w: {"token": w["user"].token,
                                                "order_id": w["unplaced"].id}, 1),
    ],
}

# What a route may still write when it answers its fallback reply: the notified order
# moves to "paid" before its placing fails (the next poll settles its lines).  A poll
# that cannot reach the auto-order service leaves every line waiting, so that the next
# poll asks again; one that cannot reach WeChat Pay still fails the line that was never
# placed and records its refund, which reconciliation asks for again.
KEPT_ON_FALLBACK: dict[str, set[str]] = {
    "post_change_sale_order_state": {"sale_order"},
}
KEPT_WHILE_FAILING: dict[tuple[str, str], set[str]] = {
    ("wechatpay", "post_pay_result"): {"sale_order", "sale_order_line", "sale_refund_order"},
}


PLACING_FAILED = {"code": 200, "state": "", "data": []}


def _expected(service: str, fault: str, route: str) -> tuple[int, dict[str, Any] | None]:
    """The answer a route gives while `service` fails: (status, keys the reply must hold).

    The routes parse most answers outside their error handling, so the host's error
    answer (500) is the rule; the fallbacks are the map answer the geocoder route reads
    itself, the payment routes' refusals, the page's report of a payment whose order
    cannot be placed, and the follow-up, which waits for the next poll.
    """
    if route == "post_city_name":
        if fault == "http500":
            return 200, {"code": 200, "message": "请求API时发生错误，状态码：500"}
        if fault == "not_json":
            return 200, {"code": 200, "message": "根据经纬度获取城市名称失败", "data": []}
        return 500, None
    if route == "post_change_sale_order_state":
        return 200, PLACING_FAILED
    if route == "wechat_jsapi_payment":
        return 200, {"code": 400}
    if route == "post_pay_result":
        return 200, {"data": {"state": "fail" if service == "wechatpay" else "paid"}}
    return 500, None


def _holds(reply: Any, subset: dict[str, Any]) -> bool:
    if not isinstance(reply, dict):
        return False
    for key, value in subset.items():
        if isinstance(value, dict) and value:
            if not _holds(reply.get(key), value):
                return False
        elif reply.get(key) != value:
            return False
    return True


def _apply_fault(sandbox: Any, service: str, fault: str) -> None:
    if fault == "refused":
        settings.configure(**{SERVICE_SETTING[service]: sandbox.unused_url()})
    elif fault == "late":
        sandbox.switch(**{f"{service}_delay": LATE_BY})
    else:
        sandbox.switch(**{f"{service}_fault": fault})


OPERATOR_ROUTES = {"post_local_menu_list", "tamo_auto_order", "tamo_test", "post_pick_message"}


def _send(client: Any, route: str, kind: str, body: Any) -> Any:
    if kind == "json":
        return client.post_json(f"/api/{route}", body)
    if route in OPERATOR_ROUTES:
        return client.post_operator(f"/api/{route}", **body)
    return client.post_form(f"/api/{route}", **body)


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("service", sorted(CALLERS))
def test_outside_service_failing(client: Any, sandbox: Any, clock: Any, service: str,
                                 fault: str) -> None:
    settings.configure(connect_timeout=CONNECT_TIMEOUT, read_timeout=READ_TIMEOUT)
    # The middleware token is fetched once while the service still answers.
    assert client.post_form("/api/post_tamo_getcity").status == 200
    world = _fault_world(client)
    _apply_fault(sandbox, service, fault)
    problems: list[str] = []
    for route, kind, body_of, calls in CALLERS[service]:
        world["coupon"].write({"state": "exchange", "tamo_user_id": world["user"].id})
        before = snapshot(client.env)
        started = time.monotonic()
        reply = _send(client, route, kind, body_of(world))
        elapsed = time.monotonic() - started
        after = snapshot(client.env)
        label = f"{route} ({service} {fault})"
        # Generous: a loaded 2-core machine may add seconds; a call that waited for the late
        # answer or was tried again still shows in the reply and the journal checks below.
        bound = calls * (CONNECT_TIMEOUT + READ_TIMEOUT + LATE_BY) + 5.0
        if elapsed > bound:
            problems.append(f"{label}: answered after {elapsed:.1f} s (bound {bound:.1f} s)")
        status, subset = _expected(service, fault, route)
        if reply.status != status or (subset is not None and not _holds(reply.json, subset)):
            problems.append(f"{label}: expected HTTP {status} {subset}, got HTTP "
                            f"{reply.status} {reply.text[:120]!r}")
        if reply.status == 200 and not isinstance(reply.json, dict):
            problems.append(f"{label}: 200 without a reply object: {reply.text[:120]!r}")
        if leaks(reply.text):
            problems.append(f"{label}: answer shows {leaks(reply.text)!r}: {reply.text[:200]}")
        changed = changed_tables(before, after)
        if reply.status == 200:
            kept = KEPT_ON_FALLBACK.get(route, set()) | KEPT_WHILE_FAILING.get(
                (service, route), set())
            changed = [t for t in changed if t not in kept]
        if changed:
            problems.append(f"{label}: HTTP {reply.status} {reply.text[:100]!r} "
                            f"but changed {changed}")
    assert not secrets_in_logs(client)
    # The host answers again without waiting on the failed service.
    started = time.monotonic()
    assert client.post_form("/api/post_user_token", token="x").status == 200
    assert time.monotonic() - started < 5.0
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("fault", FAULTS)
def test_refund_missed_while_wechatpay_fails_is_asked_again(
        client: Any, sandbox: Any, clock: Any, db: Any, fault: str) -> None:
    settings.configure(connect_timeout=CONNECT_TIMEOUT, read_timeout=READ_TIMEOUT)
    order = _fault_world(client)["unplaced"]
    order.transaction_id = sandbox.add_payment(order.name, 2200)
    line = order.line_ids

    _apply_fault(sandbox, "wechatpay", fault)
    first = client.post_form("/api/post_pay_result", token="tok-world", order_id=order.id)
    client.env.invalidate_all()
    assert first.status == 200 and line.detail_state == "fail" and order.state == "fail"
    # The refund is on record before WeChat Pay was asked, and waits to be asked again.
    refund = client.env["sale.refund.order"].search([])
    assert (refund.state, refund.refund_fen, refund.tries) == ("draft", 2200, 1)

    sandbox.switch(wechatpay_fault=None, wechatpay_delay=0)
    settings.configure(wechatpay_api_url=sandbox.url + "/wechatpay")
    client.post_form("/api/post_pay_result", token="tok-world", order_id=order.id)
    clock.advance(settings.current.reconcile_after + 1)
    reconcile(db)
    client.env.invalidate_all()
    again = client.post_form("/api/post_pay_result", token="tok-world", order_id=order.id)
    assert again.json["data"]["data"][0]["show_remark"] == "下单失败，已申请退款"
    assert refund.state == "processing"
    assert len(client.env["sale.refund.order"].search([])) == 1
    assert len(sandbox.app.state.refunds) == 1


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("service", ["middleware", "autoorder"])
def test_payment_notice_while_placing_fails_is_refunded_by_the_poll(
        live_host: Any, sandbox: Any, clock: Any, service: str, fault: str) -> None:
    settings.configure(connect_timeout=CONNECT_TIMEOUT, read_timeout=READ_TIMEOUT)
    from host.addon.data import seed

    seed(live_host.env)
    live_host.make_user(token="tok-notice")
    product = live_host.env["tamo.product"].search([("link_id", "=", "M104")], limit=1)
    body = {"token": "tok-notice", "phone": "13800001234", "type": "1",
            "store_name": "沙盒测试门店", "store_code": "QG1298", "store_address": "沙盒路1号",
            "store_phone": "", "city_name": "上海", "city_code": "310100", "remark": "",
            "data": [{"product_id": product.id, "coupon_id": [], "num": 1, "unit_price": 22.0}]}
    order_id = live_host.post_json("/api/create_sale_order", body).json["order_id"]
    started = live_host.post_json("/api/wechat_jsapi_payment",
                                  {"token": "tok-notice", "order_id": order_id}).json

    _apply_fault(sandbox, service, fault)
    notice = sandbox.pay(started["data"]["prepay_id"])
    report = live_host.post_form("/api/post_change_sale_order_state", order_id=order_id)
    live_host.env.invalidate_all()
    order = live_host.env["sale.order"].browse(order_id)

    # WeChat Pay hears success whatever happens next; the payment is kept on the order,
    # and the page's report places it, failing or not.
    assert notice["status"] == 200 and notice["reply"]["code"] == "SUCCESS"
    assert report.status == 200 and report.json["code"] == 200
    assert order.is_paid and order.transaction_id and order.state == "paid"

    sandbox.switch(**{f"{service}_fault": None, f"{service}_delay": 0})
    settings.configure(**{SERVICE_SETTING[service]: f"{sandbox.url}/{service}"})
    for _ in range(2):
        live_host.post_form("/api/post_pay_result", token="tok-notice", order_id=order_id)
    live_host.env.invalidate_all()
    # A line the auto-order side never took is refunded, once; none is left waiting.
    line = order.line_ids
    if line.uuid:
        assert line.detail_state == "success" and order.state == "done"
        assert not sandbox.app.state.refunds
    else:
        assert line.detail_state == "fail" and order.state == "fail"
        assert len(sandbox.app.state.refunds) == 1
