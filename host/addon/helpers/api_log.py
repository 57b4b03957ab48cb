"""`create_api_log`: one `api.log` entry per call, kept even when the request fails.

The entries of a transaction wait in memory and are written in one short
transaction right after it ends, committed or rolled back, on the same
connection (`cr.after_end`): a rollback does not take them away, no second
connection is held while the request runs, and on SQLite no other writer
commits in the middle of the request (which would make its next write stale
and the request run again).  On an autocommit cursor an entry is written at once.
"""

from __future__ import annotations

import functools
import logging
import threading
import time
import weakref
from typing import Any

from host.addon import settings
from host.addon.helpers.redaction import payload_text
from host.framework import clock, http
from host.framework.environment import Environment
from host.framework.logs import current_request_id

_logger = logging.getLogger(__name__)

SECRET_CACHE_SECONDS = 60.0


def _current_env() -> Any:
    """The environment of the request being served on this thread, or None."""
    current = http.current_request()
    return current.env if current is not None else None


# database URL -> (when read, the app secrets stored there)
_secret_cache: dict[str, tuple[float, tuple[str, ...]]] = {}
_secret_lock = threading.Lock()


def _secret_values(env) -> tuple[str, ...]:
    """Values that must never reach a log line: deployment keys and app secrets."""
    current = settings.current
    fixed = (current.apiv3_key, current.middleware_password, current.wechat_app_secret)
    now = time.monotonic()
    url = env.cr.database.url
    with _secret_lock:
        stamp, stored = _secret_cache.get(url, (0.0, ()))
    if now - stamp > SECRET_CACHE_SECONDS:
        try:
            configs = env["api.config"].sudo().search([])
            stored = tuple(secret for secret in configs.mapped("secret") if secret)
        except Exception:  # an aborted transaction must not stop the log: use the last known
            pass
        else:
            with _secret_lock:
                _secret_cache[url] = (now, stored)
    return tuple(v for v in (*fixed, *stored) if v)


def forget_secrets() -> None:
    """Drop the cached app secrets (after the credentials changed)."""
    with _secret_lock:
        _secret_cache.clear()


# cursor -> the entries of its current transaction, written once that transaction ends
_waiting: weakref.WeakKeyDictionary[Any, list[dict[str, Any]]] = weakref.WeakKeyDictionary()


def _keep(cr: Any, values: dict[str, Any]) -> None:
    entries = _waiting.get(cr)
    if entries is None:
        if cr.autocommit:
            _write([values], cr)
            return
        entries = _waiting[cr] = []
        # the entries go in with one INSERT (see Model.create)
        cr.after_end(functools.partial(_write, entries), one_statement=True)
    entries.append(values)


def _route() -> str | bool:
    """The path of the request being served (False in a job: reconciliation, a command)."""
    current = http.current_request()
    path = current.httprequest.path if current is not None else ""
    return path if path and path != http.JOB_PATH else False


def _write(entries: list[dict[str, Any]], cr: Any) -> None:
    _waiting.pop(cr, None)
    Environment(cr)["api.log"].sudo().create(list(entries))


def create_api_log(log_title: Any = None, log_role: Any = None, log: Any = None,
                   env: Any = None, **_ignored: Any) -> bool:
    """Record one API log entry; never raises (it runs on error paths too).

    `log` may be a dict, a list, a text, an HTTP response (status and body are
    kept) or an exception (type and message).  Secrets are masked.  `env`
    names the database outside a request; inside one the request's is used.
    Returns whether the entry was kept.
    """
    try:
        env = env if env is not None else _current_env()
        if env is None:
            _logger.warning("api log %r outside a request: not stored", log_title)
            return False
        values = {
            "name": "" if log_title is None else str(log_title),
            "role": "" if log_role is None else str(log_role),
            "log": payload_text(log, _secret_values(env)),
            "log_time": clock.now(),
            "request_id": current_request_id() or False,
            "route": _route(),
        }
        _keep(env.cr, values)
        return True
    except Exception:
        _logger.exception("api log %r could not be written", log_title)
        return False


def known_secrets(env: Environment) -> tuple[str, ...]:
    """The values masked in every entry, to mask them again where entries are shown."""
    return _secret_values(env)
