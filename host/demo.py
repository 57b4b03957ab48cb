"""`sorvane demo`: one typical order, walked over HTTP as the front end walks it.

The walk logs in, exchanges demo coupons, looks up the city, the stores and the
menu, orders one unit with a coupon and one paid unit, pays through the
sandbox's WeChat Pay, reports the payment and follows the order until its
pick-up codes are there; then it orders with a coupon alone, and reads the
order list, the details and the "is paid" answer.  Each step is one line on
the screen: what was sent and what came back.

It runs against the servers that `make run` started (host on :8069, sandbox on
:8070), or, when they are not answering, starts its own pair on free ports
with a fresh SQLite database and stops them afterwards.

The system tests walk the same code (`walk`, with `host.processes.local_servers`)
against real processes on both database engines.
"""

from __future__ import annotations

import argparse
import itertools
import json
import shutil
import tempfile
import time
import uuid
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

import requests

from host.addon import settings
from host.processes import answers, local_servers

DEMO_COUPONS = tuple(f"DEMO-{number:04d}" for number in range(1, 21))
# Shanghai: the sandbox's geocoder and store lists know it.
USER_LAT, USER_LNG = "31.2304", "121.4737"
STORE_KEYWORD = "沙盒"
PHONE = "13800001234"
HTTP_TIMEOUT = (3.05, 30.0)
POLL_TRIES = 20
POLL_PAUSE = 0.25

Say = Callable[[str], None]


class WalkError(RuntimeError):
    """A step answered something a front end could not go on with."""


@dataclass
class WalkResult:
    token: str = ""
    city: str = ""
    store_code: str = ""
    paid_order_id: int = 0
    paid_order_name: str = ""
    coupon_order_id: int = 0
    pick_codes: list[str] = field(default_factory=list)
    steps: int = 0
    timings: list[tuple[str, float]] = field(default_factory=list)


