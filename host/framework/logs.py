"""Log lines an operator can follow: every line of a request carries its request id.

    configure()                       # readable lines; SORVANE_LOG_FORMAT=json: JSON lines
    with request_context(rid): ...    # lines written inside name the request
    current_request_id()              # '' outside a request

The id comes from the request's `X-Request-Id` when it is a short plain token, or is
made; the web layer returns it in the reply's header of the same name.
"""

from __future__ import annotations

import contextlib
import contextvars
import datetime as dt
import json
import logging
import os
import random
import re
import sys
from collections.abc import Iterator
from typing import Any

REQUEST_ID_HEADER = "X-Request-Id"
REQUEST_ID_ENVIRON_KEY = "HTTP_X_REQUEST_ID"  # the same header as the WSGI server passes it
_ACCEPTED_ID = re.compile(r"^[A-Za-z0-9._:-]{1,64}$")
_request_id: contextvars.ContextVar[str] = contextvars.ContextVar("request_id", default="")

# The fields of a record that the standard library sets; any other is an extra.
_STANDARD = set(vars(logging.makeLogRecord({}))) | {"message", "asctime", "request_id"}


def request_id_from(header: str | None) -> str:
    """The caller's id when it is safe to write into a log line, else a new one."""
    if header and _ACCEPTED_ID.match(header):
        return header
    # 32 hex digits as before; no need for the operating system's randomness here
    return f"{random.getrandbits(128):032x}"


def current_request_id() -> str:
    return _request_id.get()


def enter_request(request_id: str) -> contextvars.Token[str]:
    """Lines written from now on name `request_id`; give the result to `leave_request`.
    (The web layer's form of `request_context`, without a generator per request.)"""
    return _request_id.set(request_id)


def leave_request(token: contextvars.Token[str]) -> None:
    _request_id.reset(token)


@contextlib.contextmanager
def request_context(request_id: str) -> Iterator[str]:
    token = enter_request(request_id)
    try:
        yield request_id
    finally:
        leave_request(token)


def _install_record_factory() -> None:
    """Every record, whichever handler takes it, names the request it was written in."""
    previous = logging.getLogRecordFactory()
    if getattr(previous, "_sorvane", False):
        return

    def factory(*args: Any, **kwargs: Any) -> logging.LogRecord:
        record = previous(*args, **kwargs)
        record.request_id = _request_id.get() or "-"
        return record

    factory._sorvane = True  # type: ignore[attr-defined]
    logging.setLogRecordFactory(factory)


_install_record_factory()


class RequestIdFilter(logging.Filter):
    """Puts the current request id on every record (`-` outside a request)."""

    def filter(self, record: logging.LogRecord) -> bool:
        if getattr(record, "request_id", "-") == "-":
            record.request_id = _request_id.get() or "-"
        return True


def _extras(record: logging.LogRecord) -> dict[str, Any]:
    return {k: v for k, v in vars(record).items() if k not in _STANDARD and not k.startswith("_")}


class TextFormatter(logging.Formatter):
    """`2026-12-12T12:00:00.123Z INFO [rid] logger: message key=value ...`"""

    # the last second written and its text: lines come many to a second
    _second: tuple[int, str] = (-1, "")

    def _stamp(self, created: float) -> str:
        second, text = self._second
        if int(created) != second:
            second = int(created)
            text = dt.datetime.fromtimestamp(second, dt.UTC).strftime("%Y-%m-%dT%H:%M:%S")
            self._second = (second, text)
        return text

    def format(self, record: logging.LogRecord) -> str:
        stamp = self._stamp(record.created)
        line = (f"{stamp}.{int(record.msecs):03d}Z {record.levelname} "
                f"[{getattr(record, 'request_id', '-')}] {record.name}: {record.getMessage()}")
        extras = _extras(record)
        if extras:
            line += " " + " ".join(f"{k}={v}" for k, v in extras.items())
        if record.exc_info:
            line += "\n" + self.formatException(record.exc_info)
        return line


class JsonFormatter(logging.Formatter):
    """One JSON object per line: time, level, logger, request_id, message, extras, traceback."""

    def format(self, record: logging.LogRecord) -> str:
        entry: dict[str, Any] = {
            "time": dt.datetime.fromtimestamp(record.created, dt.UTC).isoformat(
                timespec="milliseconds").replace("+00:00", "Z"),
            "level": record.levelname,
            "logger": record.name,
            "pid": record.process,
            "request_id": getattr(record, "request_id", "-"),
            "message": record.getMessage(),
        }
        entry.update(_extras(record))
        if record.exc_info:
            entry["traceback"] = self.formatException(record.exc_info)
        return json.dumps(entry, ensure_ascii=False, default=str)


def formatter(kind: str | None = None) -> logging.Formatter:
    kind = (kind or os.environ.get("SORVANE_LOG_FORMAT", "text")).strip().lower()
    if kind == "json":
        return JsonFormatter()
    if kind in ("", "text"):
        return TextFormatter()
    raise ValueError(f"SORVANE_LOG_FORMAT must be 'text' or 'json', not {kind!r}")


def configure(kind: str | None = None, level: int = logging.INFO) -> logging.Handler:
    """One handler on the root logger, to standard error, in the chosen format."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(formatter(kind))
    handler.addFilter(RequestIdFilter())
    root = logging.getLogger()
    for old in list(root.handlers):
        if getattr(old, "_sorvane", False):
            root.removeHandler(old)
    handler._sorvane = True  # type: ignore[attr-defined]
    root.addHandler(handler)
    root.setLevel(level)
    # The servers' own loggers go through the same handler.
    for name in ("werkzeug", "gunicorn.error"):
        logger = logging.getLogger(name)
        logger.handlers = []
        logger.propagate = True
    return handler
