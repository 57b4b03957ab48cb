"""What the operator's commands share: the database, the output, and refusals."""

from __future__ import annotations

import argparse
import dataclasses
import datetime as _dt
import json
import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from host.addon import settings
from host.addon.database import prepare_database
from host.addon.operations import OperationRefused
from host.framework import http
from host.framework.db import open_database
from host.framework.environment import Environment

# Exit codes: 0 done; 1 refused (the reason on stderr); 2 a usage error (argparse's).
REFUSED = 1


def add_common(parser: argparse.ArgumentParser, json_output: bool = True) -> None:
    parser.add_argument("--db", default=settings.current.db_url,
                        help="database URL (SORVANE_DB_URL)")
    if json_output:
        parser.add_argument("--json", action="store_true",
                            help="print JSON (for scripts) instead of text")


@contextmanager
def operator_env(db_url: str) -> Iterator[Environment]:
    """An environment on the database, bound as the thread's request, committed at the end."""
    # Signing with a key of our own would only be refused: a missing key file is an error.
    settings.configure(db_url=db_url, create_merchant_key=False)
    database = open_database(db_url, prepared_statements=settings.current.db_prepared_statements)
    try:
        prepare_database(database, seed=False)
        with database.cursor() as cr:
            env = Environment(cr)
            with http.job_request(env):
                yield env
    finally:
        database.close()


def run(args: argparse.Namespace, work: Callable[[Environment], Any],
        text: Callable[[Any], Sequence[str]]) -> int:
    """Run `work` on the database and print what it gives, as text or as JSON; a refusal
    prints its reason on stderr and exits 1."""
    try:
        with operator_env(args.db) as env:
            result = work(env)
    except OperationRefused as refused:
        print(f"refused: {refused.message}", file=sys.stderr)
        return REFUSED
    if getattr(args, "json", False):
        print(json.dumps(plain(result), ensure_ascii=False, indent=2))
    else:
        for line in text(result):
            print(line)
    return 0


def plain(value: Any) -> Any:
    """Dataclasses, dates and lists as JSON values."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        fields = {f.name: plain(getattr(value, f.name)) for f in dataclasses.fields(value)}
        extras = {name: plain(getattr(value, name)) for name in ("pages", "clean", "count", "fen")
                  if isinstance(getattr(type(value), name, None), property)}
        return {**fields, **extras}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {str(key): plain(item) for key, item in value.items()}
    if isinstance(value, (_dt.date, _dt.datetime)):
        return value.isoformat()
    return value


def yuan(fen: int) -> str:
    return f"{fen / 100:.2f}"


def table(rows: Sequence[Sequence[Any]], header: Sequence[str]) -> list[str]:
    """Rows in columns as wide as their widest cell (a CJK character counts two)."""
    cells = [[str(cell) for cell in header]] + [[str(cell) for cell in row] for row in rows]
    widths = [max(_width(row[i]) for row in cells) for i in range(len(header))]
    return ["  ".join(cell + " " * (widths[i] - _width(cell)) for i, cell in enumerate(row))
            .rstrip() for row in cells]


def _width(text: str) -> int:
    return sum(2 if ord(char) > 0x2E80 else 1 for char in text)


def day(text: str) -> _dt.date:
    """An argparse type: a day as YYYY-MM-DD."""
    try:
        return _dt.date.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a day (YYYY-MM-DD): {text!r}") from None


def page_line(page: Any, what: str) -> str:
    return f"{page.total} {what}; page {page.page} of {page.pages} ({page.per_page} a page)"
