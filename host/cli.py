"""`python -m host`: serve the addon, seed the demo data, or run everything locally.

    sorvane run                 sandbox on :8070 + host on :8069, SQLite in the data
                                directory (SORVANE_DATA_DIR), demo data
    sorvane serve [--workers N] the host alone (Werkzeug, or gunicorn with workers);
                                refuses the sandbox's secrets unless
                                --allow-sandbox-secrets says otherwise
    sorvane seed                tables, sequences and demo data, then exit
    sorvane reconcile           one pass of reconciliation with WeChat Pay (cron)
    sorvane orders | refund | coupons | catalogue ...
                                the operator's work from the command line (--help on each)

`sorvane` is the installed command; `python -m host` is the same.
"""

from __future__ import annotations

import argparse
import logging
import os
import signal
import subprocess
import sys
import tempfile
from collections.abc import Sequence
from typing import Any

import sorvane
from host.addon import metrics, page, settings
from host.addon.application import make_app
from host.addon.database import prepare_database
from host.addon.deployment_check import problems
from host.addon.helpers.wechatpay import merchant_key
from host.addon.operators import load_or_create_token
from host.addon.reconcile import Reconciler, reconcile
from host.commands import add_operator_commands
from host.framework import logs, server
from host.framework.db import open_database
from host.processes import (
    pair_platform_key,
    port_taken,
    start_sandbox,
    stop_process,
    wait_until_answers,
)

SANDBOX_START_TIMEOUT = 20.0


def _say(text: str) -> None:
    print(text, flush=True)


def _open_prepared(db_url: str, seed: bool) -> tuple[Any, bool]:
    database = _open(db_url)
    seeded = prepare_database(database, seed=seed)
    return database, seeded


def _open(db_url: str) -> Any:
    return open_database(db_url, prepared_statements=settings.current.db_prepared_statements)


def _merchant_key_ready() -> str:
    """Create the merchant key file now when it is missing, not during a payment."""
    merchant_key()
    return settings.current.wechatpay_private_key_path


def build_app(database: Any) -> Any:
    """The WSGI application serving every addon controller on `database`."""
    return make_app(database)


def _serve(database: Any, host: str, port: int, workers: int, quiet: bool = False) -> None:
    if quiet:
        logging.getLogger("werkzeug").setLevel(logging.WARNING)
        logging.getLogger("sorvane.access").setLevel(logging.WARNING)
        logging.getLogger("sorvane.outbound").setLevel(logging.WARNING)
    if workers > 0:
        url = database.url
        # Each worker process opens its own connections after the fork.
        database.close()
        server.serve_prod(lambda: build_app(_open(url)), host, port, workers=workers,
                          on_worker_exit=metrics.worker_exited)
        return
    server.serve_dev(lambda: build_app(database), host, port)


# --- commands ---------------------------------------------------------------


def cmd_seed(args: argparse.Namespace) -> int:
    database, seeded = _open_prepared(args.db, seed=True)
    database.close()
    _say(f"demo data {'written to' if seeded else 'already in'} {database.display_url}")
    return 0


def _secrets_refused(allow_sandbox: bool) -> bool:
    """Say what is wrong with the secrets; True when serve must not start."""
    found = problems(settings.current)
    if not found:
        return False
    if allow_sandbox:
        _say("WARNING: serving with sandbox or unchecked secrets (--allow-sandbox-secrets):")
        for problem in found:
            _say(f"WARNING:   {problem}")
        _say("WARNING: anyone can forge payment notifications to this host; trials only")
        return False
    for problem in found:
        _say(f"error: {problem}")
    _say("serve refuses to start on these secrets; a trial against the sandbox may pass "
         "--allow-sandbox-secrets (or SORVANE_ALLOW_SANDBOX_SECRETS=1)")
    return True


