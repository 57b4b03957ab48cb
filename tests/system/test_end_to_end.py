"""The typical order, walked over HTTP against real processes on both engines."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import host.addon.models  # noqa: F401 - the record layer must know the addon's models
from host.demo import walk
from host.framework.db import open_database
from host.framework.environment import Environment


@pytest.mark.parametrize(
    ("engine", "workers"),
    [("sqlite", 0), ("postgresql", 2)],
    ids=["sqlite-dev-server", "postgresql-gunicorn-2-workers"],
)
def test_typical_order_end_to_end(servers: Callable[..., Any], engine: str, workers: int) -> None:
    running = servers(engine, workers=workers)
    lines: list[str] = []

    result = walk(running.host_url, running.sandbox_url, lines.append,
                  operator_token=running.operator_token)

    assert len(result.pick_codes) == 3 and len(set(result.pick_codes)) == 3
    if workers:
        host_log = (Path(running.log_dir) / "host.log").read_text(errors="replace")
        assert host_log.count("Booting worker") >= workers
    assert len(lines) == result.steps  # one narrated line per step
    assert any("/sandbox/pay" in line and '"delivered":true' in line for line in lines)
    assert "/api/tamo_test" in lines[-1] and "-> 200" in lines[-1]
    assert running.operator_token not in "\n".join(lines)
    database = open_database(running.db_url)
    try:
        with database.cursor() as cr:
            env = Environment(cr)
            orders = env["sale.order"].sudo().search([], order="id")
            assert orders.mapped("state") == ["done", "done"]
            paid, by_coupon = orders
            assert paid.is_paid and paid.transaction_id and paid.pay_time
            paid_line = paid.line_ids.filtered(lambda line: not line.coupon_ids)
            assert paid.amount == paid_line.unit_price
            assert by_coupon.is_paid and not by_coupon.transaction_id
            lines = orders.mapped("line_ids")
            assert sorted(lines.mapped("pick_code")) == sorted(result.pick_codes)
            assert set(lines.mapped("detail_state")) == {"success"}
            spent = lines.mapped("coupon_ids")
            assert len(spent) == 2 and set(spent.mapped("state")) == {"done"}
            assert env["tamo.user"].sudo().search_count([]) == 1
    finally:
        database.close()
