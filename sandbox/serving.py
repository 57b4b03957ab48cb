"""Serving the sandbox as its own process, with connections kept open between calls.

Werkzeug's development server closes the connection after every answer, so each
call of the host would pay for a new TCP connection (connect, accept, close on
both sides). With gunicorn at hand, the sandbox runs in one gunicorn worker
(one process: its journal, switches and remembered orders stay in one place)
whose threads answer HTTP/1.1 calls on kept-open connections; without it, on
Werkzeug's threaded server as before.

An idle connection is kept for `KEEP_ALIVE_SECONDS`, far longer than the pauses
between a host thread's calls, so a caller hardly ever reuses a connection the
sandbox is closing at that very moment.
"""

from __future__ import annotations

import importlib.util
import logging
import re
import sys
from collections.abc import Callable, Iterable
from typing import Any

from werkzeug.serving import WSGIRequestHandler, run_simple

# Query values that are credentials: kept out of the request log.
CREDENTIAL = re.compile(r"((?:secret|access_token|code|key|password)=)[^&\s]+")
# Calls answered at once: each front end and each host thread waiting on the sandbox
# (a notice sent to the host may itself be answered by calls to the sandbox).
THREADS = 32
KEEP_ALIVE_SECONDS = 300

_logger = logging.getLogger("sandbox.requests")


def redacted(text: str) -> str:
    return CREDENTIAL.sub(r"\1***", text)


class RedactingHandler(WSGIRequestHandler):
    def log_request(self, *args: Any, **kwargs: Any) -> None:
        # Werkzeug builds the line from `path` (falling back to `requestline`).
        self.path = redacted(self.path)
        self.requestline = redacted(self.requestline)
        super().log_request(*args, **kwargs)


class RequestLog:
    """One line per request (method, path and query with credentials masked, status)."""

    def __init__(self, app: Callable[..., Iterable[bytes]]) -> None:
        self.app = app

    def __call__(self, environ: dict[str, Any], start_response: Callable[..., Any]) -> Any:
        def logged_start(status: str, headers: list[tuple[str, str]], *rest: Any) -> Any:
            target = environ.get("RAW_URI") or environ.get("PATH_INFO", "")
            _logger.info('"%s %s %s" %s', environ.get("REQUEST_METHOD"), redacted(target),
                         environ.get("SERVER_PROTOCOL"), status.split(" ", 1)[0])
            return start_response(status, headers, *rest)

        return self.app(environ, logged_start)


def serve(app: Any, host: str, port: int, log_requests: bool) -> None:
    """Serve `app` until stopped (SIGTERM or Ctrl-C)."""
    if importlib.util.find_spec("gunicorn") is None:
        if not log_requests:
            logging.getLogger("werkzeug").setLevel(logging.WARNING)
        run_simple(host, port, app, threaded=True, use_reloader=False,
                   request_handler=RedactingHandler)
        return
    if log_requests:
        logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(message)s")
        app = RequestLog(app)
    _serve_kept_open(app, f"{host}:{port}")


def _serve_kept_open(app: Any, bind: str) -> None:
    """gunicorn with one worker of `THREADS` threads, serving `app` as built here."""
    # gunicorn comes with the host's "server" extra: imported only when present
    from gunicorn.app.base import BaseApplication

    class KeptOpen(BaseApplication):
        def load_config(self) -> None:
            options = {
                "bind": bind,
                "workers": 1,
                "threads": THREADS,
                "worker_class": "gthread",
                "keepalive": KEEP_ALIVE_SECONDS,
                "timeout": 120,
                "graceful_timeout": 3,
                # built before the fork: the merchant key exists once the port answers
                "preload_app": True,
                "accesslog": None,
                "errorlog": "-",
                "loglevel": "warning",
            }
            if "control_socket_disable" in self.cfg.settings:
                options["control_socket_disable"] = True
            for key, value in options.items():
                self.cfg.set(key, value)

        def load(self) -> Any:
            return app

    KeptOpen().run()
