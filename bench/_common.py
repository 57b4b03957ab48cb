"""What the benchmarks share: databases on both engines, the sandbox in a thread, the
addon application, timing and printing.

PostgreSQL: SORVANE_BENCH_PG_URL names a server the benchmark may create databases
on; without it a private server is started in a temporary folder (as the tests
do) and stopped at the end.
"""

from __future__ import annotations

import os
import statistics
import sys
import tempfile
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import host.addon.models  # noqa: E402,F401 - the schema must hold the addon's tables
from host.addon import settings  # noqa: E402
from host.addon.database import prepare_database  # noqa: E402
from host.framework.db import open_database  # noqa: E402
from host.framework.environment import Environment  # noqa: E402
from host.framework.server import start_in_thread  # noqa: E402
from host.processes import PgServer, pg_bin_dir  # noqa: E402


def say(text: str = "") -> None:
    print(text, flush=True)


def median(values: list[float]) -> float:
    return statistics.median(values) if values else float("nan")


def percentile(values: list[float], share: float) -> float:
    """The value below which `share` of the values lie (nearest rank)."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, int(round(share * len(ordered) + 0.5)) - 1))
    return ordered[rank]


def admin_execute(server_url: str, sql: str) -> None:
    from urllib.parse import urlsplit

    import psycopg

    admin = urlsplit(server_url)._replace(path="/postgres").geturl()
    with psycopg.connect(admin, autocommit=True, connect_timeout=10) as conn:
        conn.execute(sql)


@contextmanager
def postgres_server(durable: bool = False, pids: list[int] | None = None) -> Iterator[str]:
    """The URL of a PostgreSQL server (its `postgres` database) for the run.

    `durable`: with PostgreSQL's own durability settings (fsync, synchronous commit), as
    a deployment has them.  `pids` gets the server's main process id (not for an
    external server).
    """
    external = os.environ.get("SORVANE_BENCH_PG_URL")
    if external:
        yield external
        return
    bin_dir = pg_bin_dir()
    if bin_dir is None:
        raise SystemExit("PostgreSQL is not installed (make pg), or set SORVANE_BENCH_PG_URL")
    server = PgServer(bin_dir, durable=durable)
    server.start()
    if pids is not None:
        pids.append(server.postmaster_pid())
    try:
        yield server.url("postgres")
    finally:
        server.stop()


def tree_cpu_seconds(root: int) -> float:
    """CPU seconds (user + system) spent so far by process `root` and all below it,
    the children it has reaped included; read from /proc."""
    ticks = os.sysconf("SC_CLK_TCK")
    parents: dict[int, int] = {}
    spent: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        # after the name: state ppid ... utime(12) stime(13) cutime(14) cstime(15)
        parents[int(entry)] = int(fields[1])
        spent[int(entry)] = sum(int(value) for value in fields[11:15])
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += spent.get(pid, 0)
        todo.extend(child for child, parent in parents.items() if parent == pid)
    return total / ticks


@contextmanager
def database_url(engine: str, server_url: str | None = None) -> Iterator[str]:
    """A new empty database on "sqlite" or "postgresql", dropped at the end."""
    if engine == "sqlite":
        folder = tempfile.mkdtemp(prefix="sorvane-bench-")
        yield f"sqlite:///{folder}/bench.db"
        return
    from urllib.parse import urlsplit

    assert server_url, "a PostgreSQL server is needed"
    name = f"sorvane_bench_{uuid.uuid4().hex[:10]}"
    admin_execute(server_url, f'CREATE DATABASE "{name}"')
    try:
        yield urlsplit(server_url)._replace(path="/" + name).geturl()
    finally:
        admin_execute(server_url, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@contextmanager
def records(url: str, seed: bool = True) -> Iterator[tuple[Any, Environment]]:
    """The database prepared for the addon, and an environment whose statements commit."""
    database = open_database(url)
    prepare_database(database, seed=seed)
    cr = database.cursor(autocommit=True)
    try:
        yield database, Environment(cr)
    finally:
        cr.close()
        database.close()


@contextmanager
def sandbox_in_thread() -> Iterator[str]:
    """The sandbox of the outside services on a free port; the host settings point at it."""
    from sandbox.app import create_app
    from sandbox.config import SandboxConfig

    key = os.path.join(tempfile.mkdtemp(prefix="sorvane-bench-key-"), "merchant_key.pem")
    config = SandboxConfig(merchant_key_path=key, refund_notify="manual")
    app = create_app(config)
    app.merchant_public_key()
    server = start_in_thread(app, name="sandbox")
    url = server.url
    settings.configure(**settings.sandbox_services(url), wechatpay_private_key_path=key)
    try:
        yield url
    finally:
        server.stop()


def quiet_logs() -> None:
    import logging

    logging.getLogger("werkzeug").setLevel(logging.ERROR)


if __name__ == "__main__":
    say("helpers shared by the benchmarks: nothing to measure here")
