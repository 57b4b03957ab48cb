"""The auto-order service: takes order details and reports one result per dish."""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any

from werkzeug.wrappers import Request, Response

from host.addon.services import autoorder as forms
from host.addon.services import envelope

from . import data
from .replies import json_object, json_reply

if TYPE_CHECKING:
    from .app import Sandbox

_REFUSAL = {"Message": "Invalid JSON primitive.", "ExceptionType": "System.ArgumentException"}


def _refuse(code: int, message: str) -> Response:
    return json_reply(envelope.wrap(code, message))


def update_order_detail(sandbox: Sandbox, request: Request) -> Response:
    body = json_object(request, json_reply(_REFUSAL, status=500))
    uuid = body.get("uuid")
    with sandbox.state.lock:
        order = sandbox.state.auto_orders.get(uuid) if isinstance(uuid, str) else None
    if order is None:
        return _refuse(1, "订单不存在")
    try:
        dishes = json.loads(body["mutildata"])
        detail = json.loads(body["orderdetail"])
    except (KeyError, TypeError, ValueError):
        return _refuse(1, "订单明细格式错误")
    if not isinstance(dishes, list) or not isinstance(detail, dict):
        return _refuse(1, "订单明细格式错误")
    code = sandbox.state.get("autoorder_detail_code")
    if code != envelope.CODE_OK:
        return _refuse(code, "门店暂停接单")
    with sandbox.state.lock:
        order["details"] = {"mutildata": dishes, "orderdetail": detail}
    return json_reply(envelope.wrap(envelope.CODE_OK, {"uuid": uuid}))


def _mode_for(sandbox: Sandbox, uuid: str) -> str:
    mode = sandbox.state.get("autoorder_result")
    if isinstance(mode, dict):
        return mode.get(uuid, mode.get("*", "success"))
    return mode


def _pick_code(seq: int, index: int = 0) -> tuple[str, str]:
    # A second dish of the same order gets another letter and another phone.
    letter, prefix = ("A", "1380000") if index == 0 else ("B", "1390000")
    return f"{letter}{1000 + seq:04d}", f"{prefix}{seq:04d}"


def get_done_order(sandbox: Sandbox, request: Request) -> Response:
    body = json_object(request, json_reply(_REFUSAL, status=500))
    uuid = body.get("uuid")
    if uuid == data.DEMO_DONE_UUID:
        item = forms.dish_result(0, data.DEMO_DONE_PICK_CODE, data.DEMO_DONE_PHONE)
        return json_reply(envelope.wrap(envelope.CODE_OK, [item]))
    with sandbox.state.lock:
        order = sandbox.state.auto_orders.get(uuid) if isinstance(uuid, str) else None
        placed = order is not None and order["details"] is not None
    if order is None:
        return _refuse(1, "订单不存在")
    mode = _mode_for(sandbox, uuid)
    items: list[dict[str, Any]]
    if mode == "error":
        return _refuse(1, "查询失败")
    if not placed or mode in ("empty", "wait"):
        items = []
    elif mode == "fail":
        items = [{"code": 1, "result": json.dumps({"message": "出餐失败"}, ensure_ascii=False)}]
    else:
        count = 2 if mode == "double" else 1
        items = [forms.dish_result(0, *_pick_code(order["seq"], i)) for i in range(count)]
    return json_reply(envelope.wrap(envelope.CODE_OK, items))


ROUTES = {
    ("POST", forms.UPDATE_ORDER_DETAIL): update_order_detail,
    ("POST", forms.GET_DONE_ORDER): get_done_order,
}
