"""Two hosts on one PostgreSQL, reached through pgbouncer in transaction mode."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any
from urllib.parse import urlsplit

import pytest

import host.addon.models  # noqa: F401 - the record layer must know the addon's models
from host.demo import FrontEnd, walk
from host.framework.db import open_database
from host.framework.environment import Environment
from host.processes import PgBouncer, local_servers

pytestmark = [pytest.mark.postgresql,
              pytest.mark.skipif(not PgBouncer.installed(), reason="pgbouncer is not installed")]


def test_two_hosts_behind_a_transaction_pooler_serve_one_flow(
        fresh_db_url: Callable[[str], str], tmp_path: Any) -> None:
    direct = fresh_db_url("postgresql")
    bouncer = PgBouncer(direct).start()
    running = None
    try:
        pooled = bouncer.url(urlsplit(direct).path.lstrip("/"))
        # psycopg's prepared statements live on one server connection; the pooler
        # gives each transaction any of its few connections
        with local_servers(pooled, workers=1, hosts=2, log_dir=str(tmp_path / "servers"),
                           extra_env={"SORVANE_DB_PREPARED_STATEMENTS": "0"}) as running:
            lines: list[str] = []
            result = walk(running.host_urls, running.sandbox_url, lines.append,
                          operator_token=running.operator_token)
            logs = running.logs()
    except BaseException:
        if running is not None:
            print(running.logs())
        print(bouncer.log())
        raise
    finally:
        bouncer.stop()

    assert logs.count("Booting worker") >= 2  # two gunicorn instances of one user
    assert "prepared statement" not in logs
    assert len(result.pick_codes) == 3 and len(set(result.pick_codes)) == 3
    database = open_database(direct)
    try:
        with database.cursor() as cr:
            env = Environment(cr)
            orders = env["sale.order"].sudo().search([], order="id")
            assert orders.mapped("state") == ["done", "done"]  # nothing done twice
            assert len(orders.mapped("line_ids")) == 3
            assert env["tamo.user"].sudo().search_count([]) == 1
    finally:
        database.close()


def test_the_front_end_takes_turns_among_the_hosts() -> None:
    front = FrontEnd(["http://a/", "http://b"], "http://sandbox")
    try:
        assert [front.host_url for _ in range(3)] == ["http://a", "http://b", "http://a"]
    finally:
        front.close()
