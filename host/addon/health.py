"""Probes for an orchestrator: is the process answering, can it serve requests.

`/healthz` answers as long as the process does.  `/readyz` asks the database for the
addon's tables, one short read-only statement each, and answers 503 while it cannot.
Neither writes a log line: they are asked every few seconds.
"""

from __future__ import annotations

import json
from typing import Any

import werkzeug.wrappers

import host.addon.models  # noqa: F401 - the tables readiness asks for
from host.framework.registry import registry


def _reply(status: int, body: dict[str, Any]) -> werkzeug.wrappers.Response:
    return werkzeug.wrappers.Response(json.dumps(body), status=status,
                                      content_type="application/json",
                                      headers={"Cache-Control": "no-store"})


def alive(database: Any) -> werkzeug.wrappers.Response:
    return _reply(200, {"status": "ok"})


def _tables() -> list[str]:
    return sorted({model._table for model in registry.values()
                   if model.__module__.startswith("host.addon.")})


def ready(database: Any) -> werkzeug.wrappers.Response:
    try:
        cr = database.cursor()
    except Exception:
        return _reply(503, {"status": "unavailable", "reason": "database"})
    try:
        for table in _tables():
            cr.execute(f'SELECT 1 FROM "{table}" WHERE 1 = 0')
        cr.rollback()
    except Exception:
        return _reply(503, {"status": "unavailable", "reason": "tables"})
    finally:
        try:
            cr.close()
        except Exception:  # a dead connection: dropped with the cursor
            pass
    return _reply(200, {"status": "ok"})
