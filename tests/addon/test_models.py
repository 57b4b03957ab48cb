"""Host-filled fields of the addon's records: numbers, totals, defaults, unique users."""

from __future__ import annotations

import re

import pytest

from host.framework.db import UniqueViolation

NUMBER = re.compile(r"^[A-Za-z0-9]{6,32}$")


@pytest.fixture
def product(addon_env):
    return addon_env["tamo.product"].create({"name": "经典牛肉堡", "unit_price": 22.0})


@pytest.mark.parametrize("model", ["sale.order", "sale.refund.order"])
def test_numbers_are_unique_payment_references(addon_env, model):
    records = addon_env[model].create([{} for _ in range(3)])
    names = records.mapped("name")
    assert all(NUMBER.match(name) for name in names), names
    assert len(set(names)) == 3
    assert records.mapped("state") == ["draft"] * 3


def test_numbers_stand_in_without_declared_sequences(env):
    # A database that never ran prepare_database still numbers its orders.
    orders = env["sale.order"].create([{}, {}])
    assert all(NUMBER.match(name) for name in orders.mapped("name"))
    assert orders[0].name != orders[1].name


def test_order_totals_follow_lines(addon_env, product):
    order = addon_env["sale.order"].create({"phone": "13800001234"})
    assert (order.amount, order.number) == (0.0, 0)
    lines = addon_env["sale.order.line"].create(
        [
            {"sale_order_id": order.id, "product_id": product.id, "unit_price": 19.9},
            {"sale_order_id": order.id, "product_id": product.id, "unit_price": 0},
            {"sale_order_id": order.id, "product_id": product.id, "unit_price": 0.1},
        ]
    )
    assert lines.mapped("quantity") == [1, 1, 1]
    assert lines.mapped("detail_state") == ["wait"] * 3
    assert lines.mapped("total_price") == [19.9, 0.0, 0.1]
    assert (order.amount, order.number) == (20.0, 3)

    lines[0].write({"quantity": 2})
    assert lines[0].total_price == 39.8
    assert order.amount == 39.9

    lines[2].unlink()
    assert (order.amount, order.number) == (39.8, 2)


def test_line_result_keeps_json_text(addon_env, product):
    line = addon_env["sale.order.line"].create({"product_id": product.id})
    line.result = {"d": {"code": 1, "data": "菜品售罄"}}
    assert line.result == '{"d": {"code": 1, "data": "菜品售罄"}}'


@pytest.mark.parametrize("field", ["openid", "token"])
def test_user_identity_is_unique(addon_env, field):
    values = {"openid": "o-1", "token": "t-1"}
    addon_env["tamo.user"].create(values)
    other = {"openid": "o-2", "token": "t-2", field: values[field]}
    with pytest.raises(UniqueViolation):
        addon_env["tamo.user"].create(other)


def test_users_without_identity_do_not_clash(addon_env):
    # Unset tokens/open ids (NULL) are not duplicates of each other.
    addon_env["tamo.user"].create([{"name": "a"}, {"name": "b"}])
    assert addon_env["tamo.user"].search_count([]) == 2
