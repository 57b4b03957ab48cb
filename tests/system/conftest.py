"""Real processes for the system tests: a database per test, the sandbox and the host.

`fresh_db_url(engine)` gives the URL of a new, empty database on "sqlite" (a file
in the test's folder) or "postgresql" (on the test session's private server,
dropped after the test).  `servers(engine, workers)` starts the sandbox and the
host as separate processes on free loopback ports (see host/processes.py) and stops
them after the test; a failing test prints their output.  Those processes run on the
real clock (the freeze of the host clock holds in the test process only), so what the
system tests assert must hold at any hour.
"""

from __future__ import annotations

import uuid
from collections.abc import Callable, Iterator
from contextlib import ExitStack
from typing import Any

import pytest

from host.processes import Servers, local_servers


@pytest.fixture
def fresh_db_url(request: pytest.FixtureRequest, tmp_path: Any) -> Iterator[Callable[[str], str]]:
    created: list[tuple[Any, str]] = []

    def make(engine: str) -> str:
        if engine == "sqlite":
            return f"sqlite:///{tmp_path}/host-{uuid.uuid4().hex[:8]}.db"
        databases = request.getfixturevalue("pg_databases")
        name = f"sorvane_sys_{uuid.uuid4().hex[:12]}"
        databases._admin(f'CREATE DATABASE "{name}"')
        created.append((databases, name))
        return databases.url(name)

    yield make
    for databases, name in created:
        databases._admin(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture
def servers(fresh_db_url: Callable[[str], str], tmp_path: Any,
            request: pytest.FixtureRequest) -> Iterator[Callable[..., Servers]]:
    stack = ExitStack()
    started: list[Servers] = []

    def start(engine: str, workers: int = 0, extra_env: dict[str, str] | None = None) -> Servers:
        log_dir = tmp_path / f"servers-{len(started)}"
        running = stack.enter_context(
            local_servers(fresh_db_url(engine), workers=workers, log_dir=str(log_dir),
                          extra_env=extra_env))
        started.append(running)
        return running

    try:
        yield start
    finally:
        report = getattr(request.node, "rep_call", None)
        if report is not None and report.failed:
            for running in started:
                print(running.logs())
        stack.close()


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item: pytest.Item, call: Any) -> Iterator[None]:
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)
