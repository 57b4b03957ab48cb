"""The ordering middleware as the store and menu routes rely on it."""

from __future__ import annotations

import json

import pytest
import requests

from host.addon.services import autoorder, envelope, middleware
from tests.sandbox.calls import TIMEOUT, asmx, data_of, middleware_token

ON_SALE = {f"M{n}" for n in range(101, 113)}
OFF_SALE = {"M190", "M191"}


def test_login_gives_a_fresh_token_each_time(sandbox) -> None:
    first, second = middleware_token(sandbox), middleware_token(sandbox)
    assert first and second and first != second


def test_login_with_a_wrong_password_is_refused(sandbox) -> None:
    answer = asmx(sandbox, middleware.LOGIN, middleware.login_payload("demo", "wrong"))
    assert envelope.code_of(answer) not in (0, -2)


@pytest.mark.parametrize(
    "path",
    [middleware.GET_CITY, middleware.GET_STORE_BY_KEYWORD, middleware.GET_STORE_BY_LBS],
)
def test_an_empty_token_answers_expired(sandbox, path) -> None:
    assert envelope.code_of(asmx(sandbox, path, {"token": ""})) == envelope.CODE_TOKEN_EXPIRED


@pytest.mark.parametrize("value", [True, 1])
def test_expired_token_switch_answers_minus_two_once(sandbox, value) -> None:
    sandbox.switch(expire_token=value)
    payload = middleware.city_payload("any-token")
    assert envelope.code_of(asmx(sandbox, middleware.GET_CITY, payload)) == -2
    assert envelope.code_of(asmx(sandbox, middleware.GET_CITY, payload)) == 0


def test_expired_token_for_ever_keeps_answering_minus_two(sandbox) -> None:
    sandbox.switch(expire_token="always")
    for _ in range(3):
        answer = asmx(sandbox, middleware.GET_CITY, middleware.city_payload("t"))
        assert envelope.code_of(answer) == -2
    assert envelope.code_of(asmx(sandbox, middleware.LOGIN, {"account": "x"})) == 1


def test_city_list_covers_what_the_grouping_must_handle(sandbox) -> None:
    cities = data_of(asmx(sandbox, middleware.GET_CITY, middleware.city_payload("t")))
    assert len(cities) >= 30
    names = [c.get("cityNameZh") for c in cities]
    initials = {c["cityNameEn"][0] for c in cities}
    assert len({i.upper() for i in initials if i.isalpha()}) >= 15
    assert any(n and names.count(n) > 1 for n in names), "a repeated Chinese name"
    assert any(i.islower() for i in initials), "a lower-case English name"
    assert any(i.isdigit() for i in initials), "a digit-initial name"
    assert all(c["gbCityCode"] and c["cityNameEn"] for c in cities)


def test_keyword_search_finds_stores_of_the_city_with_every_key(sandbox) -> None:
    payload = middleware.store_by_keyword_payload("t", "上海", "310100", "南京东路")
    stores = data_of(asmx(sandbox, middleware.GET_STORE_BY_KEYWORD, payload))
    assert [s["storecode"] for s in stores] == ["SH002"]
    assert stores[0]["phone"] is None
    everything = data_of(
        asmx(
            sandbox,
            middleware.GET_STORE_BY_KEYWORD,
            middleware.store_by_keyword_payload("t", "上海", "310100", ""),
        )
    )
    keys = {"storecode", "storename", "address", "phone", "starttime", "endtime", "lat", "lng"}
    assert len(everything) > 1 and all(keys <= set(s) for s in everything)
    assert all("boolOpenTime" in s["bookingMerge"] for s in everything)


def test_keyword_search_without_a_match_is_an_empty_list(sandbox) -> None:
    payload = middleware.store_by_keyword_payload("t", "上海", "310100", "不存在的店")
    assert data_of(asmx(sandbox, middleware.GET_STORE_BY_KEYWORD, payload)) == []


