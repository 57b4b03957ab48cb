"""The auto-order service: order details, then one result per dish."""

from __future__ import annotations

import json

import pytest
import requests

from host.addon.services import autoorder, envelope, middleware
from tests.sandbox.calls import TIMEOUT, asmx

DEMO_UUID = "5e0d2a7c91b34f6a8c2e47d19b03f6a5"


def place(sandbox, orderno: str = "SO0001", details: bool = True) -> str:
    """Place one dish through the entry page (and send its details); returns its uuid."""
    body = autoorder.entry_body(
        7, 11, orderno, "经典牛肉堡", "M104", 1, 2200, "2026-12-12 12:00:00"
    )
    headers = autoorder.auto_order_headers("1765540800", autoorder.SECRET_KEY, 7, 11, orderno)
    answer = requests.post(
        sandbox.url + "/middleware" + middleware.AUTO_ORDER_ENTRY,
        json=body,
        headers=headers,
        timeout=TIMEOUT,
    ).json()
    uuid = middleware.uuid_from_entry_answer(answer)
    if details:
        detail = autoorder.order_detail_body(uuid, "上海人民广场店", "西藏中路268号", "T", "SH001")
        accepted = asmx(sandbox, autoorder.UPDATE_ORDER_DETAIL, detail, "autoorder")
        assert envelope.code_of(accepted) == 0
    return uuid


def results(sandbox, uuid: str) -> dict:
    return asmx(sandbox, autoorder.GET_DONE_ORDER, autoorder.done_order_query(uuid), "autoorder")


def test_a_placed_dish_has_a_pick_up_code_on_the_first_query(sandbox) -> None:
    items = autoorder.dish_results(results(sandbox, place(sandbox)))
    assert len(items) == 1 and items[0]["code"] == 0
    dish = autoorder.parse_dish(items[0])
    assert dish["orderNumber"].startswith("A") and len(dish["phone"]) == 11


def test_pick_up_codes_differ_between_orders(sandbox) -> None:
    codes = {
        autoorder.parse_dish(autoorder.dish_results(results(sandbox, place(sandbox, n)))[0])[
            "orderNumber"
        ]
        for n in ("SO1", "SO2")
    }
    assert len(codes) == 2


def test_a_dish_without_details_is_still_waiting(sandbox) -> None:
    assert autoorder.dish_results(results(sandbox, place(sandbox, details=False))) == []


@pytest.mark.parametrize(
    ("mode", "check"),
    [
        ("empty", lambda a: envelope.unwrap(a) == []),
        ("wait", lambda a: envelope.unwrap(a) == []),
        ("error", lambda a: envelope.code_of(a) != 0),
        ("fail", lambda a: [i["code"] != 0 for i in envelope.unwrap(a)] == [True]),
        ("double", lambda a: len({i["result"] for i in envelope.unwrap(a)}) == 2),
    ],
)
def test_result_modes(sandbox, mode, check) -> None:
    uuid = place(sandbox)
    sandbox.switch(autoorder_result=mode)
    assert check(results(sandbox, uuid))


def test_result_mode_per_uuid(sandbox) -> None:
    failing, fine = place(sandbox, "SO1"), place(sandbox, "SO2")
    sandbox.switch(autoorder_result={failing: "fail", "*": "success"})
    assert envelope.unwrap(results(sandbox, failing))[0]["code"] != 0
    assert envelope.unwrap(results(sandbox, fine))[0]["code"] == 0


def test_two_successful_dishes_carry_different_codes_and_phones(sandbox) -> None:
    uuid = place(sandbox)
    sandbox.switch(autoorder_result="double")
    first, second = (autoorder.parse_dish(i) for i in envelope.unwrap(results(sandbox, uuid)))
    assert first["orderNumber"] != second["orderNumber"] and first["phone"] != second["phone"]


def test_refused_details_leave_the_dish_unplaced(sandbox) -> None:
    uuid = place(sandbox, details=False)
    sandbox.switch(autoorder_detail_code=3)
    detail = autoorder.order_detail_body(uuid, "店", "址", "T", "SH001")
    assert envelope.code_of(asmx(sandbox, autoorder.UPDATE_ORDER_DETAIL, detail, "autoorder")) == 3
    assert envelope.unwrap(results(sandbox, uuid)) == []


@pytest.mark.parametrize(
    "body",
    [
        {"uuid": "unknown", "mutildata": "[]", "orderdetail": "{}"},
        {"mutildata": "[]", "orderdetail": "{}"},
    ],
    ids=["unknown-uuid", "no-uuid"],
)
def test_details_for_no_known_order_are_refused(sandbox, body) -> None:
    assert envelope.code_of(asmx(sandbox, autoorder.UPDATE_ORDER_DETAIL, body, "autoorder")) != 0


def test_details_that_are_not_json_texts_are_refused(sandbox) -> None:
    uuid = place(sandbox, details=False)
    body = {"mutildata": "not json", "orderdetail": "{}", "uuid": uuid}
    assert envelope.code_of(asmx(sandbox, autoorder.UPDATE_ORDER_DETAIL, body, "autoorder")) != 0


def test_results_of_an_unknown_order_are_refused(sandbox) -> None:
    assert envelope.code_of(results(sandbox, "0" * 32)) != 0


def test_the_back_office_test_uuid_is_always_done(sandbox) -> None:
    items = autoorder.dish_results(results(sandbox, DEMO_UUID))
    assert json.loads(items[0]["result"])["orderNumber"] == "A1024"
