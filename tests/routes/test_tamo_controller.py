"""The store controller's city and store routes through the host, with the sandbox services."""

from __future__ import annotations

import datetime as dt
import json
import time
from typing import Any

import pytest

from host.addon import settings

MW = "/middleware/TAMOCore.asmx/"
GEOCODER_PATH = "/map/ws/geocoder/v1/"
MAP_KEY = "QH7RD-M2KPA-T9WXE-4LBNC-Z8FGU-6VJSY"
STORES_FOUND = "获取店铺信息成功"


def envelope(data: Any, code: int = 0) -> dict[str, Any]:
    return {"d": {"code": code, "data": data if isinstance(data, str) else json.dumps(data)}}


def shanghai(hour: int, minute: int, second: int = 0) -> dt.datetime:
    """The naive UTC instant at which it is hour:minute:second in Shanghai (UTC+8)."""
    return dt.datetime(2026, 3, 2, hour, minute, second) - dt.timedelta(hours=8)


@pytest.fixture
def mw(client: Any, sandbox: Any) -> Any:
    """The sandbox, with a middleware token already stored so no login is needed first."""
    client.env["ir.config_parameter"].set_param("token", "mw-token-0")
    return sandbox


def canned(sandbox: Any, method: str, answer: Any, **reply: Any) -> None:
    sandbox.switch(replies={MW + method: {"json": answer, **reply}})


def fallback(message: str = STORES_FOUND) -> str:
    return json.dumps({"code": 200, "message": message, "data": []})


# -- city name of a position ---------------------------------------------------------------
GEOCODED = {
    "status": 0,
    "message": "query ok",
    "result": {"address": "上海市黄浦区人民大道200号",
               "address_component": {"province": "上海市", "city": "上海市"}},
}


@pytest.mark.parametrize(
    ("switches", "expected"),
    [
        ({"replies": {GEOCODER_PATH: {"json": GEOCODED}}},
         {"data": {"city": "上海市"}, "address": "上海市黄浦区人民大道200号", "code": 200,
          "message": "success"}),
        ({"map_status": 311, "map_message": "key格式错误"},
         {"data": {"city": ""}, "address": "", "code": 200,
          "message": "API调用失败，错误信息：key格式错误"}),
        ({"map_fault": "http500"},
         {"data": {"city": ""}, "address": "", "code": 200,
          "message": "请求API时发生错误，状态码：500"}),
        ({"map_fault": "not_json"},
         {"code": 200, "message": "根据经纬度获取城市名称失败", "data": []}),
        ({"replies": {GEOCODER_PATH: {"json": {"status": 0, "message": "ok"}}}},
         {"code": 200, "message": "根据经纬度获取城市名称失败", "data": []}),
        ({"replies": {GEOCODER_PATH: {"json": {"status": 1, "message": None}}}},
         {"code": 200, "message": "根据经纬度获取城市名称失败", "data": []}),
    ],
    ids=["found", "refused", "http-500", "not-json", "no-result", "message-not-text"],
)
def test_city_name(client: Any, sandbox: Any, switches: dict, expected: dict) -> None:
    sandbox.switch(**switches)
    reply = client.post_form("/api/post_city_name", lat="31.2304", lng="121.4737")
    assert reply.status == 200
    assert reply.text == json.dumps(expected)
    (call,) = sandbox.calls(GEOCODER_PATH)
    assert call["method"] == "GET"
    assert call["query"] == {"location": "31.2304,121.4737", "key": MAP_KEY}
    if expected["data"] == []:
        assert client.logs(title="根据经纬度获取城市名称", role="腾讯地图")


@pytest.mark.parametrize("broken", ["missing-field", "refused-connection", "time-out"])
def test_city_name_outside_failures_are_error_answers(
    client: Any, sandbox: Any, broken: str
) -> None:
    fields = {"lat": "31.2", "lng": "121.4"}
    if broken == "missing-field":
        del fields["lng"]
    elif broken == "refused-connection":
        settings.configure(map_api_url=sandbox.unused_url())
    else:
        sandbox.switch(map_delay=0.5)
        settings.configure(read_timeout=0.1)
    reply = client.post_form("/api/post_city_name", **fields)
    assert reply.status == (400 if broken == "missing-field" else 500)
    assert MAP_KEY not in reply.text


# -- city list --------------------------------------------------------------------------------
def city(zh: str | None, en: str, code: str, lat: Any = None, lng: Any = None) -> dict:
    entry: dict[str, Any] = {"gbCityCode": code, "cityNameEn": en}
    if zh is not None:
        entry["cityNameZh"] = zh
    if lat is not None:
        entry["latitude"], entry["longitude"] = lat, lng
    return entry


