"""Forms of the auto-order side: entry-page headers and body, order details, results.

The entry page (served by the middleware) takes three headers: `token`, an
MD5 over "{userid}#{ts}#{secret}#{productid}#{orderno}", the time stamp `ts`
and `sn`.  The auto-order service then takes the order details and reports
one result per dish.
"""

from __future__ import annotations

import hashlib
import json
from typing import Any

from .envelope import EnvelopeError, unwrap

UPDATE_ORDER_DETAIL = "/Core.asmx/TAMO_Auto_UpdateOrderDetail"
GET_DONE_ORDER = "/Core.asmx/TAMO_Auto_GetDoneOrder"

# Secret shared with the auto-order service for the entry-page token.
SECRET_KEY = "Rb5Tq9Wn"


def token_text(ts: str | int, secret_key: str, userid: Any, productid: Any, orderno: Any) -> str:
    return f"{userid}#{ts}#{secret_key}#{productid}#{orderno}"


def auto_order_token(
    ts: str | int, secret_key: str, userid: Any, productid: Any, orderno: Any
) -> str:
    text = token_text(ts, secret_key, userid, productid, orderno)
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def auto_order_headers(
    ts: str | int, secret_key: str, userid: Any, productid: Any, orderno: Any
) -> dict[str, str]:
    """Headers of the entry page, in the order `token`, `ts`, `sn`."""
    return {
        "token": auto_order_token(ts, secret_key, userid, productid, orderno),
        "ts": str(ts),
        "sn": "1",
    }


def headers_match(headers: Any, body: dict[str, Any], secret_key: str) -> bool:
    """Whether an entry-page request's `token` header fits its `ts` and body."""
    token, ts = headers.get("token"), headers.get("ts")
    if not token or not ts:
        return False
    try:
        expected = auto_order_token(
            ts, secret_key, body["userid"], body["productid"], body["orderno"]
        )
    except (KeyError, TypeError):
        return False
    return token == expected


def entry_body(
    userid: Any,
    productid: Any,
    orderno: Any,
    sku: str,
    skuid: str,
    num: int,
    price: Any,
    indate: str,
) -> dict[str, Any]:
    return {
        "userid": userid,
        "productid": productid,
        "orderno": orderno,
        "sku": sku,
        "skuid": skuid,
        "num": num,
        "price": price,
        "indate": indate,
    }


def order_detail_body(
    uuid: str,
    store_name: str,
    store_addr: str,
    store_tel: str,
    store_code: str,
    dishes: list[dict[str, Any]] | None = None,
    pickup_method: int = 2,
    order_memo: str = "",
    booking: str = "",
) -> dict[str, Any]:
    """Order details; both inner members are JSON texts written with json defaults."""
    if dishes is None:
        dishes = [{"id": 0, "data": [1], "ismutil": 1, "couponidx": 0}]
    detail = {
        "storename": store_name,
        "storeaddr": store_addr,
        "storetel": store_tel,
        "storecode": store_code,
        "pickupmethod": pickup_method,
        "ordermono": order_memo,
        "booking": booking,
    }
    return {"mutildata": json.dumps(dishes), "orderdetail": json.dumps(detail), "uuid": uuid}


def done_order_query(uuid: str) -> dict[str, Any]:
    return {"uuid": uuid}


def dish_result(code: int, order_number: str = "", phone: str = "", **extra: Any) -> dict[str, Any]:
    """One dish of a result answer; `result` is JSON text."""
    result: dict[str, Any] = {"orderNumber": order_number, "phone": phone, **extra}
    return {"code": code, "result": json.dumps(result, ensure_ascii=False)}


def dish_results(answer: Any) -> list[dict[str, Any]]:
    """The list of dish results of a result answer; raises EnvelopeError on refusal."""
    items = unwrap(answer)
    if not isinstance(items, list):
        raise EnvelopeError("result answer data is not a list")
    return items


def parse_dish(item: dict[str, Any]) -> dict[str, Any]:
    """The parsed `result` of a dish (its `orderNumber` and `phone`)."""
    try:
        return json.loads(item["result"])
    except (KeyError, TypeError, ValueError) as exc:
        raise EnvelopeError(f"dish result is not JSON text: {exc}") from exc
