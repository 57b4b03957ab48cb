"""Serve the sandbox: `python -m sandbox --host 127.0.0.1 --port 8070`."""

from __future__ import annotations

import argparse
import logging
import re
import sys
from typing import Any

from werkzeug.serving import WSGIRequestHandler, run_simple

from .app import create_app
from .config import SandboxConfig

# Query values that are credentials: kept out of the request log.
_CREDENTIAL = re.compile(r"((?:secret|access_token|code|key|password)=)[^&\s]+")


class RedactingHandler(WSGIRequestHandler):
    def log_request(self, *args: Any, **kwargs: Any) -> None:
        # Werkzeug builds the line from `path` (falling back to `requestline`).
        self.path = _CREDENTIAL.sub(r"\1***", self.path)
        self.requestline = _CREDENTIAL.sub(r"\1***", self.requestline)
        super().log_request(*args, **kwargs)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m sandbox", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8070)
    parser.add_argument("--quiet", action="store_true", help="do not log each request")
    args = parser.parse_args(argv)
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        parser.error("the sandbox serves the local machine only (127.0.0.1)")
    try:
        config = SandboxConfig.from_environ()
    except ValueError as exc:
        parser.error(f"bad sandbox setting: {exc}")
    app = create_app(config)
    app.merchant_public_key()  # create the merchant key up front, not during a request
    if args.quiet:
        logging.getLogger("werkzeug").setLevel(logging.WARNING)
    print(
        f"sandbox of the outside services on http://{args.host}:{args.port}/ "
        f"(merchant key {config.merchant_key_path}; GET /sandbox for the controls)",
        flush=True,
    )
    run_simple(
        args.host,
        args.port,
        app,
        threaded=True,
        use_reloader=False,
        request_handler=RedactingHandler,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