CITIES = [
    city("上海", "Shanghai", "310100", "31.23", "121.47"),
    city("北京", "beijing", "110100", 39.9, 116.4),
    city("朝阳", "Chaoyang", "211300"),
    city("朝阳", "Chaoyang Beijing", "110105", "39.92", "116.44"),
    city(None, "798 Art Zone", "110999", "39.98", "116.49"),
    city(None, "Nameless", "000001"),
    city("深圳", "Shenzhen", "440300", "22.54", "114.06"),
    city("安庆", "Anqing", "340800", "30.5", "117.0"),
]


def city_entry(zh: str, en: str, code: str, lat: Any = "", lng: Any = "") -> dict:
    return {"gbCityCode": code, "cityNameZh": zh, "cityNameEn": en, "lat": lat, "lng": lng}


EXPECTED_GROUPS = [
    {"letter": "7", "cities": [city_entry("", "798 Art Zone", "110999", "39.98", "116.49")]},
    {"letter": "A", "cities": [city_entry("安庆", "Anqing", "340800", "30.5", "117.0")]},
    {"letter": "B", "cities": [city_entry("北京", "beijing", "110100", 39.9, 116.4)]},
    {"letter": "C", "cities": [city_entry("朝阳", "Chaoyang", "211300")]},
    {"letter": "S", "cities": [city_entry("上海", "Shanghai", "310100", "31.23", "121.47"),
                               city_entry("深圳", "Shenzhen", "440300", "22.54", "114.06")]},
]


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        (envelope(CITIES),
         json.dumps({"code": 200, "message": "获取城市成功", "data": {"data": EXPECTED_GROUPS}})),
        (envelope([]), json.dumps({"code": 200, "message": "获取城市成功", "data": {"data": []}})),
        (envelope(CITIES + [city("无名", "", "999999")]), fallback()),
        (envelope([{"cityNameZh": "上海", "cityNameEn": "Shanghai"}]), fallback()),
        (envelope("not json"), fallback()),
        ({"Message": "服务暂时不可用"}, fallback()),
    ],
    ids=["grouped", "empty", "empty-english-name", "no-city-code", "data-not-json",
         "no-envelope"],
)
def test_city_list(client: Any, mw: Any, answer: dict, expected: str) -> None:
    canned(mw, "TAMO_GetCity", answer)
    reply = client.post_form("/api/post_tamo_getcity")
    assert reply.status == 200
    assert reply.text == expected
    (call,) = mw.calls(MW + "TAMO_GetCity")
    assert list(call["json"].items()) == [("token", "mw-token-0"), ("ticket", ""), ("deviceID", "")]
    assert len(client.logs(title="获取所有城市", role="卡券后台")) == 1
    if expected == fallback():
        assert client.logs(title="获取城市信息", role="卡卷后台位置")


ROUTES = [
    ("/api/post_tamo_getcity", "TAMO_GetCity", {}),
    ("/api/post_tamo_store", "TAMO_GetStoreByCityAndKeyWord",
     {"cityname": "上海", "gbcitycode": "310100", "keyword": "", "user_lat": "31.23",
      "user_lng": "121.47"}),
    ("/api/post_tamo_store_lbs", "TAMO_GetStoreByLbs", {"user_lat": "31.23", "user_lng": "121.47"}),
]


@pytest.mark.parametrize(("path", "method", "fields"), ROUTES, ids=["cities", "keyword", "lbs"])
def test_expired_token_is_refreshed_once(
    client: Any, mw: Any, path: str, method: str, fields: dict
) -> None:
    normal = client.post_form(path, **fields)
    assert normal.json["data"], "the demo answer should list something"
    client.logs()  # let the log writer finish, so SQLite sees no concurrent commit
    mw.reset()
    mw.switch(expire_token=1)
    refreshed = client.post_form(path, **fields)
    assert refreshed.text == normal.text
    assert len(mw.calls(MW + "TAMO_Login")) == 1
    first, resent = mw.calls(MW + method)
    assert first["json"]["token"] == "mw-token-0"
    assert resent["json"]["token"] != "mw-token-0"
    assert resent["json"]["token"] == client.env["ir.config_parameter"].get_param("token")


@pytest.mark.parametrize(("path", "method", "fields"), ROUTES, ids=["cities", "keyword", "lbs"])
def test_resent_answer_still_expired_gives_the_fallback(
    client: Any, mw: Any, path: str, method: str, fields: dict
) -> None:
    mw.switch(expire_token=2)
    reply = client.post_form(path, **fields)
    assert reply.text == fallback()
    assert len(mw.calls(MW + "TAMO_Login")) == 1
    assert len(mw.calls(MW + method)) == 2


