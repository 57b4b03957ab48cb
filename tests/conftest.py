"""Fixtures shared by every test folder live in tests/fixtures/, one file per concern."""

pytest_plugins = [
    "tests.fixtures.db",
    "tests.fixtures.sandbox",
    "tests.fixtures.host",
]
