"""Following paid orders up at the auto-order service through `post_pay_result`.

Orders are placed with the real `create_tamo_order` against the sandbox; the
sandbox's `autoorder_result` switch decides each ticket's answer.
"""

from __future__ import annotations

import json
import threading
from typing import Any

import pytest

from host.addon.helpers import create_tamo_order, fulfilment
from host.framework import http

QUERY_PATH = "/autoorder/Core.asmx/TAMO_Auto_GetDoneOrder"
NOTICE_PATH = "/cgi-bin/message/template/send"
REFUND_PATH = "/wechatpay/v3/refund/domestic/refunds"
DETAIL_RETURNED = "返回订单详情成功"


def _reread(record: Any) -> Any:
    record.env.invalidate_all()
    return record.browse(record.id)


def _reply(lines: list, state: Any) -> str:
    return json.dumps({"data": {"code": 200, "data": lines, "state": state,
                                "message": DETAIL_RETURNED}})


def _entry(line: Any, **values: Any) -> dict:
    """The reply entry of a line as it stands in the records, with `values` changed."""
    product = line.product_id
    entry = {
        "product_name": product.name, "image": product.image, "pick_code": line.pick_code,
        "phone": (line.phone or "")[-4:], "quantity": line.quantity,
        "unit_price": line.unit_price, "total_price": line.total_price,
        "product_id": product.id, "link_id": product.link_id, "coupon_id": line.coupon_ids.ids,
        "detail_state": line.detail_state, "show_remark": "",
    }
    entry.update(values)
    return entry


class Shop:
    """Orders for one user, paid through the sandbox and placed with the auto-order service."""

    def __init__(self, host: Any, in_request: Any, sandbox: Any) -> None:
        self.host, self.in_request, self.sandbox = host, in_request, sandbox
        self.env = host.env
        host.env["api.config"].create({"name": "wxapi", "app_id": "wx-app-1",
                                       "secret": "wx-secret-1"})
        self.user = host.make_user(token="tok-1", openid="openid-1")
        self.product = host.make_product(name="经典牛肉堡", link_id="M104", unit_price=12.5)

    def order(self, lines: int = 1, state: str = "paid", place: bool = True,
              **values: Any) -> Any:
        order = self.host.make_order(
            self.user, lines=[{"product_id": self.product.id, "unit_price": 12.5}] * lines,
            **values)
        if state != "draft":
            transaction_id = self.sandbox.add_payment(order.name, 1250 * lines, "openid-1")
            order.write({"is_paid": True, "transaction_id": transaction_id})
        if place:
            run = self.in_request(lambda: create_tamo_order(
                sale_order_id=http.request.env["sale.order"].sudo().browse(order.id)))
            assert run.status == 200
        order.state = state
        return _reread(order)

    def answers(self, order: Any, *modes: str) -> None:
        """Answer the order's tickets, line by line, with these sandbox modes."""
        self.sandbox.switch(autoorder_result=dict(zip(order.line_ids.mapped("uuid"), modes,
                                                      strict=True)))

    def poll(self, order_id: Any) -> Any:
        return self.host.post_form("/api/post_pay_result", token="tok-1",
                                   order_id=str(order_id))

    def queries(self) -> list:
        return [call["json"]["uuid"] for call in self.sandbox.calls(QUERY_PATH)]


@pytest.fixture
def shop(client: Any, in_request: Any, sandbox: Any, clock: Any) -> Shop:
    return Shop(client, in_request, sandbox)


@pytest.fixture
def notices(monkeypatch: pytest.MonkeyPatch) -> list[dict]:
    """Pick-up notices as the route hands them over (they still go to the sandbox)."""
    sent: list[dict] = []
    real = fulfilment.post_pick_message

    def spy(**kwargs: Any) -> Any:
        sent.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(fulfilment, "post_pick_message", spy)
    return sent


def _notice(order: Any, pick_code: str, phone: str) -> dict:
    return {"openid": "openid-1", "store_name": "沙盒一店", "out_trade_no": order.name,
            "pick_code": pick_code, "pick_type": "外带", "create_date": "2026-03-02 12:00:00",
            "phone": phone}


# -- orders that are not followed up ---------------------------------------------------------
def test_poll_of_no_order(shop: Shop) -> None:
    assert shop.poll(999999).text == _reply([], False)
    assert shop.queries() == []


