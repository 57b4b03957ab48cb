"""The ordering middleware: cities, stores, menus, login and the auto-order entry page."""

from __future__ import annotations

import hashlib
import math
from typing import TYPE_CHECKING, Any

from werkzeug.wrappers import Request, Response

from host.addon.services import autoorder as forms
from host.addon.services import envelope
from host.addon.services import middleware as paths

from . import data
from .replies import BadRequest, json_object, json_reply

if TYPE_CHECKING:
    from .app import Sandbox

NEARBY_KM = 20.0
NEARBY_LIMIT = 10
# What an .asmx page answers to a body that is not JSON: no envelope.
_ASMX_REFUSAL = {"Message": "Invalid JSON primitive.", "ExceptionType": "System.ArgumentException"}


def _refuse(code: int, message: str) -> Response:
    return json_reply(envelope.wrap(code, message))


def _asmx_body(request: Request) -> dict[str, Any]:
    return json_object(request, json_reply(_ASMX_REFUSAL, status=500))


def _require(body: dict[str, Any], *keys: str) -> None:
    missing = [key for key in keys if key not in body]
    if missing:
        raise BadRequest(_refuse(1, f"缺少参数: {', '.join(missing)}"))


def _checked_token(sandbox: Sandbox, body: dict[str, Any]) -> None:
    """An empty token, or an expiry switched on by a test, answers code -2."""
    if not body.get("token") or sandbox.state.take_expired_token():
        raise BadRequest(_refuse(envelope.CODE_TOKEN_EXPIRED, "token已过期"))


def login(sandbox: Sandbox, request: Request) -> Response:
    body = _asmx_body(request)
    config = sandbox.config
    if body.get("account") != config.middleware_user or (
        body.get("password") != config.middleware_password
    ):
        return _refuse(1, "账号或密码错误")
    seq = sandbox.state.next("middleware_login")
    digest = hashlib.sha1(f"{seq}:{body['account']}".encode()).hexdigest()[:16]
    return json_reply(envelope.wrap(envelope.CODE_OK, {"token": f"sbx-mw-{seq:04d}-{digest}"}))


def get_city(sandbox: Sandbox, request: Request) -> Response:
    body = _asmx_body(request)
    _checked_token(sandbox, body)
    return json_reply(envelope.wrap(envelope.CODE_OK, data.cities()))


def store_by_keyword(sandbox: Sandbox, request: Request) -> Response:
    body = _asmx_body(request)
    _checked_token(sandbox, body)
    _require(body, "cityname", "gbcitycode", "keyword")
    code, name, keyword = body["gbcitycode"], body["cityname"], body["keyword"] or ""
    city_codes = {c["gbCityCode"] for c in data.cities() if c.get("cityNameZh") == name}
    found = [
        data.keyword_entry(store)
        for store in data.stores()
        if (store["_city"] == code or (not code and store["_city"] in city_codes))
        and (keyword in store["storename"] or keyword in store["address"])
    ]
    return json_reply(envelope.wrap(envelope.CODE_OK, found))


def _distance_km(lat1: float, lng1: float, lat2: float, lng2: float) -> float:
    # Haversine on a sphere: close enough to pick and order nearby stores.
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dp, dl = p2 - p1, math.radians(lng2 - lng1)
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 6371.0088 * 2 * math.asin(math.sqrt(a))


def store_by_lbs(sandbox: Sandbox, request: Request) -> Response:
    body = _asmx_body(request)
    _checked_token(sandbox, body)
    _require(body, "lat", "lng")
    try:
        lat, lng = float(body["lat"]), float(body["lng"])
    except (TypeError, ValueError):
        return _refuse(1, "经纬度格式错误")
    nearby = []
    for store in data.stores():
        km = _distance_km(lat, lng, float(store["lat"]), float(store["lng"]))
        if km <= NEARBY_KM:
            nearby.append((km, store))
    nearby.sort(key=lambda pair: pair[0])
    found = [data.position_entry(store, round(km * 1000)) for km, store in nearby[:NEARBY_LIMIT]]
    return json_reply(envelope.wrap(envelope.CODE_OK, {"stores": found, "count": len(found)}))


def get_menu(sandbox: Sandbox, request: Request) -> Response:
    body = _asmx_body(request)
    _checked_token(sandbox, body)
    _require(body, "date", "storecode")
    if body["storecode"] not in {store["storecode"] for store in data.stores()}:
        return _refuse(1, "门店不存在")
    return json_reply(envelope.wrap(envelope.CODE_OK, data.menu()))


def auto_order_entry(sandbox: Sandbox, request: Request) -> Response:
    """Takes one dish; answers no envelope but a `url` ending in the new order's uuid."""
    body = json_object(request, json_reply({"code": 1, "message": "参数格式错误"}, status=400))
    required = ("userid", "productid", "orderno", "sku", "skuid", "num", "price", "indate")
    missing = [key for key in required if key not in body]
    if missing:
        return json_reply({"code": 1, "message": f"缺少参数: {', '.join(missing)}"}, status=400)
    if not forms.headers_match(request.headers, body, sandbox.config.auto_order_secret):
        return json_reply({"code": 401, "message": "签名校验失败"}, status=401)
    seq = sandbox.state.next("auto_order")
    uuid = hashlib.md5(f"sandbox-auto-order-{seq}-{body['orderno']}".encode()).hexdigest()
    with sandbox.state.lock:
        sandbox.state.auto_orders[uuid] = {"seq": seq, "body": body, "details": None}
    return json_reply(paths.entry_answer(request.host_url + "middleware", uuid))


ROUTES = {
    ("POST", paths.LOGIN): login,
    ("POST", paths.GET_CITY): get_city,
    ("POST", paths.GET_STORE_BY_KEYWORD): store_by_keyword,
    ("POST", paths.GET_STORE_BY_LBS): store_by_lbs,
    ("POST", paths.GET_MENU): get_menu,
    ("POST", paths.AUTO_ORDER_ENTRY): auto_order_entry,
}
