"""Requests generated from the API document against a real host (SQLite, Werkzeug).

Schemathesis draws a few requests per route from the document (valid and broken ones)
and sends them with the operator's credential.  Every answer must be one the document
describes (status, content type, body), none may be a 500, none may show a secret or
the host's insides, and a refused request leaves the record counts as they were
(apart from what a route keeps on purpose, see test_bad_input).

`SORVANE_FUZZ_EXAMPLES` sets the examples per route (default 5).
"""

from __future__ import annotations

import json
import os
from typing import Any

import schemathesis
from hypothesis import HealthCheck, given, settings

from host.addon import settings as host_settings
from host.addon.controllers import api_document
from host.framework import fields
from host.framework.db import open_database
from host.framework.environment import Environment
from host.framework.registry import registry
from tests.fixtures.sandbox import OPERATOR_HEADERS
from tests.system.records import KEPT_ON_REFUSAL, UNTRACKED_MODELS, leaks

EXAMPLES = int(os.environ.get("SORVANE_FUZZ_EXAMPLES", "5"))


def _addon_tables() -> list[str]:
    """The tables the routes write (other tests' sample models left out)."""
    tables = set()
    for name, model in registry.items():
        if not model.__module__.startswith("host.addon.") or name in UNTRACKED_MODELS:
            continue
        tables.add(model._table)
        tables.update(field.relation for field in model._fields.values()
                      if isinstance(field, fields.Many2many) and field.relation)
    return sorted(tables)


def _counts(database: Any) -> dict[str, int]:
    with database.cursor() as cr:
        env = Environment(cr)
        counts = {}
        for table in _addon_tables():
            env.cr.execute(f'SELECT count(*) FROM "{table}"')
            counts[table] = env.cr.fetchone()[0]
        return counts


def _refused(status: int, text: str) -> bool:
    if status >= 400:
        return True
    try:
        reply = json.loads(text)
    except ValueError:
        return False
    return isinstance(reply, dict) and reply.get("code") in (400, "FAIL")


def _secrets() -> list[str]:
    current = host_settings.current
    return [value for value in (current.apiv3_key, current.middleware_password,
                                current.wechat_app_secret, OPERATOR_HEADERS["Authorization"][7:])
            if value]


def _fuzz(operation: Any, database: Any, secrets: list[str]) -> None:
    route = operation.path.rsplit("/", 1)[1]
    kept = KEPT_ON_REFUSAL.get(route, set())

    @settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=True,
              suppress_health_check=list(HealthCheck), print_blob=False)
    @given(case=operation.as_strategy())
    def check(case: Any) -> None:
        before = _counts(database)
        response = case.call(headers=OPERATOR_HEADERS, timeout=30)
        after = _counts(database)
        case.validate_response(response)
        text = response.text
        assert not leaks(text), f"{route} shows {leaks(text)!r}: {text[:200]}"
        assert not [s for s in secrets if s in text], f"{route} shows a secret"
        if _refused(response.status_code, text):
            changed = [t for t in before if before[t] != after[t] and t not in kept]
            assert not changed, f"{route} refused ({text[:120]}) but changed {changed}"

    check()


def test_generated_requests_hold_to_the_document(servers: Any) -> None:
    running = servers("sqlite", extra_env={
        "SORVANE_OPERATOR_TOKENS": OPERATOR_HEADERS["Authorization"].removeprefix("Bearer ")})
    database = open_database(running.db_url)
    schema = schemathesis.openapi.from_dict(api_document.document())
    schema.config.update(base_url=running.host_url)
    secrets = _secrets()
    problems: dict[str, str] = {}
    for result in schema.get_all_operations():
        operation = result.ok()
        try:
            _fuzz(operation, database, secrets)
        except (Exception, BaseExceptionGroup) as exc:  # one report per route, all tried
            problems[operation.path] = str(exc)[:1500]
    database.close()
    assert not problems, "\n\n".join(f"{path}: {text}" for path, text in problems.items())
