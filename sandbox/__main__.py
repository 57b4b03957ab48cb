"""Serve the sandbox: `python -m sandbox --host 127.0.0.1 --port 8070`."""

from __future__ import annotations

import argparse
import sys

from .app import create_app
from .config import SandboxConfig
from .serving import serve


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
    print(
        f"sandbox of the outside services on http://{args.host}:{args.port}/ "
        f"(merchant key {config.merchant_key_path}; GET /sandbox for the controls)",
        flush=True,
    )
    serve(app, args.host, args.port, log_requests=not args.quiet)
    return 0


if __name__ == "__main__":
    sys.exit(main())