def _abridged(value: Any) -> Any:
    """Long texts (tokens, ids) cut to their start, so that a step fits on one line."""
    if isinstance(value, str):
        return value if len(value) <= 24 else value[:10] + "…"
    if isinstance(value, dict):
        return {key: _abridged(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_abridged(item) for item in value]
    return value


def _short(value: Any, limit: int = 110) -> str:
    if isinstance(value, str):
        text = value
    else:
        text = json.dumps(_abridged(value), ensure_ascii=False, separators=(",", ":"))
    return text if len(text) <= limit else text[: limit - 1] + "…"


class FrontEnd:
    """Sends the front end's requests and narrates each one."""

    def __init__(self, host_url: str | Sequence[str], sandbox_url: str,
                 say: Say | None = None, timeout: tuple[float, float] = HTTP_TIMEOUT) -> None:
        # several hosts on one database: the requests take turns among them
        urls = [host_url] if isinstance(host_url, str) else list(host_url)
        self._hosts = itertools.cycle([url.rstrip("/") for url in urls])
        self.sandbox_url = sandbox_url.rstrip("/")
        self.say = say or (lambda text: None)
        self.timeout = timeout
        self.http = requests.Session()
        self.result = WalkResult()

    @property
    def host_url(self) -> str:
        return next(self._hosts)

    def close(self) -> None:
        self.http.close()

    def _send(self, label: str, url: str, sent: Any, empty_ok: bool = False,
              **kwargs: Any) -> Any:
        started = time.perf_counter()
        try:
            response = self.http.post(url, timeout=self.timeout, **kwargs)
        except requests.RequestException as exc:
            raise WalkError(f"{label}: no answer from {url} ({type(exc).__name__})") from exc
        elapsed = time.perf_counter() - started
        path = url.split("//", 1)[-1].split("/", 1)[-1]
        self.result.steps += 1
        self.result.timings.append(("/" + path, elapsed))
        try:
            answer = response.json()
        except ValueError:
            answer = None
        shown = answer if answer is not None else response.text
        self.say(f"{self.result.steps:>3} {label:<21} /{path} {_short(sent, 70)}"
                 f" -> {response.status_code} {_short(shown, 90)}")
        if response.status_code == 200 and empty_ok and not response.content:
            return {}
        if response.status_code != 200 or answer is None:
            raise WalkError(f"{label}: HTTP {response.status_code}: {_short(response.text, 300)}")
        return answer

    def form(self, label: str, route: str, **fields: Any) -> Any:
        data = {key: str(value) for key, value in fields.items()}
        return self._send(label, f"{self.host_url}/api/{route}", data, data=data)

    def operator(self, label: str, route: str, token: str) -> Any:
        """A back-office route, with the operator's bearer token (an empty answer is fine)."""
        return self._send(label, f"{self.host_url}/api/{route}", {"operator": "…"},
                          empty_ok=True, headers={"Authorization": f"Bearer {token}"})

    def json(self, label: str, route: str, body: Any) -> Any:
        return self._send(label, f"{self.host_url}/api/{route}", body,
                          data=json.dumps(body), headers={"Content-Type": "application/json"})

    def sandbox(self, label: str, path: str, body: Any) -> Any:
        return self._send(label, f"{self.sandbox_url}/sandbox/{path}", body, json=body)


def _expect(condition: Any, what: str, answer: Any) -> None:
    if not condition:
        raise WalkError(f"{what}: {_short(answer, 300)}")


def _menu_products(categories: list[dict[str, Any]]) -> dict[int, dict[str, Any]]:
    """Every product the menu offers, by id (components of multiple products included)."""
    found: dict[int, dict[str, Any]] = {}
    for category in categories:
        for child in category.get("children", []):
            found[child["product_id"]] = child
            for grandchild in child.get("grandchild", []):
                found.setdefault(grandchild["product_id"], grandchild)
    return found


def _poll_until_done(front: FrontEnd, token: str, order_id: int) -> list[str]:
    """Follow the order as the page does until it is "done"; its pick-up codes."""
    answer: Any = None
    for attempt in range(POLL_TRIES):
        answer = front.form("follow the order", "post_pay_result", token=token,
                            order_id=order_id)
        reply = answer.get("data", {})
        if reply.get("state") == "done":
            return [line["pick_code"] for line in reply.get("data", []) if line["pick_code"]]
        _expect(reply.get("state") in ("paid", "pick"), "the order went wrong", answer)
        if attempt + 1 < POLL_TRIES:
            time.sleep(POLL_PAUSE)
    raise WalkError(f"order {order_id} not done after {POLL_TRIES} polls: {_short(answer, 300)}")


def _exchange(front: FrontEnd, token: str, codes: Iterable[str], wanted: int) -> list[str]:
    exchanged: list[str] = []
    refused: list[str] = []
    for code in codes:
        answer = front.form("exchange a coupon", "post_exchange_coupon", token=token, code=code)
        if answer.get("code") == 200:
            exchanged.append(code)
            if len(exchanged) == wanted:
                return exchanged
        else:
            refused.append(code)
    raise WalkError(f"only {len(exchanged)} of {wanted} coupons could be exchanged "
                    f"({len(refused)} refused as used); seed a fresh database for the demo")


def walk(host_url: str | Sequence[str], sandbox_url: str, say: Say | None = None,
         coupon_codes: Iterable[str] = DEMO_COUPONS, login_code: str | None = None,
         operator_token: str | None = None) -> WalkResult:
    """Walk the typical order; raises WalkError at the first answer it cannot go on with.

    Given several host URLs (hosts on one database), the requests alternate between them.

    With `operator_token`, the walk ends with a query of the back office.
    """
    front = FrontEnd(host_url, sandbox_url, say)
    try:
        result = _walk(front, coupon_codes, login_code or f"demo-{uuid.uuid4().hex[:12]}")
        if operator_token:
            front.operator("back office: a query", "tamo_test", operator_token)
        return result
    finally:
        front.close()


def _walk(front: FrontEnd, coupon_codes: Iterable[str], login_code: str) -> WalkResult:
    result = front.result

    answer = front.form("log in", "post_user_login", code=login_code)
    _expect(answer.get("code") == 200, "login refused", answer)
    token = result.token = answer["data"]["token"]
    answer = front.form("check the token", "post_user_token", token=token)
    _expect(answer["data"]["state"] is True, "the new token is not known", answer)

    _exchange(front, token, coupon_codes, wanted=2)
    answer = front.form("my coupons", "post_search_user_coupon", token=token)
    coupons = answer.get("data") or []
    _expect(len(coupons) >= 2, "the exchanged coupons are not listed", answer)

    answer = front.form("city of my position", "post_city_name", lat=USER_LAT, lng=USER_LNG)
    city = result.city = answer["data"]["city"]
    _expect(city, "no city for the position", answer)
    answer = front.form("city list", "post_tamo_getcity")
    groups = answer["data"]["data"] if isinstance(answer.get("data"), dict) else []
    cities = [c for group in groups for c in group["cities"]]
    match = [c for c in cities if c["cityNameZh"] and c["cityNameZh"] in city]
    _expect(match, f"{city} is not in the city list", answer)
    city_entry = match[0]

    answer = front.form("stores by keyword", "post_tamo_store",
                        cityname=city_entry["cityNameZh"], gbcitycode=city_entry["gbCityCode"],
                        keyword=STORE_KEYWORD, user_lat=USER_LAT, user_lng=USER_LNG)
    by_keyword = answer.get("data") or []
    answer = front.form("stores near me", "post_tamo_store_lbs", user_lat=USER_LAT,
                        user_lng=USER_LNG)
    nearby = answer.get("data") or []
    stores = by_keyword or nearby
    _expect(stores, "no store found", answer)
    store = stores[0]
    result.store_code = store["storecode"]

    today = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 8 * 3600))
    answer = front.form("menu of the store", "post_menu_list", date=today,
                        storecode=store["storecode"])
    offered = _menu_products(answer.get("data") or [])
    _expect(offered, "the menu is empty", answer)
    usable = [c for c in coupons if c["product_id"] in offered]
    _expect(len(usable) >= 2, "no coupon for a product on the menu", coupons)
    first, second = usable[0], usable[1]
    product = offered[first["product_id"]]

    order_fields = {
        "token": token, "phone": PHONE, "type": "1",
        "store_name": store["storename"], "store_code": store["storecode"],
        "store_address": store["address"], "store_phone": store["phone"],
        "city_name": city_entry["cityNameZh"], "city_code": city_entry["gbCityCode"],
        "remark": "少冰",
    }
    answer = front.json("order: coupon + paid", "create_sale_order", {
        **order_fields,
        "data": [{"product_id": product["product_id"], "coupon_id": [first["coupon_id"]],
                  "num": 2, "unit_price": product["unit_price"]}],
    })
    _expect(answer.get("code") == 200, "the order was refused", answer)
    order_id = result.paid_order_id = answer["order_id"]
    result.paid_order_name = answer["order_name"]

    answer = front.json("start WeChat Pay", "wechat_jsapi_payment",
                        {"token": token, "order_id": order_id, "description": product["name"]})
    _expect(answer.get("code") == 200, "the payment could not start", answer)
    prepay_id = answer["data"]["prepay_id"]
    answer = front.sandbox("pay (user confirms)", "pay", {"prepay_id": prepay_id})
    _expect(answer.get("delivered") and answer.get("status") == 200,
            "the payment notice did not reach the host", answer)
    answer = front.form("report the payment", "post_change_sale_order_state", order_id=order_id)
    # The notification recorded the payment; the report places the order ({} when a
    # poll or reconciliation has placed it already).
    _expect(answer == {} or answer.get("code") == 200, "the payment report was refused", answer)
    result.pick_codes = _poll_until_done(front, token, order_id)
    _expect(len(result.pick_codes) == 2, "the order lacks pick-up codes", result.pick_codes)

    answer = front.json("order: coupon only", "post_coupon_sale_order", {
        **order_fields,
        "data": [{"product_id": second["product_id"], "coupon_id": [second["coupon_id"]],
                  "num": 1}],
    })
    _expect(answer.get("code") == 200, "the coupon order was refused", answer)
    result.coupon_order_id = answer["order_id"]
    codes = _poll_until_done(front, token, result.coupon_order_id)
    _expect(len(codes) == 1, "the coupon order lacks its pick-up code", codes)
    result.pick_codes += codes

    answer = front.form("my orders", "post_sale_order_list", token=token)
    listed = {entry["order_id"]: entry["state"] for entry in answer.get("data") or []}
    _expect(listed.get(order_id) == "done" and listed.get(result.coupon_order_id) == "done",
            "the order list does not show both orders done", answer)
    answer = front.form("order details", "post_sale_order_list_line", token=token,
                        order_id=order_id)
    _expect(answer.get("code") == 200, "the details do not say paid", answer)
    answer = front.form("is it paid?", "post_order_is_paid", token=token, order_id=order_id)
    _expect(answer.get("code") == 200, "the order does not read as paid", answer)
    return result


