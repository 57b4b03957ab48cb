"""Every route against bad input: missing fields, wrong types, ids that are not numbers or
name no record, bodies that are not JSON, not UTF-8 or too large.

Whatever comes in, the answer carries no traceback and no internal detail, and a
request that fails (an HTTP error, or a reply with code 400) changes no record.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from typing import Any

import pytest

from tests.fixtures.sandbox import OPERATOR_HEADERS
from tests.system.records import (
    KEPT_ON_REFUSAL,
    changed_tables,
    leaks,
    make_world,
    secrets_in_logs,
    snapshot,
)

BAD_TEXTS = ["", "abc", "１２", "-1", "999999", "1.5", "1;DROP TABLE sale_order", "' OR '1'='1",
             "x" * 5000]
BAD_VALUES: list[Any] = [None, "abc", 999999, -1, 1.5, True, [], {}, [999999], ["abc"], "１２"]
NOT_UTF8 = b'{"token": "\xff\xfe\xfd", "order_id": "\xc3\x28"}'
OVER_LIMIT = 1024 * 1024 + 1


def _order_body(w: dict[str, Any]) -> dict[str, Any]:
    return {"token": w["user"].token, "phone": "13800001234", "type": "1",
            "store_name": "沙盒一店", "store_code": "S001", "store_address": "沙盒路1号",
            "store_phone": "021-1234", "city_name": "上海", "city_code": "310000", "remark": "",
            "data": [{"product_id": w["product"].id, "coupon_id": [w["coupon"].id], "num": 2,
                      "unit_price": 22.0}]}


def _notify_body(w: dict[str, Any]) -> dict[str, Any]:
    return {"id": "n-1", "resource": {"algorithm": "AEAD_AES_256_GCM", "nonce": "abcdefghijkl",
                                      "associated_data": "transaction",
                                      "ciphertext": "c2hvcnQgYW5kIHdyb25n"}}


# route -> (kind, good request built from the world)
ROUTES: dict[str, tuple[str, Any]] = {
    # store and menu
    "post_city_name": ("form", lambda w: {"lat": "31.2304", "lng": "121.4737"}),
    "post_tamo_getcity": ("form", lambda w: {}),
    "post_tamo_store": ("form", lambda w: {"cityname": "上海", "gbcitycode": "310100",
                                           "keyword": "沙盒", "user_lat": "31.2",
                                           "user_lng": "121.4"}),
    "post_tamo_store_lbs": ("form", lambda w: {"user_lat": "31.2", "user_lng": "121.4"}),
    "post_menu_list": ("form", lambda w: {"date": "2026-03-02", "storecode": "QG1298"}),
    "post_local_menu_list": ("form", lambda w: {"date": "2026-03-02", "storecode": "QG1298"}),
    # coupons and orders
    "post_front_error_log": ("json", lambda w: {"token": w["user"].token, "title": "页面异常",
                                                "log": "stack"}),
    "post_exchange_coupon": ("form", lambda w: {"token": w["user"].token, "code": "DEMO-0001"}),
    "post_search_user_coupon": ("form", lambda w: {"token": w["user"].token}),
    "create_sale_order": ("json", _order_body),
    "post_sale_order_list": ("form", lambda w: {"token": w["user"].token}),
    "post_coupon_sale_order": ("json", _order_body),
    "post_sale_order_list_line": ("form", lambda w: {"token": w["user"].token,
                                 "order_id": w["done"].id}),
    "post_order_is_paid": ("form", lambda w: {"token": w["user"].token,
                                 "order_id": w["done"].id}),
    "post_pay_result": ("form", lambda w: {"token": w["user"].token,
                                 "order_id": w["done"].id}),
    # user
    "post_keyword_config": ("form", lambda w: {"type": "hot_search"}),
    "post_user_token": ("form", lambda w: {"token": w["user"].token}),
    "post_user_login": ("form", lambda w: {"code": "code-1"}),
    "post_user_info": ("form", lambda w: {"token": w["user"].token}),
    # WeChat
    "post_wx_config": ("form", lambda w: {}),
    "wechat_jsapi_payment": ("json", lambda w: {"token": w["user"].token,
                                                "order_id": w["draft"].id, "description": "x"}),
    "post_change_sale_order_state": ("form", lambda w: {"order_id": w["draft"].id}),
    "wechat_pay_notify": ("json", _notify_body),
    "wechat_refund_notify": ("json", _notify_body),
    # coupon back office
    "tamo_auto_order": ("form", lambda w: {}),
    "post_pick_message": ("form", lambda w: {"openid": w["user"].openid}),
    "wechat_jsapi_refund": ("form", lambda w: {"token": w["user"].token, "id": w["done"].id,
                                               "transaction_id": "4200000001",
                                               "out_trade_no": w["done"].name, "amount": "1"}),
    "tamo_test": ("form", lambda w: {}),
}


# Back-office routes: sent with the operator's credential, so that their input is reached.
OPERATOR_ROUTES = {"post_local_menu_list", "tamo_auto_order", "tamo_test", "post_pick_message"}


def _form_variants(good: dict[str, Any]) -> Iterator[tuple[str, dict[str, Any]]]:
    yield "no fields", {"data": {}}
    for name in good:
        yield f"without {name}", {"data": {k: str(v) for k, v in good.items() if k != name}}
        for bad in BAD_TEXTS:
            yield f"{name}={bad[:12]!r}", {"data": {**{k: str(v) for k, v in good.items()},
                                                    name: bad}}
    yield "not UTF-8", {"data": b"token=\xff\xfe&order_id=\xc3\x28&code=\xff",
                        "content_type": "application/x-www-form-urlencoded"}


def _json_variants(good: dict[str, Any]) -> Iterator[tuple[str, dict[str, Any]]]:
    def body(value: Any) -> dict[str, Any]:
        return {"data": json.dumps(value), "content_type": "application/json"}

    yield "empty object", body({})
    for value in ([], "text", None, 7):
        yield f"JSON {value!r}", body(value)
    yield "not JSON", {"data": "token=abc&order_id=1", "content_type": "application/json"}
    yield "not UTF-8", {"data": NOT_UTF8, "content_type": "application/json"}
    yield "nested too deep", {"data": "[" * 200_000 + "]" * 200_000,
                              "content_type": "application/json"}
    for name, good_value in good.items():
        yield f"without {name}", body({k: v for k, v in good.items() if k != name})
        for bad in BAD_VALUES:
            yield f"{name}={bad!r}", body({**good, name: bad})
        inner = good_value[0] if isinstance(good_value, list) and good_value else good_value
        if isinstance(inner, dict):
            for key in inner:
                rest = {k: v for k, v in inner.items() if k != key}
                yield f"{name} without {key}", body({**good, name: [rest] if good_value
                                                     is not inner else rest})
                for bad in BAD_VALUES:
                    if key == "num" and bad == 999999:
                        bad = 100  # units of one order; far more is a separate question
                    changed = {**inner, key: bad}
                    yield f"{name}.{key}={bad!r}", body(
                        {**good, name: [changed] if good_value is not inner else changed})


def _is_refusal(status: int, text: str) -> bool:
    if status != 200:
        return True
    try:
        reply = json.loads(text)
    except ValueError:
        return False
    return isinstance(reply, dict) and reply.get("code") == 400




def _unexpected_changes(route: str, before: dict[str, Any], after: dict[str, Any]) -> list[str]:
    changed = changed_tables(before, after)
    kept = KEPT_ON_REFUSAL.get(route, set())
    if "sale_order" in changed and "sale_order" in kept:
        old = set(before["sale_order"])
        # Existing orders untouched; the new ones cancelled.
        if old <= set(after["sale_order"]) and all(
                "cancel" in row for row in after["sale_order"] if row not in old):
            changed.remove("sale_order")
    return [table for table in changed if table not in kept or table == "sale_order"]


def _restore(world: dict[str, Any]) -> None:
    """Give the world's coupon back, so that every variant meets the same records."""
    world["coupon"].write({"state": "exchange", "tamo_user_id": world["user"].id})


