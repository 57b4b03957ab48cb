"""Placing order lines with the auto-order service, and settling lines that failed."""

from __future__ import annotations

import datetime as _dt
from typing import Any

from host.addon import settings
from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.outbound import requests
from host.addon.helpers.refunds import ask_refund_here, fail_line, refund_of_line
from host.addon.services import autoorder as forms
from host.addon.services import middleware as middleware_forms
from host.addon.services.envelope import CODE_OK, EnvelopeError, code_of
from host.framework import clock

LOG_ROLE = "卡券"
# Times sent to the ordering side are local to the restaurants.
LOCAL_OFFSET = _dt.timedelta(hours=8)
# Pick-up methods of the auto-order service.
PICKUP_TAKEAWAY = 2
PICKUP_DINE_IN = 1


class PlacingError(RuntimeError):
    """The auto-order side refused or did not answer a line."""


def _post_json(url: str, body: dict[str, Any], headers: dict[str, str] | None = None) -> Any:
    response = requests.post(url, json=body, headers=headers)
    try:
        return response.json()
    except ValueError as exc:
        create_api_log(log_title="卡券下单", log_role=LOG_ROLE, log=response)
        raise PlacingError(f"answer of {url} is not JSON (HTTP {response.status_code})") from exc


def _dish(line) -> dict[str, Any]:
    """The line's dish for `mutildata`: a component names its place in its set."""
    product = line.product_id
    parent_line = line.env["tamo.product.line"].sudo().search(
        [("product_id", "=", product.id)], limit=1
    )
    if parent_line:
        siblings = parent_line.parent_product_id.line_ids
        position = siblings.ids.index(parent_line.id) + 1 if parent_line.id in siblings.ids else 1
        return {"id": 0, "data": [position], "ismutil": 1, "couponidx": 0}
    return {"id": 0, "data": [1], "ismutil": 0, "couponidx": 1 if line.coupon_ids else 0}


def _place_line(order, line) -> str:
    """Place one line: the entry page gives the uuid, then the details go to the service."""
    current = settings.current
    product = line.product_id
    ts = str(int(clock.timestamp()))
    userid = order.tamo_user_id.id or 0
    orderno = f"{order.name}L{line.id}"
    body = forms.entry_body(
        userid=userid,
        productid=product.id,
        orderno=orderno,
        sku=product.name or "",
        skuid=product.link_id or "",
        num=1,
        price=line.unit_price,
        indate=(clock.now() + LOCAL_OFFSET).strftime("%Y-%m-%d %H:%M:%S"),
    )
    headers = forms.auto_order_headers(ts, forms.SECRET_KEY, userid, product.id, orderno)
    answer = _post_json(current.middleware_url + middleware_forms.AUTO_ORDER_ENTRY, body, headers)
    create_api_log(log_title="卡券下单", log_role=LOG_ROLE, log=answer)
    try:
        uuid = middleware_forms.uuid_from_entry_answer(answer)
    except EnvelopeError as exc:
        raise PlacingError(f"entry page refused line {line.id}: {exc}") from exc
    if not uuid:
        raise PlacingError(f"entry page gave line {line.id} no uuid")
    details = forms.order_detail_body(
        uuid,
        order.store_name or "",
        order.store_address or "",
        order.store_phone or "",
        order.store_code or "",
        dishes=[_dish(line)],
        pickup_method=PICKUP_TAKEAWAY if order.type == "1" else PICKUP_DINE_IN,
        order_memo=order.remark or "",
    )
    answer = _post_json(current.auto_order_url + forms.UPDATE_ORDER_DETAIL, details)
    create_api_log(log_title="卡券下单详情", log_role=LOG_ROLE, log=answer)
    try:
        code = code_of(answer)
    except EnvelopeError as exc:
        raise PlacingError(f"order details of line {line.id}: {exc}") from exc
    if code != CODE_OK:
        raise PlacingError(f"order details of line {line.id} refused with code {code}")
    return uuid


def create_tamo_order(sale_order=None, sale_order_id=None) -> bool:
    """Place every line of the order that has no `uuid` yet, storing each uuid at once.

    Raises PlacingError (or a network error) at the first line that cannot be
    placed; lines placed before it keep their uuid.
    """
    order = sale_order if sale_order is not None else sale_order_id
    if order is None:
        raise TypeError("create_tamo_order needs the order")
    order = order.sudo()
    order.ensure_one()
    for line in order.line_ids:
        if line.uuid or line.detail_state not in ("wait", False):
            continue
        line.write({"uuid": _place_line(order, line)})
    return True


def order_fail_push(rec=None, sale_order_id=None) -> dict[str, Any]:
    """Mark the line "fail" and give back what paid for it, once per line.

    A coupon-paid line gets its coupon back to "exchange".  A paid line gets a
    refund of its `total_price` under a number fixed per line, recorded before
    WeChat Pay is asked; whatever WeChat Pay answers is kept on the refund, and
    one it did not take is asked again by reconciliation.
    """
    line = rec.sudo()
    line.ensure_one()
    if line.detail_state == "fail":
        return {"code": 200, "message": "already settled"}
    refund = fail_line(line)
    if refund is None or refund.state != "draft":
        return {"code": 200, "message": "nothing to refund"}
    return ask_refund_here(refund)


def get_error_message(line) -> str:
    """The remark shown with a failed line; empty for the others."""
    if not line or line.detail_state != "fail":
        return ""
    if line.coupon_ids:
        return "下单失败，兑换券已退回"
    if (line.total_price or 0) > 0:
        refund = refund_of_line(line)
        if refund.state == "done":
            return "下单失败，已退款"
        if refund.state in ("refused", "abnormal"):
            return "下单失败，退款暂未成功，正在重试"
        return "下单失败，已申请退款"
    return "下单失败"