@pytest.mark.parametrize(
    ("state", "lines", "after"),
    [
        ("draft", 2, "draft"),
        ("cancel", 1, "cancel"),
        # Refused at its first item: nothing was ever placed for it.
        ("cancel", 0, "fail"),
        ("paid", 0, "fail"),
    ],
)
def test_orders_that_are_not_followed_up(shop: Shop, state: str, lines: int, after: str) -> None:
    order = shop.order(lines, state=state, place=False)
    reply = shop.poll(order.id)
    assert reply.text == _reply([_entry(line) for line in order.line_ids], after)
    assert set(_reread(order).line_ids.mapped("detail_state")) <= {"wait"}
    assert shop.queries() == []


def test_line_without_ticket_fails_without_a_query(shop: Shop) -> None:
    order = shop.order(1, place=False)
    reply = shop.poll(order.id)
    (line,) = _reread(order).line_ids
    assert reply.text == _reply([_entry(line, show_remark="下单失败，已申请退款")], "fail")
    assert line.detail_state == "fail"
    assert shop.queries() == []
    assert len(shop.sandbox.calls(REFUND_PATH)) == 1


# -- one line, one answer --------------------------------------------------------------------
@pytest.mark.parametrize(
    ("mode", "detail_state", "order_state"),
    [
        ("success", "success", "done"),
        ("empty", "wait", "paid"),
        ("error", "fail", "fail"),
        ("fail", "fail", "fail"),
    ],
)
def test_answer_of_one_line(shop: Shop, notices: list, mode: str, detail_state: str,
                            order_state: str) -> None:
    order = shop.order(1)
    shop.answers(order, mode)
    reply = shop.poll(order.id)

    order = _reread(order)
    (line,) = order.line_ids
    remark = "下单失败，已申请退款" if detail_state == "fail" else ""
    assert reply.text == _reply([_entry(line, show_remark=remark)], order_state)
    assert (line.detail_state, order.state) == (detail_state, order_state)
    assert shop.queries() == [line.uuid]
    assert len(shop.sandbox.calls(REFUND_PATH)) == (1 if detail_state == "fail" else 0)
    if mode == "success":
        assert line.pick_code.startswith("A") and len(line.phone) == 11
        assert notices == [_notice(order, f"['{line.pick_code}']", line.phone[-4:])]
    else:
        assert notices == []
    if mode == "error":
        assert json.loads(line.result) == {"d": {"code": 1, "data": "查询失败"}}
    if mode == "fail":
        assert json.loads(line.result) == [
            {"code": 1, "result": json.dumps({"message": "出餐失败"}, ensure_ascii=False)}]


@pytest.mark.parametrize(
    "answer",
    [
        {"json": {"d": {"code": 0, "data": "[]"}}},
        # An empty text counts as an empty list.
        {"json": {"d": {"code": 0, "data": ""}}},
    ],
)
def test_empty_answer_keeps_the_line_waiting_for_the_next_poll(
    shop: Shop, notices: list, answer: dict
) -> None:
    order = shop.order(1)
    shop.sandbox.switch(replies={QUERY_PATH: {**answer, "times": 1}})
    first = shop.poll(order.id)
    (line,) = _reread(order).line_ids
    assert first.text == _reply([_entry(line)], "paid")
    assert line.detail_state == "wait" and notices == []

    second = shop.poll(order.id)
    (line,) = _reread(order).line_ids
    assert second.json["data"]["state"] == "done"
    assert shop.queries() == [line.uuid, line.uuid]
    assert len(notices) == 1


def test_two_successful_items_on_one_line(shop: Shop, notices: list) -> None:
    order = shop.order(1)
    shop.answers(order, "double")
    shop.poll(order.id)
    (line,) = _reread(order).line_ids
    # The line keeps the second item's code and phone; one notice lists both codes in order.
    assert line.pick_code.startswith("B") and line.phone.startswith("139")
    first_code = "A" + line.pick_code[1:]
    assert notices == [_notice(order, f"['{first_code}', '{line.pick_code}']", line.phone[-4:])]
    assert shop.queries() == [line.uuid]


# -- several lines -------------------------------------------------------------------------
def test_three_waiting_lines(shop: Shop, notices: list) -> None:
    order = shop.order(3)
    reply = shop.poll(order.id)
    order = _reread(order)
    assert reply.text == _reply([_entry(line) for line in order.line_ids], "done")
    assert shop.queries() == order.line_ids.mapped("uuid")
    assert [n["pick_code"] for n in notices] == [f"['{c}']" for c in
                                                 order.line_ids.mapped("pick_code")]
    assert set(order.line_ids.mapped("detail_state")) == {"success"}

    # A settled order is not asked for again.
    again = shop.poll(order.id)
    assert again.text == reply.text
    assert len(shop.queries()) == 3 and len(notices) == 3


