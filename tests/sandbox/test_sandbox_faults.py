"""Switches that tests flip to make a service fail, and the journal of calls."""

from __future__ import annotations

import time

import pytest
import requests

from host.addon.services import envelope, middleware
from tests.sandbox.calls import PAY_HEADERS, TIMEOUT

CITY_URL = "/middleware" + middleware.GET_CITY
MAP_KEY = "QH7RD-M2KPA-T9WXE-4LBNC-Z8FGU-6VJSY"

# One typical call per service: (service, method, path, json body).
CALLS = {
    "middleware": ("POST", CITY_URL, middleware.city_payload("t")),
    "autoorder": ("POST", "/autoorder/Core.asmx/TAMO_Auto_GetDoneOrder", {"uuid": "x"}),
    "wechat": ("GET", "/wechat/cgi-bin/token?grant_type=client_credential&appid=a&secret=s", None),
    "wechatpay": ("POST", "/wechatpay/v3/pay/transactions/jsapi", {}),
    "map": ("GET", f"/map/ws/geocoder/v1/?location=31.2,121.4&key={MAP_KEY}", None),
    "images": ("GET", "/images/menu/M101.png", None),
}


def call(sandbox, service: str, timeout: float = TIMEOUT) -> requests.Response:
    method, path, body = CALLS[service]
    return requests.request(method, sandbox.url + path, json=body, headers=PAY_HEADERS,
                            timeout=timeout)


@pytest.mark.parametrize("service", sorted(CALLS))
def test_http500_then_back_to_normal(sandbox, service) -> None:
    sandbox.switch(**{f"{service}_fault": "http500", f"{service}_fault_times": 1})
    assert call(sandbox, service).status_code == 500
    assert call(sandbox, service).status_code != 500


@pytest.mark.parametrize("service", sorted(CALLS))
def test_body_that_is_not_json(sandbox, service) -> None:
    sandbox.switch(**{f"{service}_fault": "not_json"})
    for _ in range(2):
        answer = call(sandbox, service)
        assert answer.status_code == 200
        with pytest.raises(ValueError):
            answer.json()


@pytest.mark.parametrize("service", sorted(CALLS))
def test_dropped_connection(sandbox, service) -> None:
    sandbox.switch(**{f"{service}_fault": "drop", f"{service}_fault_times": 1})
    with pytest.raises(requests.ConnectionError):
        call(sandbox, service)
    assert call(sandbox, service).status_code in (200, 401)


def test_missing_envelope_for_the_next_calls_only(sandbox) -> None:
    sandbox.switch(middleware_fault="no_envelope", middleware_fault_times=2)
    answers = [call(sandbox, "middleware").json() for _ in range(3)]
    assert [envelope.has_envelope(a) for a in answers] == [False, False, True]


def test_delay_outlasts_a_short_read_timeout(sandbox) -> None:
    sandbox.switch(map_delay=0.3)
    with pytest.raises(requests.ReadTimeout):
        call(sandbox, "map", timeout=(1, 0.05))
    assert call(sandbox, "map").json()["status"] == 0


def test_a_call_late_from_before_a_reset_leaves_the_new_switches_alone(sandbox) -> None:
    # A caller gives up on a slow call; the next test resets the sandbox and arms a single
    # fault, which must go to its own call, not to the late one that wakes up meanwhile.
    sandbox.switch(map_delay=0.5)
    with pytest.raises(requests.ReadTimeout):
        call(sandbox, "map", timeout=(1, 0.05))
    sandbox.reset()
    sandbox.switch(map_fault="http500", map_fault_times=1)
    time.sleep(0.8)  # the late call wakes up now, in the new generation of switches
    assert call(sandbox, "map").status_code == 500
    assert call(sandbox, "map").status_code == 200


def test_refused_connection_at_an_unused_address(sandbox) -> None:
    with pytest.raises(requests.ConnectionError):
        requests.get(sandbox.unused_url() + "/ws/geocoder/v1/", timeout=TIMEOUT)