def test_position_search_lists_nearby_stores_nearest_first(sandbox) -> None:
    payload = middleware.store_by_lbs_payload("t", "31.2304", "121.4737")
    stores = data_of(asmx(sandbox, middleware.GET_STORE_BY_LBS, payload))["stores"]
    assert stores and all(s["storecode"].startswith(("SH", "QG")) for s in stores)
    distances = [s["distance"] for s in stores]
    assert distances == sorted(distances)
    assert any("phone" not in s for s in stores), "a store without the phone key"
    assert any("phone" in s and s["phone"] is None for s in stores), "a store with phone null"


def test_position_search_far_from_any_store_is_empty(sandbox) -> None:
    payload = middleware.store_by_lbs_payload("t", 0, 0)
    assert data_of(asmx(sandbox, middleware.GET_STORE_BY_LBS, payload))["stores"] == []


def _menu_items(menu: list[dict]) -> list[dict]:
    items = []
    for menu_class in menu:
        if "childClassList" in menu_class:
            for child in menu_class["childClassList"]:
                items += child.get("menuList", [])
        else:
            items += menu_class.get("menuList", [])
    return items


def test_menu_carries_the_agreed_link_ids(sandbox) -> None:
    payload = middleware.menu_payload("t", "2026-12-12", "SH001", "ticket", "device")
    menu = data_of(asmx(sandbox, middleware.GET_MENU, payload))
    items = _menu_items(menu)
    on_sale = {i["linkId"] for i in items if i["saleFlag"] == "Y"}
    off_sale = {i["linkId"] for i in items if i["saleFlag"] != "Y"}
    assert on_sale == ON_SALE and off_sale == OFF_SALE
    assert any("childClassList" in c for c in menu) and any("childClassList" not in c for c in menu)
    assert {type(i["price"]) for i in items} == {int, str}
    assert all(str(i["price"]).isdigit() and i["imageUrl"].startswith("/") for i in items)


def test_menu_of_an_unknown_store_is_refused(sandbox) -> None:
    payload = middleware.menu_payload("t", "2026-12-12", "NOPE")
    assert envelope.code_of(asmx(sandbox, middleware.GET_MENU, payload)) == 1


def test_missing_keys_are_refused_not_crashed_on(sandbox) -> None:
    answer = asmx(sandbox, middleware.GET_STORE_BY_KEYWORD, {"token": "t", "cityname": "上海"})
    assert envelope.code_of(answer) == 1


def _entry(sandbox, body: dict, headers: dict) -> requests.Response:
    return requests.post(
        sandbox.url + "/middleware" + middleware.AUTO_ORDER_ENTRY,
        json=body,
        headers=headers,
        timeout=TIMEOUT,
    )


TEST_ORDER = autoorder.entry_body(
    2024050, 2, "2024050", "汉堡三选一", "汉堡三选一", 1, 1, "2026-12-12 12:00:00"
)


def test_entry_page_answers_a_url_ending_in_a_new_uuid(sandbox) -> None:
    headers = autoorder.auto_order_headers(
        "1765540800", autoorder.SECRET_KEY, 2024050, 2, "2024050"
    )
    first = _entry(sandbox, TEST_ORDER, headers).json()
    second = _entry(sandbox, TEST_ORDER, headers).json()
    uuids = {middleware.uuid_from_entry_answer(a) for a in (first, second)}
    assert len(uuids) == 2 and all(len(u) == 32 for u in uuids)
    call = sandbox.calls(middleware.AUTO_ORDER_ENTRY)[0]
    assert call["headers"]["token"] == headers["token"] and call["json"] == TEST_ORDER


@pytest.mark.parametrize(
    "headers",
    [
        {},
        {"token": "0" * 32, "ts": "1765540800", "sn": "1"},
        autoorder.auto_order_headers("1765540800", "wrongkey", 2024050, 2, "2024050"),
    ],
    ids=["no-headers", "wrong-token", "wrong-secret"],
)
def test_entry_page_refuses_a_wrong_token(sandbox, headers) -> None:
    answer = _entry(sandbox, TEST_ORDER, headers)
    assert answer.status_code == 401 and "url" not in answer.json()


def test_middleware_data_text_is_json_with_real_characters(sandbox) -> None:
    answer = asmx(sandbox, middleware.GET_CITY, middleware.city_payload("t"))
    assert "上海" in answer["d"]["data"]
    assert json.loads(answer["d"]["data"])[0]["cityNameZh"] == "上海"
