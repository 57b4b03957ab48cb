"""Fixtures of the operator's operations: an environment on a transaction of its own, as
the command line and a back-office request have, and a shop with paid orders."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import pytest

from host.framework import http
from host.framework.environment import Environment

REFUND_PATH = "/wechatpay/v3/refund/domestic/refunds"


@contextmanager
def operator_env(db: Any) -> Iterator[Environment]:
    """An environment on a transaction of its own, bound as the thread's request."""
    with db.cursor() as cr:
        env = Environment(cr)
        with http.job_request(env):
            yield env


class Shop:
    """Records made through the test client; WeChat Pay is the sandbox's."""

    def __init__(self, client: Any, sandbox: Any, db: Any) -> None:
        self.client, self.sandbox, self.db = client, sandbox, db
        self.env = client.env
        self.user = client.make_user(token="tok-1", openid="openid-1")
        self.burger = client.make_product(unit_price=12.5)
        self.drink = client.make_product(name="可乐", link_id="M200", unit_price=6.0)

    def paid_order(self, prices: tuple[float, ...] = (12.5, 6.0), coupon: bool = False,
                   **values: Any) -> Any:
        """An order whose payment WeChat Pay (the sandbox) knows, recorded as paid."""
        lines = [{"product_id": self.burger.id if price == 12.5 else self.drink.id,
                  "unit_price": price} for price in prices]
        if coupon:
            used = self.client.make_coupon(self.burger, code="C-USED", state="done",
                                           user=self.user)
            lines.append({"product_id": self.burger.id, "unit_price": 0.0,
                          "coupon_ids": [(6, 0, [used.id])]})
        order = self.client.make_order(self.user, lines=lines, **values)
        total = round(order.amount * 100)
        transaction_id = self.sandbox.add_payment(order.name, total, "openid-1")
        order.write({"is_paid": True, "transaction_id": transaction_id,
                     "state": values.get("state", "paid")})
        return self.reread(order)

    def reread(self, record: Any) -> Any:
        self.env.invalidate_all()
        return record.browse(record.id)

    def refunds(self, order: Any) -> Any:
        self.env.invalidate_all()
        return self.env["sale.refund.order"].search([("sale_order_id", "=", order.id)])

    def refund_requests(self) -> list[dict[str, Any]]:
        return [call["json"] for call in self.sandbox.calls(REFUND_PATH)
                if call["method"] == "POST"]


@pytest.fixture
def shop(client: Any, sandbox: Any, db: Any) -> Shop:
    return Shop(client, sandbox, db)