@pytest.fixture
def world(client: Any, sandbox: Any, clock: Any) -> dict[str, Any]:
    return make_world(client)


@pytest.mark.parametrize("route", sorted(ROUTES))
def test_bad_input_never_leaks_and_never_half_writes(client: Any, world: dict[str, Any],
                                                     route: str) -> None:
    kind, good_of = ROUTES[route]
    good = good_of(world)
    variants = list((_form_variants if kind == "form" else _json_variants)(good))
    variants.append(("over the size limit", {"data": b"x" * OVER_LIMIT,
                                             "content_type": "application/json"}))
    problems: list[str] = []
    for label, request in variants:
        _restore(world)
        before = snapshot(client.env)
        headers = OPERATOR_HEADERS if route in OPERATOR_ROUTES else {}
        reply = client.post(f"/api/{route}", headers=headers, **request)
        after = snapshot(client.env)
        leaked = leaks(reply.text)
        # 401: a notification without WeChat Pay's signature.
        if reply.status not in (200, 400, 401, 413):
            problems.append(f"{label}: HTTP {reply.status}")
        if leaked:
            problems.append(f"{label}: answer shows {leaked!r}: {reply.text[:200]}")
        if _is_refusal(reply.status, reply.text):
            changed = _unexpected_changes(route, before, after)
            if changed:
                problems.append(f"{label}: failed with HTTP {reply.status} "
                                f"{reply.text[:120]!r} but changed {changed}")
        if label == "over the size limit" and reply.status != 413:
            problems.append(f"{label}: HTTP {reply.status}, not 413")
    problems += [f"secret in a log entry: {found}" for found in secrets_in_logs(client)]
    assert not problems, "\n".join(problems)