def cmd_serve(args: argparse.Namespace) -> int:
    allow_sandbox = args.allow_sandbox_secrets or settings.current.allow_sandbox_secrets
    if _secrets_refused(allow_sandbox):
        return 2
    if port_taken(args.host, args.port):
        _say(f"error: {args.host}:{args.port} is taken; choose another with --port")
        return 1
    # Several hosts share one merchant key: a host that lost the file must not
    # sign with a key of its own (only a sandbox trial creates one).
    settings.serve_at(args.host, args.port, db_url=args.db, create_merchant_key=allow_sandbox)
    database, seeded = _open_prepared(args.db, seed=args.seed)
    if allow_sandbox:
        _merchant_key_ready()
    _say(f"records in {database.display_url}" + (" (demo data written)" if seeded else ""))
    mode = f"gunicorn, {args.workers} workers" if args.workers else "Werkzeug, threaded"
    _say(f"host serving http://{args.host}:{args.port}/api/... ({mode}); Ctrl-C stops it")
    try:
        _serve(database, args.host, args.port, args.workers)
    except KeyboardInterrupt:
        pass
    except OSError as exc:
        _say(f"error: cannot listen on {args.host}:{args.port}: {exc.strerror or exc}")
        return 1
    return 0


def _operator_token_ready() -> str:
    """The operator token of `run`: from the settings, or the one kept in the data directory."""
    if not settings.current.operator_tokens:
        token = load_or_create_token(settings.current.operator_token_path)
        settings.configure(operator_tokens=(token,))
    return settings.current.operator_tokens[0]


def cmd_reconcile(args: argparse.Namespace) -> int:
    settings.configure(db_url=args.db)
    database, _ = _open_prepared(args.db, seed=False)
    try:
        report = reconcile(database)
    finally:
        database.close()
    _say(f"reconciled {database.display_url}: {report.summary()}")
    return 1 if report.errors else 0


def _start_sandbox(host: str, port: int) -> subprocess.Popen:
    env = dict(os.environ)
    # The sandbox keeps its own key beside the host's, whatever folder we run in.
    env.setdefault("SORVANE_DATA_DIR", settings.current.data_dir)
    env.setdefault("SORVANE_WECHATPAY_PRIVATE_KEY", settings.current.wechatpay_private_key_path)
    env.setdefault("SORVANE_APIV3_KEY", settings.current.apiv3_key)
    return start_sandbox(host, port, env)