@pytest.mark.parametrize(("path", "method", "fields"), ROUTES, ids=["cities", "keyword", "lbs"])
@pytest.mark.parametrize("fault", ["not_json", "http500", "drop", "refused", "time-out"])
def test_middleware_outage_is_an_error_answer(
    client: Any, mw: Any, path: str, method: str, fields: dict, fault: str
) -> None:
    if fault == "refused":
        settings.configure(middleware_url=mw.unused_url())
    elif fault == "time-out":
        mw.switch(middleware_delay=0.5)
        settings.configure(read_timeout=0.1)
    else:
        mw.switch(middleware_fault=fault)
    assert client.post_form(path, **fields).status == 500


# -- stores -----------------------------------------------------------------------------------
def store(code: str = "S001", **changes: Any) -> dict:
    """A middleware store; a change to `...` leaves the key out."""
    entry = {
        "storecode": code, "storename": "沙盒一店", "address": "沙盒路1号", "phone": "021-1234",
        "starttime": "07:00", "endtime": "23:00", "bookingMerge": {"boolOpenTime": True},
        "lat": "0", "lng": "1",
    }
    for key, value in changes.items():
        if value is ...:
            del entry[key]
        else:
            entry[key] = value
    return entry


def store_entry(code: str = "S001", lat: Any = "0", lng: Any = "1", distance: float = 111.32,
                **changes: Any) -> dict:
    entry = {
        "storecode": code, "storename": "沙盒一店", "address": "沙盒路1号", "starttime": "07:00",
        "endtime": "23:00", "phone": "021-1234", "boolOpenTime": True, "lat": lat, "lng": lng,
        "distance": distance,
    }
    entry.update(changes)
    return entry


def stores_reply(*entries: dict) -> str:
    return json.dumps({"code": 200, "message": STORES_FOUND, "data": list(entries)})


# The user stands at (0, 0): one degree along the equator is 111.32 km on WGS-84, one degree
# along the meridian there 110.57 km.
USER = {"user_lat": "0", "user_lng": "0"}
KEYWORD = {"cityname": "上海", "gbcitycode": "310100", "keyword": "一店"}


@pytest.mark.parametrize(
    ("stores", "expected"),
    [
        ([store(), store("S002", lat=1, lng=0, bookingMerge={"boolOpenTime": False})],
         stores_reply(store_entry(),
                      store_entry("S002", lat=1, lng=0, distance=110.57, boolOpenTime=False))),
        ([store(phone=None)], stores_reply(store_entry(phone=""))),
        ([store(phone="")], stores_reply(store_entry(phone=""))),
        ([store(phone=False)], stores_reply(store_entry(phone=""))),
        ([store(phone=...)], fallback()),
        ([store(storename=...)], fallback()),
        ([store(bookingMerge=...)], fallback()),
        ([store(lat="north")], fallback()),
        ([], stores_reply()),
    ],
    ids=["two-stores", "phone-null", "phone-empty", "phone-false", "phone-missing",
         "name-missing", "booking-missing-while-open", "bad-coordinates", "no-store"],
)
def test_stores_by_keyword(client: Any, mw: Any, stores: list, expected: str) -> None:
    canned(mw, "TAMO_GetStoreByCityAndKeyWord", envelope(stores))
    reply = client.post_form("/api/post_tamo_store", **KEYWORD, **USER)
    assert reply.status == 200
    assert reply.text == expected
    (call,) = mw.calls(MW + "TAMO_GetStoreByCityAndKeyWord")
    assert list(call["json"].items()) == [
        ("token", "mw-token-0"), ("cityname", "上海"), ("gbcitycode", "310100"),
        ("keyword", "一店")]
    assert client.logs(title="关键字获取店铺信息", role="前端")
    if stores and expected == fallback():
        assert client.logs(title="关键字获取店铺信息", role="卡卷后台位置")
    else:
        assert client.logs(title="关键字获取店铺信息", role="卡券")


def test_keyword_search_without_stores_needs_no_position(client: Any, mw: Any) -> None:
    canned(mw, "TAMO_GetStoreByCityAndKeyWord", envelope([]))
    reply = client.post_form("/api/post_tamo_store", **KEYWORD)
    assert reply.text == stores_reply()


