"""The map service's reverse geocoder: the city of a point."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

from werkzeug.wrappers import Request, Response

from . import data
from .replies import json_reply

if TYPE_CHECKING:
    from .app import Sandbox

GEOCODER_PATH = "/ws/geocoder/v1/"


def _nearest_city(lat: float, lng: float) -> dict[str, Any]:
    # Flat distance is enough to pick the closest demo city.
    def spread(city: dict[str, Any]) -> float:
        dlat = lat - float(city["lat"])
        dlng = (lng - float(city["lng"])) * math.cos(math.radians(lat))
        return dlat * dlat + dlng * dlng

    return min(data.located_cities(), key=spread)


def reverse_geocode(sandbox: Sandbox, request: Request) -> Response:
    args = request.args
    if args.get("key") != sandbox.config.map_key:
        return json_reply({"status": 311, "message": "key格式错误"})
    status = sandbox.state.get("map_status")
    if status != 0:
        message = sandbox.state.get("map_message") or "请求被拒绝"
        return json_reply({"status": status, "message": message})
    try:
        lat_text, lng_text = args.get("location", "").split(",")
        lat, lng = float(lat_text), float(lng_text)
    except ValueError:
        return json_reply({"status": 310, "message": "请求参数信息有误"})
    if not (-90 <= lat <= 90 and -180 <= lng <= 180):
        return json_reply({"status": 310, "message": "请求参数信息有误"})
    city = _nearest_city(lat, lng)
    name = str(city["city"])
    city_name = name if name.endswith(("市", "区")) or not _is_chinese(name) else name + "市"
    district = "沙盒区"
    address = f"{city['province']}{city_name if city_name != city['province'] else ''}{district}"
    return json_reply(
        {
            "status": 0,
            "message": "query ok",
            "request_id": f"sbx-geo-{sandbox.state.next('geocoder'):08d}",
            "result": {
                "location": {"lat": lat, "lng": lng},
                "address": address + "沙盒路1号",
                "address_component": {
                    "nation": "中国",
                    "province": city["province"],
                    "city": city_name,
                    "district": district,
                    "street": "沙盒路",
                    "street_number": "沙盒路1号",
                },
                "ad_info": {
                    "nation_code": "156",
                    "adcode": city["code"],
                    "city_code": city["code"],
                },
            },
        }
    )


def _is_chinese(text: str) -> bool:
    return any("\u4e00" <= ch <= "\u9fff" for ch in text)


ROUTES = {("GET", GEOCODER_PATH): reverse_geocode}
