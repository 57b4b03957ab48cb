"""Orders for the operator: filters, paging and totals over every match; one order whole."""

from __future__ import annotations

import datetime as dt
from typing import Any

import pytest

from host.addon.operations import OperationRefused
from host.addon.operations.orders import OrderFilter, order_detail, search_orders
from host.addon.operations.refunds import refund_order
from tests.operations.conftest import operator_env


@pytest.fixture
def orders(shop: Any, clock: Any) -> dict[str, Any]:
    # Created at noon and at 23:30 in Shanghai on 2026-03-02, and the next morning.
    made = {"paid": shop.paid_order(phone="13800005678", store_code="S002",
                                    store_name="人民广场店")}
    clock.set(dt.datetime(2026, 3, 2, 15, 30))
    made["late"] = shop.paid_order(prices=(12.5,))
    clock.set(dt.datetime(2026, 3, 2, 16, 30))
    made["unpaid"] = shop.client.make_order(
        shop.user, lines=[{"product_id": shop.burger.id, "unit_price": 12.5}], state="cancel")
    return made


@pytest.mark.parametrize(
    ("filters", "names", "paid_fen"),
    [
        (OrderFilter(), ["unpaid", "late", "paid"], 3100),
        (OrderFilter(state="paid"), ["late", "paid"], 3100),
        (OrderFilter(date_from=dt.date(2026, 3, 2), date_to=dt.date(2026, 3, 2)),
         ["late", "paid"], 3100),
        (OrderFilter(date_from=dt.date(2026, 3, 3)), ["unpaid"], 0),
        (OrderFilter(store="人民"), ["paid"], 1850),
        (OrderFilter(store="S002"), ["paid"], 1850),
        (OrderFilter(phone_last4="5678"), ["paid"], 1850),
        (OrderFilter(phone_last4="1234", state="cancel"), ["unpaid"], 0),
    ],
    ids=["all", "state", "shanghai-day", "next-day", "store-name", "store-code", "phone",
         "phone-and-state"],
)
def test_filters_and_totals(shop: Any, orders: dict, filters: OrderFilter, names: list[str],
                            paid_fen: int) -> None:
    page = search_orders(shop.env, filters)
    by_id = {order.id: name for name, order in orders.items()}
    assert [by_id[row.id] for row in page.rows] == names
    assert (page.total, page.sums["paid_fen"]) == (len(names), paid_fen)


def test_number_paging_and_refunded_total(shop: Any, orders: dict) -> None:
    with operator_env(shop.db) as env:
        refund_order(env, orders["paid"].id, "测试", [orders["paid"].line_ids[1].id])
    page = search_orders(shop.env, per_page=2, page=2)
    assert ([row.id for row in page.rows], page.total, page.pages) == ([orders["paid"].id], 3, 2)
    assert page.sums == {"paid_fen": 3100, "refunded_fen": 600}
    found = search_orders(shop.env, OrderFilter(number=orders["late"].name[-3:]))
    assert [row.id for row in found.rows] == [orders["late"].id]


@pytest.mark.parametrize(
    ("filters", "message"),
    [(OrderFilter(state="lost"), "订单状态有误"),
     (OrderFilter(phone_last4="12a4"), "手机号后四位有误"),
     (OrderFilter(date_from=dt.date(2026, 3, 3), date_to=dt.date(2026, 3, 2)), "日期范围有误")],
)
def test_filters_that_cannot_be(shop: Any, filters: OrderFilter, message: str) -> None:
    with pytest.raises(OperationRefused, match=message):
        search_orders(shop.env, filters)


def test_the_detail_of_an_order(shop: Any, orders: dict, live_host: Any) -> None:
    order = orders["paid"]
    burger, drink = order.line_ids
    burger.write({"detail_state": "success", "uuid": "u-1", "pick_code": "A101"})
    with operator_env(shop.db) as env:
        refund_order(env, order.id, "饮料洒了", [drink.id])
    detail = order_detail(shop.env, name=order.name)
    assert (detail.order.id, detail.transaction_id, detail.paid_fen, detail.refundable_fen) == (
        order.id, order.transaction_id, 1850, 1250)
    assert detail.pick_codes == ["A101"]
    assert [(line.state, line.price_fen, line.refunded_fen, line.refundable)
            for line in detail.lines] == [("success", 1250, 0, True), ("cancel", 600, 600, False)]
    assert [(r.state, r.fen, r.reason) for r in detail.refunds] == [
        ("processing", 600, "饮料洒了")]
    # The API log's entries naming the order: the refund's request to WeChat Pay.
    assert detail.logs and all(order.name in entry.log for entry in detail.logs)
    with pytest.raises(OperationRefused, match="订单不存在"):
        order_detail(shop.env, 999)