@pytest.mark.parametrize(
    ("modes", "states", "order_state"),
    [
        (("success", "fail"), ["success", "fail"], "done"),
        (("success", "wait"), ["success", "wait"], "pick"),
        (("fail", "error"), ["fail", "fail"], "fail"),
        (("wait", "wait"), ["wait", "wait"], "paid"),
    ],
)
def test_settling_mixed_lines(shop: Shop, modes: tuple, states: list, order_state: str) -> None:
    order = shop.order(2)
    shop.answers(order, *modes)
    reply = shop.poll(order.id)
    order = _reread(order)
    assert order.line_ids.mapped("detail_state") == states
    assert (reply.json["data"]["state"], order.state) == (order_state, order_state)


# -- a service that does not answer --------------------------------------------------------
@pytest.mark.parametrize("outage", ["timeout", "refused", "not_json", "no_envelope", "http500"])
def test_unanswered_query_leaves_the_line_waiting(
    shop: Shop, notices: list, outage: str
) -> None:
    from host.addon import settings

    order = shop.order(2)
    if outage == "timeout":
        settings.configure(read_timeout=0.2)
        shop.sandbox.switch(autoorder_delay=0.6)
    elif outage == "refused":
        settings.configure(auto_order_url=shop.sandbox.unused_url())
    else:
        shop.sandbox.switch(autoorder_fault=outage)

    reply = shop.poll(order.id)

    order = _reread(order)
    assert reply.status == 200
    assert reply.text == _reply([_entry(line) for line in order.line_ids], "paid")
    assert order.line_ids.mapped("detail_state") == ["wait", "wait"]
    assert notices == [] and shop.sandbox.calls(REFUND_PATH) == []
    # A service that does not answer at all is not asked for the next line in the same poll.
    asked = 1 if outage in ("timeout", "refused") else 2
    assert len(shop.host.logs(title="查询卡券后台下单结果")) == asked


def test_unreadable_answer_for_one_line_keeps_the_others(shop: Shop, notices: list) -> None:
    order = shop.order(2)
    shop.sandbox.switch(autoorder_fault="no_envelope", autoorder_fault_times=1)
    reply = shop.poll(order.id)
    order = _reread(order)
    assert order.line_ids.mapped("detail_state") == ["wait", "success"]
    assert (reply.json["data"]["state"], order.state) == ("pick", "pick")
    assert len(notices) == 1

    shop.poll(order.id)
    assert _reread(order).state == "done"
    assert len(shop.queries()) == 3 and len(notices) == 2


# -- simultaneous polls ----------------------------------------------------------------------
@pytest.fixture
def live_shop(live_host: Any, in_request: Any, sandbox: Any, clock: Any) -> Shop:
    return Shop(live_host, in_request, sandbox)


def test_simultaneous_polls_follow_each_line_up_once(live_shop: Shop) -> None:
    shop = live_shop
    order = shop.order(3)
    shop.answers(order, "success", "fail", "success")
    start = threading.Barrier(10)
    replies: list = []

    def poll() -> None:
        start.wait()
        replies.append(shop.poll(order.id))

    threads = [threading.Thread(target=poll) for _ in range(10)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)

    assert [r.status for r in replies] == [200] * 10
    # Polls that came while another asked answer what is known so far.
    assert {r.json["data"]["state"] for r in replies} <= {"paid", "pick", "done"}
    assert shop.poll(order.id).json["data"]["state"] == "done"
    assert sorted(shop.queries()) == sorted(order.line_ids.mapped("uuid"))
    assert len(shop.sandbox.calls(NOTICE_PATH)) == 2
    assert len(shop.sandbox.calls(REFUND_PATH)) == 1
    order = _reread(order)
    assert order.line_ids.mapped("detail_state") == ["success", "fail", "success"]



# -- answers that cannot be used, or say two things ----------------------------------------
def _items(*items: dict) -> dict:
    return {"json": {"d": {"code": 0, "data": json.dumps(items)}}}


def _dish(code: str = "A2001", phone: str = "13800002001") -> dict:
    return {"code": 0, "result": json.dumps({"orderNumber": code, "phone": phone})}


FAILED_DISH = {"code": 1, "result": json.dumps({"message": "出餐失败"}, ensure_ascii=False)}