# --- the command --------------------------------------------------------------------


def _narrate(result: WalkResult, say: Say) -> None:
    say("")
    say(f"paid order {result.paid_order_name} (id {result.paid_order_id}) and coupon order "
        f"id {result.coupon_order_id} are done, store {result.store_code} in {result.city}")
    say("pick-up codes: " + ", ".join(result.pick_codes))


def _run_operator_token() -> str | None:
    """The operator token of a running `run`: the settings', or the one it keeps in the data
    directory."""
    if settings.current.operator_tokens:
        return settings.current.operator_tokens[0]
    try:
        with open(settings.current.operator_token_path, encoding="utf-8") as handle:
            return handle.read().strip() or None
    except OSError:
        return None


def run(host_url: str | None = None, sandbox_url: str | None = None, say: Say = print) -> int:
    """The `demo` command: walk against running servers, or start a pair for the walk."""
    host_url = host_url or f"http://{settings.current.host}:{settings.current.port}"
    sandbox_url = sandbox_url or settings.current.sandbox_url
    try:
        if answers(host_url + "/api/post_user_token") and answers(sandbox_url + "/sandbox"):
            say(f"walking a typical order against {host_url} (sandbox {sandbox_url})")
            result = walk(host_url, sandbox_url, say, operator_token=_run_operator_token())
        else:
            say(f"nothing answers on {host_url}: starting a sandbox and a host for the walk")
            folder = tempfile.mkdtemp(prefix="sorvane-demo-")
            with local_servers(f"sqlite:///{folder}/demo.db", log_dir=folder) as servers:
                say(f"host {servers.host_url}, sandbox {servers.sandbox_url}, "
                    f"records in {folder}/demo.db")
                result = walk(servers.host_url, servers.sandbox_url, say,
                              operator_token=servers.operator_token)
            shutil.rmtree(folder, ignore_errors=True)
    except (WalkError, RuntimeError) as exc:
        say(f"the walk stopped: {exc}")
        return 1
    _narrate(result, say)
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="sorvane demo",
        description="Walk one typical order over HTTP as the front end does, step by step: "
                    "against the running host and sandbox, or against a pair started for it.")
    parser.add_argument("--host-url", help="the host to walk against (default: this machine's)")
    parser.add_argument("--sandbox-url", help="its sandbox (default: SORVANE_SANDBOX_URL)")
    args = parser.parse_args(argv)
    return run(args.host_url, args.sandbox_url, lambda text: print(text, flush=True))
