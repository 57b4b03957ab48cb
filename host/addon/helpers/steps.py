"""Short transactions inside a longer unit of work.

A poll or a reconciliation talks to outside services between its writes; it
must hold no lock while it waits.  Each write is a step of its own: it begins
a new transaction (so it reads what others committed), locks what it changes,
and commits at once.  A step that meets a concurrent writer runs again here,
so what the unit learnt from outside is not lost to a retry of the whole.
"""

from __future__ import annotations

import random
import time
from collections.abc import Callable
from typing import Any

from host.framework.db import RetryableError

STEP_TRIES = 5
PAUSE_BASE = 0.02


def end_reading(env: Any) -> None:
    """End the current transaction, which has written nothing, so that no snapshot
    or lock is kept while an outside service answers."""
    env.cr.commit()
    env.invalidate_all()


def commit_step[T](env: Any, work: Callable[[], T]) -> T:
    """Run `work` in a transaction of its own and commit it; again on a conflict."""
    end_reading(env)
    for attempt in range(1, STEP_TRIES + 1):
        try:
            result = work()
            env.cr.commit()
            return result
        except RetryableError:
            env.cr.rollback()
            env.invalidate_all()
            if attempt == STEP_TRIES:
                raise
            time.sleep(random.uniform(0.0, PAUSE_BASE * 2**attempt))
    raise AssertionError("unreachable")
