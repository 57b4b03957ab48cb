"""Races on PostgreSQL behind gunicorn with several worker processes.

Requests are released together from threads (a barrier), so that they meet in
different workers at the same moment; each race runs a few rounds.
"""

from __future__ import annotations

import json
import threading
import time
import uuid
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from functools import partial
from typing import Any

import pytest
import requests

import host.addon.models  # noqa: F401 - the record layer must know the addon's models
from host.framework.db import open_database
from host.framework.environment import Environment
from host.processes import Servers, local_servers

WORKERS = 3
ROUNDS = 4
TIMEOUT = 30
READ_TIMEOUT = 1.0
SERVICE_LATE_BY = 20 * READ_TIMEOUT


@pytest.fixture(scope="module")
def pg_host(pg_databases: Any, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Servers]:
    name = f"sorvane_race_{uuid.uuid4().hex[:12]}"
    pg_databases._admin(f'CREATE DATABASE "{name}"')
    try:
        with local_servers(pg_databases.url(name), workers=WORKERS,
                           log_dir=str(tmp_path_factory.mktemp("race-servers")),
                           extra_env={"SORVANE_READ_TIMEOUT": str(READ_TIMEOUT)}) as running:
            yield running
    finally:
        pg_databases._admin(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture
def records(pg_host: Servers) -> Iterator[Environment]:
    """An environment on the served database; every statement commits at once."""
    database = open_database(pg_host.db_url)
    cr = database.cursor(autocommit=True)
    try:
        yield Environment(cr)
    finally:
        cr.close()
        database.close()


def post(running: Servers, route: str, form: dict[str, Any] | None = None,
         body: Any = None) -> requests.Response:
    url = f"{running.host_url}/api/{route}"
    if body is not None:
        return requests.post(url, data=json.dumps(body), timeout=TIMEOUT,
                             headers={"Content-Type": "application/json"})
    return requests.post(url, data=form or {}, timeout=TIMEOUT)


def journal(running: Servers, path: str) -> list[dict[str, Any]]:
    return requests.get(f"{running.sandbox_url}/sandbox/journal", params={"path": path},
                        timeout=TIMEOUT).json()


def together(*calls: Callable[[], Any]) -> list[Any]:
    """Run the calls at the same moment, each on its own thread; their results in order."""
    barrier = threading.Barrier(len(calls))

    def run(call: Callable[[], Any]) -> Any:
        barrier.wait(timeout=TIMEOUT)
        return call()

    with ThreadPoolExecutor(len(calls)) as pool:
        return list(pool.map(run, calls))


def make_user(env: Environment) -> Any:
    tag = uuid.uuid4().hex[:10]
    return env["tamo.user"].sudo().create({"token": f"tok-{tag}", "openid": f"oid-{tag}",
                                           "unionid": f"uid-{tag}", "name": "并发", "phone": ""})


def make_coupon(env: Environment, user: Any, product: Any) -> Any:
    return env["tamo.coupon"].sudo().create({
        "code": f"RACE-{uuid.uuid4().hex[:10]}", "name": "并发券", "state": "exchange",
        "product_id": product.id, "tamo_user_id": user.id})


def demo_product(env: Environment, link_id: str = "M104") -> Any:
    return env["tamo.product"].sudo().search([("link_id", "=", link_id)], limit=1)


def order_body(user: Any, product: Any, coupon_ids: list[int], num: int) -> dict[str, Any]:
    return {"token": user.token, "phone": "13800001234", "type": "1",
            "store_name": "沙盒测试门店", "store_code": "QG1298", "store_address": "沙盒路1号",
            "store_phone": "021-1234", "city_name": "上海", "city_code": "310100", "remark": "",
            "data": [{"product_id": product.id, "coupon_id": coupon_ids, "num": num,
                      "unit_price": product.unit_price}]}


@pytest.mark.parametrize("routes", [
    ("create_sale_order", "create_sale_order"),
    ("post_coupon_sale_order", "post_coupon_sale_order"),
    ("create_sale_order", "post_coupon_sale_order"),
])
def test_one_coupon_spent_by_two_orders_at_once(pg_host: Servers, records: Environment,
                                                routes: tuple[str, str]) -> None:
    env = records
    product = demo_product(env)
    for _ in range(ROUNDS):
        user = make_user(env)
        coupon = make_coupon(env, user, product)
        body = order_body(user, product, [coupon.id], 1)
        answers = together(*(partial(post, pg_host, route, body=body) for route in routes))

        assert [a.status_code for a in answers] == [200, 200], [a.text for a in answers]
        codes = sorted(a.json()["code"] for a in answers)
        assert codes == [200, 400], [a.text for a in answers]
        env.invalidate_all()
        assert coupon.state == "done"
        lines = env["sale.order.line"].sudo().search([("coupon_ids", "in", [coupon.id])])
        assert len(lines) == 1
        orders = env["sale.order"].sudo().search([("tamo_user_id", "=", user.id)])
        assert sorted(orders.mapped("state")) in (["cancel", "draft"], ["cancel", "paid"])


def test_twenty_polls_of_one_order_ask_and_announce_once(pg_host: Servers,
                                                        records: Environment) -> None:
    env = records
    user = make_user(env)
    products = [demo_product(env, "M104"), demo_product(env, "M105")]
    coupons = [make_coupon(env, user, product) for product in products]
    body = order_body(user, products[0], [coupons[0].id], 1)
    body["data"].append({"product_id": products[1].id, "coupon_id": [coupons[1].id], "num": 1})
    placed = post(pg_host, "post_coupon_sale_order", body=body).json()
    assert placed["code"] == 200
    order_id = placed["order_id"]
    order = env["sale.order"].sudo().browse(order_id)
    uuids = order.line_ids.mapped("uuid")
    asked_before = len(journal(pg_host, "TAMO_Auto_GetDoneOrder"))
    notices_before = len(journal(pg_host, "/cgi-bin/message/template/send"))

    poll = partial(post, pg_host, "post_pay_result", {"token": user.token, "order_id": order_id})
    answers = together(*[poll] * 20)

    assert {a.status_code for a in answers} == {200}
    # A poll that came while another one asked answers what was known then.
    states = {a.json()["data"]["state"] for a in answers}
    assert "done" in states and states <= {"paid", "pick", "done"}
    assert poll().json()["data"]["state"] == "done"
    env.invalidate_all()
    assert order.state == "done"
    codes = order.line_ids.mapped("pick_code")
    assert len(codes) == 2 and all(codes)
    asked = journal(pg_host, "TAMO_Auto_GetDoneOrder")[asked_before:]
    assert sorted(entry["json"]["uuid"] for entry in asked) == sorted(uuids)
    notices = journal(pg_host, "/cgi-bin/message/template/send")[notices_before:]
    assert len(notices) == len(uuids)  # one notice per placed line, however many polls


def test_duplicate_payment_notices_racing_the_report_place_once(pg_host: Servers,
                                                                records: Environment) -> None:
    env = records
    product = demo_product(env)
    for _ in range(ROUNDS):
        user = make_user(env)
        created = post(pg_host, "create_sale_order",
                       body=order_body(user, product, [], 2)).json()
        order_id = created["order_id"]
        started = post(pg_host, "wechat_jsapi_payment",
                       body={"token": user.token, "order_id": order_id}).json()
        prepay_id = started["data"]["prepay_id"]
        placed_before = len(journal(pg_host, "/tamoautoorder.aspx"))

        notice = partial(requests.post, f"{pg_host.sandbox_url}/sandbox/pay",
                         json={"prepay_id": prepay_id}, timeout=TIMEOUT)
        report = partial(post, pg_host, "post_change_sale_order_state", {"order_id": order_id})
        answers = together(notice, notice, notice, report, report, report)

        assert {a.status_code for a in answers} == {200}, [a.text for a in answers]
        assert all(a.json()["status"] == 200 for a in answers[:3])
        # Reports that came before the payment was recorded placed nothing: the next does.
        report()
        env.invalidate_all()
        order = env["sale.order"].sudo().browse(order_id)
        assert order.is_paid and order.state == "paid" and order.transaction_id
        assert all(order.line_ids.mapped("uuid"))
        placed = journal(pg_host, "/tamoautoorder.aspx")[placed_before:]
        assert len(placed) == 2  # one entry call per line, whoever placed the order


def test_two_first_logins_of_one_user_make_one_record(pg_host: Servers,
                                                      records: Environment) -> None:
    env = records
    for _ in range(ROUNDS):
        code = f"race-{uuid.uuid4().hex[:10]}"
        # Two visits of one user at once, each with its own single-use code.
        answers = together(*(partial(post, pg_host, "post_user_login", {"code": f"{code}.{n}"})
                             for n in range(2)))

        assert [a.status_code for a in answers] == [200, 200], [a.text for a in answers]
        tokens = {a.json()["data"]["token"] for a in answers}
        assert len(tokens) == 1
        assert env["tamo.user"].sudo().search_count([("token", "in", list(tokens))]) == 1


def test_a_late_service_holds_no_worker_past_the_time_out(pg_host: Servers) -> None:
    # More slow requests than the workers have threads, all at once.
    switch = f"{pg_host.sandbox_url}/sandbox/switch"
    # The service answers far later than any bound below: a request or a worker that waited
    # for it would show, however loaded the machine.
    requests.post(switch, json={"map_delay": SERVICE_LATE_BY}, timeout=TIMEOUT)
    try:
        def slow() -> tuple[int, float]:
            started = time.monotonic()
            answer = post(pg_host, "post_city_name", {"lat": "31.2", "lng": "121.4"})
            return answer.status_code, time.monotonic() - started

        answers = together(*[slow] * (WORKERS * 4 + 2))
        started = time.monotonic()
        quick = post(pg_host, "post_user_token", {"token": "nobody"})
        quick_seconds = time.monotonic() - started
    finally:
        requests.post(switch, json={"map_delay": 0}, timeout=TIMEOUT)

    # The host's error answer, once the read time-out has passed; no request queued behind
    # them waits for the slow service.
    assert {status for status, _ in answers} == {500}
    assert max(seconds for _, seconds in answers) < SERVICE_LATE_BY / 2
    assert quick.status_code == 200 and quick_seconds < SERVICE_LATE_BY / 4


def test_one_code_exchanged_by_two_users_at_once_goes_to_one(pg_host: Servers,
                                                             records: Environment) -> None:
    env = records
    product = demo_product(env)
    for _ in range(ROUNDS):
        users = [make_user(env), make_user(env)]
        coupon = env["tamo.coupon"].sudo().create({
            "code": f"RACE-{uuid.uuid4().hex[:10]}", "name": "并发券", "state": "draft",
            "product_id": product.id})
        answers = together(*(partial(post, pg_host, "post_exchange_coupon",
                                     {"token": user.token, "code": coupon.code})
                             for user in users))

        assert sorted(a.json()["code"] for a in answers) == [200, 400]
        winner = users[[a.json()["code"] for a in answers].index(200)]
        env.invalidate_all()
        assert coupon.state == "exchange" and coupon.tamo_user_id.id == winner.id


def test_guesses_at_once_are_counted_in_every_worker(pg_host: Servers,
                                                    records: Environment) -> None:
    env = records
    user = make_user(env)
    guesses = [partial(post, pg_host, "post_exchange_coupon",
                       {"token": user.token, "code": f"GUESS-{n:03d}"}) for n in range(16)]
    answers = together(*guesses)

    assert {a.status_code for a in answers} == {200}
    messages = [a.json()["message"] for a in answers]
    # However the guesses meet in the workers, ten are looked at and the rest wait.
    assert messages.count("兑换券不存在或已兑换") == 10
    assert messages.count("兑换失败次数过多，请10分钟后再试") == 6
    env.invalidate_all()
    assert env["tamo.coupon.failure"].sudo().search_count([("tamo_user_id", "=", user.id)]) == 10
def switches(running: Servers, **values: Any) -> None:
    requests.post(f"{running.sandbox_url}/sandbox/switch", json=values,
                  timeout=TIMEOUT).raise_for_status()


def paid_order(running: Servers, env: Environment, units: int) -> Any:
    """An order of `units` paid units, paid through the sandbox and placed."""
    user = make_user(env)
    created = post(running, "create_sale_order",
                   body=order_body(user, demo_product(env), [], units)).json()
    started = post(running, "wechat_jsapi_payment",
                   body={"token": user.token, "order_id": created["order_id"]}).json()
    paid = requests.post(f"{running.sandbox_url}/sandbox/pay",
                         json={"prepay_id": started["data"]["prepay_id"]}, timeout=TIMEOUT)
    assert paid.status_code == 200, paid.text
    # The notification records the payment; the page's report places the order.
    post(running, "post_change_sale_order_state", {"order_id": created["order_id"]})
    env.invalidate_all()
    return env["sale.order"].sudo().browse(created["order_id"])


def test_ten_polls_of_a_failed_and_a_waiting_line(pg_host: Servers,
                                                  records: Environment) -> None:
    env = records
    order = paid_order(pg_host, env, 2)
    failed, waiting = order.line_ids.mapped("uuid")
    asked_before = len(journal(pg_host, "TAMO_Auto_GetDoneOrder"))
    refunds_before = len(journal(pg_host, "/v3/refund/domestic/refunds"))
    switches(pg_host, autoorder_result={failed: "fail", waiting: "wait"})
    try:
        poll = partial(post, pg_host, "post_pay_result",
                       {"token": order.tamo_user_id.token, "order_id": order.id})
        answers = together(*[poll] * 10)
    finally:
        switches(pg_host, autoorder_result="success")

    # Every poll answers; none meets a unique key of a refund made twice.
    assert {a.status_code for a in answers} == {200}, [a.text[:200] for a in answers]
    asked = [e["json"]["uuid"] for e in journal(pg_host, "TAMO_Auto_GetDoneOrder")[asked_before:]]
    assert asked.count(failed) == 1
    refunds = [e for e in journal(pg_host, "/v3/refund/domestic/refunds")[refunds_before:]
               if e["method"] == "POST"]
    assert len(refunds) == 1
    env.invalidate_all()
    assert order.line_ids.mapped("detail_state") == ["fail", "wait"]
    refund = env["sale.refund.order"].sudo().search([("sale_order_id", "=", order.id)])
    assert (refund.state, refund.refund_fen) == ("processing", round(order.amount * 50))


def test_the_notification_is_answered_before_a_slow_auto_order_service(
    pg_host: Servers, records: Environment
) -> None:
    env = records
    user = make_user(env)
    created = post(pg_host, "create_sale_order",
                   body=order_body(user, demo_product(env), [], 1)).json()
    order_id = created["order_id"]
    started = post(pg_host, "wechat_jsapi_payment",
                   body={"token": user.token, "order_id": order_id}).json()
    placed_before = len(journal(pg_host, "/tamoautoorder.aspx"))
    # The ordering services are slow: the notification does not wait for them.
    switches(pg_host, middleware_delay=2 * READ_TIMEOUT)
    try:
        paid = requests.post(f"{pg_host.sandbox_url}/sandbox/pay",
                             json={"prepay_id": started["data"]["prepay_id"]}, timeout=TIMEOUT)
        assert paid.status_code == 200 and paid.json()["delivered"], paid.text
        assert len(journal(pg_host, "/tamoautoorder.aspx")) == placed_before
    finally:
        switches(pg_host, middleware_delay=0)
    report = post(pg_host, "post_change_sale_order_state", {"order_id": order_id})

    assert report.status_code == 200 and report.json()["state"] == "paid"
    env.invalidate_all()
    order = env["sale.order"].sudo().browse(order_id)
    assert (order.is_paid, order.state) == (True, "paid") and order.line_ids.uuid


def test_first_requests_on_a_fresh_database_renew_the_token_once(servers: Any) -> None:
    running = servers("postgresql", workers=WORKERS)
    city = partial(post, running, "post_tamo_getcity")
    answers = together(*[city] * 8)

    assert {a.status_code for a in answers} == {200}, [a.text[:200] for a in answers]
    assert {a.json()["code"] for a in answers} == {200}
    # One login to the middleware, whichever worker got there first.
    assert len(journal(running, "TAMO_Login")) == 1


def test_polls_of_a_large_order_against_a_slow_service_free_their_workers(
    pg_host: Servers, records: Environment
) -> None:
    env = records
    order = paid_order(pg_host, env, 10)
    asked_before = len(journal(pg_host, "TAMO_Auto_GetDoneOrder"))
    switches(pg_host, autoorder_delay=3 * READ_TIMEOUT)
    try:
        def timed_poll() -> tuple[requests.Response, float]:
            started = time.monotonic()
            answer = post(pg_host, "post_pay_result",
                          {"token": order.tamo_user_id.token, "order_id": order.id})
            return answer, time.monotonic() - started

        answers = together(*[timed_poll] * 9)
    finally:
        switches(pg_host, autoorder_delay=0)

    assert {a.status_code for a, _ in answers} == {200}
    # One poll asks, gives up at the first time-out; the others do not wait on the service.
    assert len(journal(pg_host, "TAMO_Auto_GetDoneOrder")) - asked_before == 1
    assert max(seconds for _, seconds in answers) < 2 * READ_TIMEOUT + 3.0
    env.invalidate_all()
    assert set(order.line_ids.mapped("detail_state")) == {"wait"}