@pytest.mark.parametrize(
    ("query", "status"),
    [
        (f"location=31.2,121.4&key={MAP_KEY}", 0),
        ("location=31.2,121.4&key=WRONG", 311),
        (f"location=north&key={MAP_KEY}", 310),
        (f"location=91,0&key={MAP_KEY}", 310),
    ],
    ids=["ok", "wrong-key", "not-a-point", "out-of-range"],
)
def test_geocoder_checks_key_and_point(sandbox, query, status) -> None:
    answer = requests.get(f"{sandbox.url}/map/ws/geocoder/v1/?{query}", timeout=TIMEOUT).json()
    assert answer["status"] == status


def test_geocoder_names_the_city_of_a_point(sandbox) -> None:
    answer = call(sandbox, "map").json()
    assert answer["result"]["address_component"]["city"] == "上海市"
    assert answer["result"]["address"]


def test_geocoder_refusal_switch(sandbox) -> None:
    sandbox.switch(map_status=121, map_message="此key每日调用量已达到上限")
    assert call(sandbox, "map").json() == {"status": 121, "message": "此key每日调用量已达到上限"}


def test_canned_reply_for_a_path_a_given_number_of_times(sandbox) -> None:
    canned = {"json": {"errcode": 40164, "errmsg": "invalid ip"}, "times": 1}
    sandbox.switch(replies={"/wechat/cgi-bin/token": canned})
    assert call(sandbox, "wechat").json()["errcode"] == 40164
    assert call(sandbox, "wechat").json()["expires_in"] == 7200


@pytest.mark.parametrize(
    "values",
    [
        {"no_such_switch": 1},
        {"map_fault": "explode"},
        {"map_fault_times": -1},
        {"map_delay": "slow"},
        {"autoorder_result": "maybe"},
        {"refund_notify": "sometimes"},
        {"expire_token": -3},
    ],
)
def test_bad_switch_values_are_refused(sandbox, values) -> None:
    before = sandbox.app.state.snapshot()
    answer = requests.post(sandbox.url + "/sandbox/switch", json=values, timeout=TIMEOUT)
    assert answer.status_code == 400 and answer.json()["error"]
    assert sandbox.app.state.snapshot() == before


def test_journal_records_calls_with_body_query_and_headers(sandbox) -> None:
    requests.post(
        sandbox.url + CITY_URL, json={"token": "t"}, headers={"token": "h"}, timeout=TIMEOUT
    )
    call(sandbox, "map")
    city, geo = sandbox.journal()
    assert (city["service"], city["method"], city["path"]) == ("middleware", "POST", CITY_URL)
    assert city["json"] == {"token": "t"} and city["headers"]["token"] == "h"
    assert city["status"] == 200
    assert geo["query"] == {"location": "31.2,121.4", "key": MAP_KEY}
    assert sandbox.calls("geocoder") == [geo]


def test_control_endpoints_over_http(sandbox) -> None:
    control = sandbox.url + "/sandbox"
    switched = requests.post(control + "/switch", json={"expire_token": True}, timeout=TIMEOUT)
    assert switched.json()["expire_token"] == 1
    call(sandbox, "middleware")
    assert len(requests.get(control + "/journal?service=middleware", timeout=TIMEOUT).json()) == 1
    assert len(requests.post(control + "/journal", timeout=TIMEOUT).json()) == 1
    assert requests.get(control + "/journal", timeout=TIMEOUT).json() == []
    requests.post(control + "/reset", timeout=TIMEOUT)
    assert requests.get(control + "/switch", timeout=TIMEOUT).json()["expire_token"] == 0
    assert requests.post(control + "/pay", json={"prepay_id": "wx0"}, timeout=5).status_code == 404
    assert requests.get(control, timeout=TIMEOUT).text.startswith("sorvane sandbox")


@pytest.mark.parametrize(
    ("method", "path", "status"),
    [
        ("GET", CITY_URL, 405),
        ("POST", "/middleware/TAMOCore.asmx/Nope", 404),
        ("GET", "/nowhere/x", 404),
        ("GET", "/sandbox/reset", 405),
    ],
)
def test_unknown_paths_and_methods(sandbox, method, path, status) -> None:
    assert requests.request(method, sandbox.url + path, timeout=TIMEOUT).status_code == status


def test_a_body_that_is_not_json_gets_an_answer_without_envelope(sandbox) -> None:
    answer = requests.post(sandbox.url + CITY_URL, data="{nope", timeout=TIMEOUT)
    assert answer.status_code == 500 and not envelope.has_envelope(answer.json())
