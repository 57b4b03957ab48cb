"""`create_api_log`: one `api.log` entry per call, kept even when the request fails.

An entry is written in a short transaction of its own, on its own connection,
so that a rollback of the request that wrote it does not take it away.

PostgreSQL writes it at once.  SQLite has a single writer, and a commit from
another connection makes an open request's later write fail as stale (the
request would then run again, with its outside calls).  So on SQLite an entry
made inside a request waits until that request's transaction has ended: the
addon's application stores the thread's entries right after each request
(`write_pending`), and a small writer thread stores any that no one did once
their request has been over for a moment.  `flush()` waits for them all.
"""

from __future__ import annotations

import logging
import queue
import threading
import time
from dataclasses import dataclass
from typing import Any

from host.addon import settings
from host.addon.helpers.redaction import payload_text
from host.framework import clock

_logger = logging.getLogger(__name__)

WRITE_TRIES = 5
# How long a queued entry waits for its request to end before it is written anyway.
MAX_WAIT_FOR_REQUEST = 600.0
# How long after its request the writer thread leaves an entry to `write_pending`.
GRACE_AFTER_REQUEST = 1.0
SECRET_CACHE_SECONDS = 60.0


@dataclass
class _Entry:
    database: Any
    values: dict[str, Any]
    after: Any = None  # the request's cursor, on SQLite: write once it is closed
    queued_at: float = 0.0
    claimed: bool = False

    def claim(self) -> bool:
        """True for the one caller that is to store this entry."""
        with _claim_lock:
            if self.claimed:
                return False
            self.claimed = True
            return True


_claim_lock = threading.Lock()
_thread_pending = threading.local()


def _current_env():
    """The environment of the request being served on this thread, or None."""
    try:
        from host.framework import http

        return http.request.env
    except Exception:  # outside a request (or no web layer): nothing bound
        return None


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


def _store(database, values: dict[str, Any]) -> None:
    from host.framework.api import Environment
    from host.framework.db import RetryableError

    for attempt in range(WRITE_TRIES):
        try:
            with database.cursor() as cr:
                Environment(cr)["api.log"].sudo().create(values)
            return
        except RetryableError:
            if attempt == WRITE_TRIES - 1:
                raise
            time.sleep(0.05 * (attempt + 1))


class _Writer:
    """Writes queued SQLite entries once the request that made them has ended."""

    def __init__(self) -> None:
        self.queue: queue.Queue[_Entry] = queue.Queue()
        self._thread: threading.Thread | None = None
        self._lock = threading.Lock()

    def put(self, entry: _Entry) -> None:
        with self._lock:
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(
                    target=self._run, name="api-log-writer", daemon=True
                )
                self._thread.start()
        self.queue.put(entry)

    def _run(self) -> None:
        while True:
            entry = self.queue.get()
            try:
                if self._wait_for_request(entry) and entry.claim():
                    _store(entry.database, entry.values)
            except Exception:
                _logger.exception("api log entry %r could not be stored", entry.values.get("name"))
            finally:
                self.queue.task_done()

    @staticmethod
    def _wait_for_request(entry: _Entry) -> bool:
        """Wait until the entry's request is over; False when someone stored it meanwhile."""
        cursor = entry.after
        ended_at = None
        while not entry.claimed:
            now = time.monotonic()
            if now - entry.queued_at > MAX_WAIT_FOR_REQUEST:
                return True
            if cursor is None or getattr(cursor, "closed", True):
                ended_at = ended_at or now
                if now - ended_at >= GRACE_AFTER_REQUEST:
                    return True
            time.sleep(0.005)
        return False

    def flush(self, timeout: float = 10.0) -> bool:
        """Wait until every queued entry is stored; False when the time ran out."""
        deadline = time.monotonic() + timeout
        while self.queue.unfinished_tasks:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.005)
        return True


_writer = _Writer()
flush = _writer.flush


def write_pending() -> None:
    """Store the entries that requests on this thread left waiting (their request is over)."""
    pending = getattr(_thread_pending, "entries", None)
    if not pending:
        return
    _thread_pending.entries = []
    for entry in pending:
        try:
            if entry.claim():
                _store(entry.database, entry.values)
        except Exception:
            _logger.exception("api log entry %r could not be stored", entry.values.get("name"))


def create_api_log(log_title: Any = None, log_role: Any = None, log: Any = None,
                   env: Any = None, **_ignored: Any) -> bool:
    """Record one API log entry; never raises (it runs on error paths too).

    `log` may be a dict, a list, a text, an HTTP response (status and body are
    kept) or an exception (type and message).  Secrets are masked.  `env`
    names the database outside a request; inside one the request's is used.
    Returns whether the entry was stored or queued.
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
        }
        cr = env.cr
        database = cr.database
        if database.dialect == "sqlite" and not cr.autocommit and not cr.closed:
            entry = _Entry(database, values, after=cr, queued_at=time.monotonic())
            if not hasattr(_thread_pending, "entries"):
                _thread_pending.entries = []
            _thread_pending.entries.append(entry)
            _writer.put(entry)
        else:
            _store(database, values)
        return True
    except Exception:
        _logger.exception("api log %r could not be written", log_title)
        return False