def cmd_run(args: argparse.Namespace) -> int:
    for what, host, port, option in (
        ("host", args.host, args.port, "--port"),
        ("sandbox", args.sandbox_host, args.sandbox_port, "--sandbox-port"),
    ):
        if port_taken(host, port):
            _say(f"error: {host}:{port} for the {what} is taken; choose another with {option}")
            return 1
    sandbox_url = f"http://{args.sandbox_host}:{args.sandbox_port}"
    settings.serve_at(args.host, args.port, db_url=args.db,
                      **settings.sandbox_services(sandbox_url, keep_environment=True))
    if not settings.named_in_environment("SORVANE_FRONTEND_PAGE_URL"):
        # The page is this host's own: signed at the address it is served from.
        settings.configure(frontend_page_url=f"http://{args.host}:{args.port}{page.PAGE_PREFIX}"
                                             "index.html")
    key_path = _merchant_key_ready()
    operator_token = _operator_token_ready()
    database, seeded = _open_prepared(args.db, seed=True)
    sandbox = _start_sandbox(args.sandbox_host, args.sandbox_port)
    reconciler = None
    try:
        if not wait_until_answers(sandbox_url + "/sandbox", sandbox, SANDBOX_START_TIMEOUT):
            why = "it exited" if sandbox.poll() is not None else "no answer"
            _say(f"error: the sandbox did not start on {sandbox_url} ({why}; is the port taken?)")
            return 1
        if not settings.named_in_environment("SORVANE_WECHATPAY_PLATFORM_KEY"):
            serial = pair_platform_key(sandbox_url, settings.current.wechatpay_platform_key_path)
            settings.configure(wechatpay_platform_serial=serial)
        host_url = f"http://{args.host}:{args.port}"
        _say("")
        _say("sorvane is running")
        rows = [
            ("page", f"{settings.current.frontend_page_url}  (the customer's page: open it in a "
                     "browser)"),
            ("host", f"{host_url}/api/...  (POST routes of the five controllers)"),
            ("back office", f"{host_url}/backoffice  (sign in with the operator token)"),
            ("sandbox", f"{sandbox_url}/sandbox  (outside services, journal and switches)"),
            ("records", database.display_url + ("  (demo data written)" if seeded else "")),
            ("merchant key", str(key_path)),
            ("operator token", operator_token),
            ("", "(the back office's sign-in; back-office routes: "
                 "Authorization: Bearer <token>)"),
            ("demo coupons", "DEMO-0001 .. DEMO-0020"),
        ]
        width = max(len(label) for label, _ in rows) + 2
        for label, value in rows:
            _say(f"  {label:<{width}}{value}")
        _say("try:")
        _say(f"  curl -X POST -d token=x {host_url}/api/post_user_token")
        _say("Ctrl-C stops both.")
        _say("")
        interval = settings.current.reconcile_interval
        if interval > 0:
            reconciler = Reconciler(database, interval).start()
        _serve(database, args.host, args.port, workers=0, quiet=not args.verbose)
    except KeyboardInterrupt:
        pass
    except OSError as exc:
        _say(f"error: the host cannot listen on {args.host}:{args.port}: {exc.strerror or exc}")
        return 1
    finally:
        if reconciler is not None:
            reconciler.stop()
        stop_process(sandbox)
        database.close()
        _say("stopped the host and the sandbox")
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="sorvane", description="The meal-ordering back end on the host framework."
    )
    parser.add_argument("--version", action="version", version=f"sorvane {sorvane.__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    current = settings.current

    serve = commands.add_parser("serve", help="serve the addon's routes")
    serve.add_argument("--db", default=current.db_url, help="database URL (SORVANE_DB_URL)")
    serve.add_argument("--host", default=current.host, help="address to listen on")
    serve.add_argument("--port", type=int, default=current.port, help="port to listen on")
    serve.add_argument(
        "--workers", type=int, default=current.workers,
        help="gunicorn worker processes (0: Werkzeug's threaded server)",
    )
    serve.add_argument("--seed", action="store_true", help="write the demo data when missing")
    serve.add_argument(
        "--allow-sandbox-secrets", action="store_true",
        help="serve even on the sandbox's public secrets (trials only;"
             " or SORVANE_ALLOW_SANDBOX_SECRETS=1)",
    )
    serve.set_defaults(func=cmd_serve)

    seed = commands.add_parser("seed", help="create the tables and write the demo data once")
    seed.add_argument("--db", default=current.db_url, help="database URL (SORVANE_DB_URL)")
    seed.set_defaults(func=cmd_seed)

    run = commands.add_parser("run", help="sandbox + host on this machine with demo data")
    run.add_argument("--db", default=current.db_url, help="database URL (SORVANE_DB_URL)")
    run.add_argument("--host", default="127.0.0.1")
    run.add_argument("--port", type=int, default=current.port)
    run.add_argument("--sandbox-host", default="127.0.0.1")
    run.add_argument(
        "--sandbox-port", type=int, default=current.sandbox_port
    )
    run.add_argument("--verbose", action="store_true", help="log every request")
    run.set_defaults(func=cmd_run)

    reconcile = commands.add_parser(
        "reconcile", help="ask WeChat Pay about unconfirmed payments and refunds, once"
    )
    reconcile.add_argument("--db", default=current.db_url, help="database URL (SORVANE_DB_URL)")
    reconcile.set_defaults(func=cmd_reconcile)

    add_operator_commands(commands)

    # Listed here for --help; host/__main__.py hands `demo` to host/demo.py.
    commands.add_parser("demo", help="walk one typical order over HTTP, narrated")
    return parser


# Optional drivers and the extra of the distribution that brings each.
EXTRAS = {"psycopg": "postgres", "gunicorn": "server"}


def _interrupt(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt


def _metrics_directory(workers: int) -> None:
    """Gunicorn workers add their metrics up through files in one fresh directory.

    Set before any metric exists: the library picks its storage when it loads.
    """
    if workers <= 0 or os.environ.get("PROMETHEUS_MULTIPROC_DIR"):
        return
    os.environ["PROMETHEUS_MULTIPROC_DIR"] = tempfile.mkdtemp(prefix="sorvane-metrics-")


def main(argv: Sequence[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command in ("serve", "run"):
        logs.configure()
        _metrics_directory(getattr(args, "workers", 0))
    if args.command == "run":
        local = ("127.0.0.1", "localhost", "::1")
        if args.host not in local or args.sandbox_host not in local:
            parser.error("run serves this machine only: --host and --sandbox-host must be local")
        # Stopped by a signal, `run` still takes the sandbox down with it.
        signal.signal(signal.SIGTERM, _interrupt)
    try:
        return args.func(args)
    except ModuleNotFoundError as exc:
        extra = EXTRAS.get((exc.name or "").split(".")[0])
        if extra is None:
            raise
        _say(f"error: {exc.name} is not installed: pip install 'sorvane[{extra}]'")
        return 2
