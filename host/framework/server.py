"""Running the WSGI application: Werkzeug's threaded server, or gunicorn with worker processes.

Both take an app factory, a function without arguments that opens the database
and returns the `http.Application`.  Under gunicorn every worker process calls it
after the fork, so each worker has its own database connections.

    serve_dev(make_app, '127.0.0.1', 8069)                 # one process, a thread per request
    serve_prod(make_app, '0.0.0.0', 8069, workers=4)       # PostgreSQL deployments
    server = start_in_thread(app)                          # tests: server.url, server.stop()
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Callable
from typing import Any

from werkzeug.serving import WSGIRequestHandler, make_server, run_simple

_logger = logging.getLogger(__name__)

AppFactory = Callable[[], Any]


def serve_dev(app_factory: AppFactory, host: str = "127.0.0.1", port: int = 8069) -> None:
    """Serve on Werkzeug's threaded development server until interrupted."""
    app = app_factory()
    _logger.info("serving on http://%s:%s (development server)", host, port)
    # The application writes the one access line of each request itself.
    run_simple(host, port, app, threaded=True, use_reloader=False, use_debugger=False,
               request_handler=_QuietHandler)


def serve_prod(app_factory: AppFactory, host: str = "127.0.0.1", port: int = 8069,
               workers: int = 2, threads: int = 4, timeout: int = 120,
               on_worker_exit: Callable[[int], None] | None = None) -> None:
    """Serve with gunicorn: `workers` processes of `threads` threads each.

    `on_worker_exit(pid)` runs in the master when a worker has ended.
    """
    from gunicorn.app.base import BaseApplication
    from gunicorn.glogging import Logger

    class _RootLogger(Logger):
        """gunicorn's logger, writing through the root logger's handlers, not its own."""

        def setup(self, cfg: Any) -> None:
            super().setup(cfg)
            for logger in (self.error_log, self.access_log):
                logger.handlers = []
                logger.propagate = True

    class _Gunicorn(BaseApplication):
        def load_config(self) -> None:
            options = {
                "bind": f"{host}:{port}",
                "workers": workers,
                "threads": threads,
                "worker_class": "gthread" if threads > 1 else "sync",
                "timeout": timeout,
                "graceful_timeout": 30,
                "preload_app": False,
                "accesslog": None,
                "errorlog": "-",
            }
            if on_worker_exit is not None:
                options["child_exit"] = lambda server, worker: on_worker_exit(worker.pid)
            if logging.getLogger().handlers:
                # gunicorn's own lines go where and as the host's go (JSON lines included)
                options["logger_class"] = _RootLogger
            # newer gunicorn listens on a control socket, by default one path per user
            # (~/.gunicorn): two instances of one user would share it; we use none.
            if "control_socket_disable" in self.cfg.settings:
                options["control_socket_disable"] = True
            for key, value in options.items():
                self.cfg.set(key, value)

        def load(self) -> Any:
            return app_factory()

    _logger.info("serving on http://%s:%s with %d workers", host, port, workers)
    _Gunicorn().run()


class _QuietHandler(WSGIRequestHandler):
    """No access-log line per request (errors are still logged)."""

    def log_request(self, code: int | str = "-", size: int | str = "-") -> None:
        return None


class ThreadedServer:
    """A development server running in a background thread (tests, benchmarks)."""

    # how often the serving loop looks for `stop`: short, so that stopping is quick
    POLL_INTERVAL = 0.05

    def __init__(self, app: Any, host: str = "127.0.0.1", port: int = 0,
                 name: str = "sorvane-http") -> None:
        self.server = make_server(host, port, app, threaded=True, request_handler=_QuietHandler)
        self.host = host
        self.port = self.server.server_port
        self.url = f"http://{host}:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, name=name, daemon=True,
                                       kwargs={"poll_interval": self.POLL_INTERVAL})

    def start(self) -> ThreadedServer:
        self.thread.start()
        return self

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


def start_in_thread(app: Any, host: str = "127.0.0.1", port: int = 0,
                    name: str = "sorvane-http") -> ThreadedServer:
    """Serve `app` from a background thread on a free port, without an access log line
    per request; call `.stop()` when done."""
    return ThreadedServer(app, host, port, name).start()