@pytest.mark.parametrize(
    "answer",
    [
        {"json": {"d": {"code": 0, "data": "not json"}}},
        {"json": {"d": {"code": 0, "data": json.dumps({"code": 0})}}},
        _items({"code": 0}),
        _items({"result": json.dumps({"orderNumber": "A1", "phone": "1"})}),
        _items({"code": 0, "result": json.dumps({"orderNumber": "A1"})}),
        _items({"code": 0, "result": json.dumps({"phone": "13800002001"})}),
        _items({"code": 0, "result": "not json"}),
        _items(_dish(), "not an item"),
        _items({"code": "1", "result": ""}),
        {"json": {"d": {"code": "1", "data": "[]"}}},
    ],
    ids=["data-not-json", "data-an-object", "no-result", "no-code", "no-phone",
         "no-order-number", "result-not-json", "item-not-an-object", "item-code-text",
         "envelope-code-text"],
)
def test_unusable_answer_leaves_its_line_waiting_and_repeats_nothing(
    shop: Shop, notices: list, answer: dict
) -> None:
    order = shop.order(2)
    for _ in range(3):
        # The first line's ticket answers with this; the second line's normally.
        shop.sandbox.switch(replies={QUERY_PATH: {**answer, "times": 1}})
        reply = shop.poll(order.id)
        assert reply.status == 200
        assert reply.json["data"]["state"] == "pick"
    order = _reread(order)
    assert order.line_ids.mapped("detail_state") == ["wait", "success"]
    assert len(notices) == 1 and shop.sandbox.calls(REFUND_PATH) == []
    assert len(shop.queries()) == 4  # the settled line is not asked again
    # Once the service answers properly, the line is settled like any other.
    shop.poll(order.id)
    assert _reread(order).state == "done" and len(notices) == 2


@pytest.mark.parametrize(
    "items",
    [(FAILED_DISH, _dish()), (_dish(), FAILED_DISH)],
    ids=["fail-then-success", "success-then-fail"],
)
def test_a_placed_dish_wins_over_a_failed_one(shop: Shop, notices: list, items: tuple) -> None:
    order = shop.order(1)
    shop.sandbox.switch(replies={QUERY_PATH: {**_items(*items), "times": 1}})
    reply = shop.poll(order.id)
    (line,) = _reread(order).line_ids
    assert (line.detail_state, line.pick_code, line.phone) == ("success", "A2001", "13800002001")
    assert reply.json["data"]["state"] == "done"
    assert [n["pick_code"] for n in notices] == ["['A2001']"]
    # The meal exists: no refund asked, none recorded.
    assert shop.sandbox.calls(REFUND_PATH) == []
    assert not shop.env["sale.refund.order"].search([])


# -- a slow service ------------------------------------------------------------------------
@pytest.mark.parametrize("db", ["sqlite"], indirect=True)
def test_a_poll_stops_at_the_first_time_out(shop: Shop) -> None:
    from host.addon import settings

    order = shop.order(10)
    settings.configure(read_timeout=0.2)
    shop.sandbox.switch(autoorder_delay=0.5)
    reply = shop.poll(order.id)
    assert reply.json["data"]["state"] == "paid"
    # One line asked: the nine others are not each waited for in turn.
    assert len(shop.queries()) == 1
    assert set(_reread(order).line_ids.mapped("detail_state")) == {"wait"}


@pytest.mark.parametrize("db", ["sqlite"], indirect=True)
def test_a_poll_holds_no_write_lock_while_the_service_thinks(live_shop: Shop) -> None:
    shop = live_shop
    order = shop.order(1)
    coupon = shop.host.make_coupon(shop.product, code="C-SLOW")
    shop.sandbox.switch(autoorder_delay=1.0)
    done = threading.Event()
    polled: list = []

    def poll() -> None:
        polled.append(shop.poll(order.id))
        done.set()

    thread = threading.Thread(target=poll)
    thread.start()
    assert shop.sandbox.wait_for(lambda: shop.queries(), timeout=10)
    # While the poll waits on the service, another user's write goes through at once.
    exchanged = shop.host.post_form("/api/post_exchange_coupon", token="tok-1", code="C-SLOW")
    assert exchanged.json == {"code": 200, "message": "兑换成功"}
    assert not done.is_set()
    thread.join(timeout=30)
    assert polled[0].json["data"]["state"] == "done"
    assert _reread(coupon).state == "exchange"
