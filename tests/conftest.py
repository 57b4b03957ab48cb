"""Fixtures shared by every test folder live in tests/fixtures/, one file per concern.

The host clock is frozen for every test (`frozen_host_clock` in tests/fixtures/db.py),
so no result depends on the hour, the date or the machine's time zone.  A test that needs the
real clock says so with `@pytest.mark.real_clock`.
"""

import datetime as dt

import pytest
import time_machine

pytest_plugins = [
    "tests.fixtures.db",
    "tests.fixtures.sandbox",
    "tests.fixtures.host",
    "tests.fixtures.browser",
    "tests.fixtures.backoffice",
]


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--process-clock", metavar="YYYY-MM-DDTHH:MM:SS",
        help="run the test process on a real clock moved to this UTC instant (it keeps "
             "running from there); the host clock is still frozen per test, so a test that "
             "reads the process clock instead fails at the hours this is set to")


def pytest_configure(config: pytest.Config) -> None:
    start = config.getoption("--process-clock")
    if start:
        instant = dt.datetime.fromisoformat(start).replace(tzinfo=dt.UTC)
        time_machine.travel(instant, tick=True).start()
    config.addinivalue_line(
        "markers", "real_clock: the host clock follows the real time in this test")
    config.addinivalue_line(
        "markers", "postgresql: the test runs on the PostgreSQL engine (set by collection)")
    config.addinivalue_line(
        "markers", "browser: the test drives headless Chromium (set for tests/browser/)")


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    # Lets a run select one engine: `-m "not postgresql"` keeps the SQLite cases.
    for item in items:
        if "browser" in item.path.parts:
            item.add_marker(pytest.mark.browser)
        callspec = getattr(item, "callspec", None)
        on_pg = callspec is not None and "postgresql" in callspec.params.values()
        if on_pg or {"pg_db", "pg_databases"} & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.postgresql)