@pytest.mark.parametrize("missing", ["cityname", "gbcitycode", "keyword"])
def test_keyword_search_without_a_field_is_an_error_answer(
    client: Any, mw: Any, missing: str
) -> None:
    fields = {**KEYWORD, **USER}
    del fields[missing]
    reply = client.post_form("/api/post_tamo_store", **fields)
    assert reply.status == 400
    assert reply.json == {"code": 400, "message": f"缺少字段：{missing}"}
    assert not mw.calls(MW)


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        ({"stores": [store(phone=None), store("S002", phone=...), store("S003", phone="")]},
         stores_reply(store_entry(phone=None), store_entry("S002", phone=""),
                      store_entry("S003", phone=""))),
        ({"stores": [store(storecode=..., storename=None, address=..., starttime=...,
                           endtime=...)]},
         stores_reply(store_entry(storecode="", storename=None, address="", starttime="",
                                  endtime=""))),
        ({"stores": [store(lng=...)]}, fallback()),
        ({"stores": [store(bookingMerge=...)]}, fallback()),
        ({"count": 0}, fallback()),
        ({"stores": []}, stores_reply()),
    ],
    ids=["phone-null-missing-empty", "keys-missing", "lng-missing", "booking-missing-while-open",
         "no-stores-key", "no-store"],
)
def test_stores_by_position(client: Any, mw: Any, answer: dict, expected: str) -> None:
    canned(mw, "TAMO_GetStoreByLbs", envelope(answer))
    reply = client.post_form("/api/post_tamo_store_lbs", **USER)
    assert reply.status == 200
    assert reply.text == expected
    (call,) = mw.calls(MW + "TAMO_GetStoreByLbs")
    assert list(call["json"].items()) == [("token", "mw-token-0"), ("lat", "0"), ("lng", "0")]
    assert client.logs(title="经纬度获取店铺信息", role="前端")


@pytest.mark.parametrize("missing", ["user_lat", "user_lng"])
def test_position_search_without_coordinates_is_an_error_answer(
    client: Any, mw: Any, missing: str
) -> None:
    fields = dict(USER)
    del fields[missing]
    reply = client.post_form("/api/post_tamo_store_lbs", **fields)
    assert reply.status == 400
    assert reply.json == {"code": 400, "message": f"缺少字段：{missing}"}


# -- business hours ---------------------------------------------------------------------------
@pytest.fixture(params=["America/New_York", "Asia/Kolkata"])
def server_zone(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> Any:
    """The server's own time zone must not matter."""
    monkeypatch.setenv("TZ", request.param)
    time.tzset()
    yield request.param
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize(
    ("local_time", "is_open"),
    [
        ((9, 29, 59), False),
        ((9, 30, 0), True),
        ((15, 0, 0), True),
        ((23, 59, 0), True),
        ((23, 59, 30), False),
        ((0, 0, 0), False),
    ],
)
@pytest.mark.parametrize("route", ["keyword", "lbs"])
def test_business_hours(
    client: Any, mw: Any, clock: Any, server_zone: str, local_time: tuple, is_open: bool,
    route: str,
) -> None:
    clock.set(shanghai(*local_time))
    stores = [store(), store("S002", bookingMerge=...)]
    if route == "keyword":
        canned(mw, "TAMO_GetStoreByCityAndKeyWord", envelope(stores))
        reply = client.post_form("/api/post_tamo_store", **KEYWORD, **USER)
    else:
        canned(mw, "TAMO_GetStoreByLbs", envelope({"stores": stores}))
        reply = client.post_form("/api/post_tamo_store_lbs", **USER)
    if is_open:
        # Inside business hours a store without bookingMerge cannot be judged.
        assert reply.text == fallback()
    else:
        assert reply.text == stores_reply(store_entry(boolOpenTime=False),
                                          store_entry("S002", boolOpenTime=False))


@pytest.mark.parametrize("flag", [True, False])
def test_open_store_carries_its_own_flag(client: Any, mw: Any, clock: Any, flag: bool) -> None:
    clock.set(shanghai(9, 30))
    canned(mw, "TAMO_GetStoreByLbs",
           envelope({"stores": [store(bookingMerge={"boolOpenTime": flag})]}))
    reply = client.post_form("/api/post_tamo_store_lbs", **USER)
    assert reply.text == stores_reply(store_entry(boolOpenTime=flag))


@pytest.mark.parametrize(("path", "method", "fields"), ROUTES, ids=["cities", "keyword", "lbs"])
def test_concurrency_failure_in_the_guard_runs_the_request_again(
    client: Any, mw: Any, monkeypatch: pytest.MonkeyPatch, path: str, method: str, fields: dict
) -> None:
    """A database clash (SQLite busy, a serialization failure) is not a middleware failure."""
    from host.addon.controllers import tamo as tamo_module
    from host.framework.db import RetryableError

    normal = client.post_form(path, **fields)

    def clashing_login(payload: dict) -> dict:
        # As a failed statement does: the cursor keeps the conflict, the guard swallows it.
        from host.framework import http

        raise http.request.env.cr._failed(RetryableError("database is locked"))

    monkeypatch.setitem(vars(tamo_module), "tamo_login", clashing_login)
    mw.switch(expire_token=1)
    again = client.post_form(path, **fields)
    assert again.text == normal.text
    # The first run met the expired token; the second run was answered normally.
    assert len(mw.calls(MW + method)) == 3
