"""What every operation shares: the refusal, pages of results, money in fen, times."""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from host.addon.helpers.steps import commit_step
from host.framework import clock
from host.framework.db import RetryableError, UniqueViolation

# Times shown to operators are Shanghai's (the records keep naive UTC).
SHANGHAI = _dt.timezone(_dt.timedelta(hours=8))
PER_PAGE = 50
MAX_PER_PAGE = 500


class LockRowMadeMeanwhile(UniqueViolation, RetryableError):
    """Another transaction made a lock's row after ours began: run the step again."""


class OperationRefused(Exception):
    """The operation was refused; `message` says why, in the words to show."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


@dataclass
class Page[T]:
    """One page of a longer list: `rows`, and how many match in all (`total`)."""

    rows: list[T]
    total: int
    page: int
    per_page: int
    sums: dict[str, int] = field(default_factory=dict)

    @property
    def pages(self) -> int:
        return max(1, -(-self.total // self.per_page))


def paging(page: Any, per_page: Any) -> tuple[int, int, int]:
    """(page, per_page, offset) from what a caller asked, within bounds."""
    try:
        page_number = max(1, int(page))
    except (TypeError, ValueError):
        page_number = 1
    try:
        size = min(MAX_PER_PAGE, max(1, int(per_page)))
    except (TypeError, ValueError):
        size = PER_PAGE
    return page_number, size, (page_number - 1) * size


def fen(yuan: Any) -> int:
    """A recorded amount in yuan as whole fen."""
    return round((yuan or 0.0) * 100)


def shown_time(moment: Any) -> str:
    """A stored UTC time as Shanghai's "%Y-%m-%d %H:%M:%S" (empty when unset)."""
    if not moment:
        return ""
    return moment.replace(tzinfo=_dt.UTC).astimezone(SHANGHAI).strftime("%Y-%m-%d %H:%M:%S")


def day_start_utc(day: _dt.date) -> _dt.datetime:
    """The naive UTC moment at which Shanghai's `day` begins."""
    start = _dt.datetime.combine(day, _dt.time(), tzinfo=SHANGHAI)
    return start.astimezone(_dt.UTC).replace(tzinfo=None)


def today_shanghai() -> _dt.date:
    return clock.now().replace(tzinfo=_dt.UTC).astimezone(SHANGHAI).date()


def run_step[T](env: Any, work: Callable[[], T]) -> T:
    """`work` in a short transaction of its own, committed (again on a conflict); a refusal
    rolls it back, so it changes nothing and holds no lock."""
    try:
        return commit_step(env, work)
    except OperationRefused:
        env.cr.rollback()
        env.invalidate_all()
        raise


def hold_named_lock(env: Any, key: str) -> None:
    """Hold a lock named `key` to the end of the transaction, whatever the records.

    A settings row stands for it: made once, then locked and written, so that on
    PostgreSQL a second holder waits, then runs its step again and sees the first
    one's work.
    """
    params = env["ir.config_parameter"].sudo()
    row = params.search([("key", "=", key)], limit=1)
    if not row:
        try:
            row = params.create({"key": key, "value": ""})
        except UniqueViolation as exc:
            # Made meanwhile by another holder: the step runs again and finds it.
            raise LockRowMadeMeanwhile(str(exc)) from exc
    row.lock_for_update()
    row.value = clock.now().isoformat()
