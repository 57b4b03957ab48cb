"""What both storage engines share: the Database handle and its Cursor.

A Cursor is one connection holding one transaction.  SQL uses `%s` placeholders
on both engines.  Use it as a context manager::

    with database.cursor() as cr:     # commits on success, rolls back on error
        cr.execute("SELECT id FROM sale_order WHERE name = %s", ["SO001"])
        rows = cr.fetchall()

`cr.after_end(callback)` keeps work for the moment the transaction has ended,
committed or rolled back (the API log's entries, which must outlive a rollback).

A read-only cursor (`database.cursor(readonly=True)`) opens no transaction: each
statement sees what is committed when it runs, and a statement that would write is
refused.  It spares a request that only reads the `BEGIN` and `COMMIT` (two round
trips on PostgreSQL); its `after_end` work still runs in a transaction of its own.
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable, Sequence
from typing import Any

from host.framework.db import errors
from host.framework.db.dialect import Dialect

_logger = logging.getLogger(__name__)

AFTER_END_TRIES = 5


def is_read(sql: str) -> bool:
    """Whether a statement only reads (a row lock is a write: see `lock_rows`)."""
    return sql.lstrip()[:6].upper() == "SELECT"


class ReadOnlyError(errors.DatabaseError):
    """A read-only cursor was asked to write."""


class Cursor:
    """One transaction on one pooled connection; `cr.dialect` is its engine's `Dialect`."""

    dialect: Dialect = Dialect()

    def __init__(self, database: Database, connection: Any, autocommit: bool = False,
                 readonly: bool = False) -> None:
        self.database = database
        self.connection = connection
        self.autocommit = autocommit
        self.readonly = readonly and not autocommit
        self.statement_count = 0
        self.closed = False
        # the first error of the current transaction, kept even when the caller
        # caught it: a transaction that lost a statement must not be committed
        # as if nothing happened (see `check_committable`)
        self.failure: Exception | None = None
        self._after_end: list[Callable[[Cursor], None]] = []
        # whether some callback kept for after the transaction needs one of its own
        self._after_end_transaction = False

    # -- statements --------------------------------------------------------
    def execute(self, sql: str, params: Sequence[Any] | None = None) -> Cursor:
        raise NotImplementedError

    def fetchone(self) -> tuple | None:
        return self._raw.fetchone()

    def fetchall(self) -> list[tuple]:
        return self._raw.fetchall()

    def lock_rows(self, table: str, ids: Sequence[int], columns: str = "id") -> list[tuple]:
        """Lock rows for the rest of the transaction (see the engines); the locked rows'
        `columns` where the engine reads them to lock them, else an empty list."""
        raise NotImplementedError

    def prefer_write_lock(self) -> None:
        """Take the write lock with the first statement (a unit of work run again after
        a conflict: it should wait its turn rather than conflict once more)."""

    def _refuse_write(self, sql: str) -> None:
        raise self._failed(ReadOnlyError(f"a read-only cursor cannot run: {sql.strip()[:60]}"))

    def _read_write(self) -> None:
        """Leave read-only mode: the next statement opens a transaction."""
        self.readonly = False

    def _failed(self, error: Exception) -> Exception:
        if self.failure is None and not self.autocommit:
            self.failure = error
        return error

    def check_committable(self) -> None:
        """Raise the error a conflict left behind, even if the caller swallowed it.

        A unique violation that reached the caller and was swallowed there is a
        conflict too (a concurrent insert of the same key): the unit of work runs
        again and then finds the other transaction's row.
        """
        if isinstance(self.failure, errors.RetryableError):
            raise self.failure
        if isinstance(self.failure, errors.UniqueViolation):
            raise errors.RetryableError(f"swallowed unique violation: {self.failure}")

    # -- transaction -------------------------------------------------------
    def commit(self) -> None:
        self._commit()
        self._run_after_end()

    def rollback(self) -> None:
        self._rollback()
        self._run_after_end()

    def _commit(self) -> None:
        raise NotImplementedError

    def _rollback(self) -> None:
        raise NotImplementedError

    def after_end(self, callback: Callable[[Cursor], None], one_statement: bool = False) -> None:
        """Call `callback(cr)` once the current transaction has ended, committed or not.

        The callbacks of one transaction run together in one short transaction of
        their own on this connection, right after it: what they write survives a
        rollback of the transaction that asked for it, needs no second connection,
        and never meets that transaction as a concurrent writer.  On an autocommit
        cursor the callback runs at once.  `one_statement`: the callback sends a
        single statement; when it is the only one, that statement runs alone,
        without `BEGIN` and `COMMIT` around it.
        """
        if self.autocommit:
            callback(self)
        else:
            self._after_end.append(callback)
            if not one_statement:
                self._after_end_transaction = True

    def _set_autocommit(self, autocommit: bool) -> None:
        self.autocommit = autocommit

    def _run_after_end(self) -> None:
        callbacks, self._after_end = self._after_end, []
        if not callbacks:
            return
        if self.readonly:
            self._read_write()
        alone = len(callbacks) == 1 and not self._after_end_transaction
        self._after_end_transaction = False
        if alone:
            try:
                self._set_autocommit(True)
            except Exception:  # the driver refused: a transaction of its own then
                _logger.warning("work after a transaction runs in one", exc_info=True)
                alone = False
        try:
            self._run_callbacks(callbacks)
        finally:
            if alone:
                self._set_autocommit(False)

    def _run_callbacks(self, callbacks: list[Callable[[Cursor], None]]) -> None:
        for attempt in range(1, AFTER_END_TRIES + 1):
            try:
                for callback in callbacks:
                    callback(self)
                self.commit()
                return
            except errors.RetryableError as exc:
                self._after_end = []
                if not self._rollback_after_end():
                    return
                if attempt == AFTER_END_TRIES:
                    _logger.error("work after a transaction given up after %d tries: %s",
                                  attempt, exc)
                    return
                time.sleep(0.05 * attempt)
            except Exception:
                _logger.exception("work after a transaction failed")
                self._after_end = []
                self._rollback_after_end()
                return

    def _rollback_after_end(self) -> bool:
        try:
            self._rollback()
        except Exception:  # a broken connection: close() throws it away
            _logger.warning("rollback after failed work failed", exc_info=True)
            return False
        return True

    def close(self) -> None:
        """Roll back what is left and give the connection back to the pool."""
        if self.closed:
            return
        self.closed = True
        try:
            self.rollback()
        except Exception:
            self.database._discard(self.connection)
        else:
            self.database._release(self.connection)
        self.connection = None

    def __enter__(self) -> Cursor:
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        try:
            if exc_type is None and not self.closed:
                self.commit()
        finally:
            self.close()

    def _count(self) -> None:
        self.statement_count += 1
        self.database.statement_count += 1


class Database:
    """A database reached by URL, with a small pool of idle connections.

    `statement_count` counts every statement sent, over all cursors (tests and
    benchmarks read it); `commit_count` counts committed transactions.
    """

    dialect: Dialect = Dialect()
    cursor_class: type[Cursor] = Cursor
    max_idle = 16

    def __init__(self, url: str) -> None:
        self.url = url
        self.statement_count = 0
        self.commit_count = 0
        self._idle: list[Any] = []
        self._lock = threading.Lock()
        self._closed = False

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.display_url}>"

    @property
    def display_url(self) -> str:
        """The URL without a password, for logs and messages."""
        return self.url

    # -- connections -------------------------------------------------------
    def _connect(self) -> Any:
        raise NotImplementedError

    def _usable(self, connection: Any) -> bool:
        return True

    def _acquire(self) -> Any:
        with self._lock:
            while self._idle:
                connection = self._idle.pop()
                if self._usable(connection):
                    return connection
                self._close_connection(connection)
        return self._connect()

    def _release(self, connection: Any) -> None:
        with self._lock:
            if not self._closed and len(self._idle) < self.max_idle:
                self._idle.append(connection)
                return
        self._close_connection(connection)

    def _discard(self, connection: Any) -> None:
        self._close_connection(connection)

    @staticmethod
    def _close_connection(connection: Any) -> None:
        try:
            connection.close()
        except Exception:  # already broken: nothing more to free
            pass

    def cursor(self, autocommit: bool = False, readonly: bool = False) -> Cursor:
        """A new transaction; with `autocommit`, every statement commits on its own;
        `readonly`: no transaction, and no statement that writes (see Cursor)."""
        return self.cursor_class(self, self._acquire(), autocommit=autocommit,
                                 readonly=readonly)

    def close(self) -> None:
        with self._lock:
            self._closed = True
            idle, self._idle = self._idle, []
        for connection in idle:
            self._close_connection(connection)

    # -- engine specifics used by the schema builder -------------------------
    def table_columns(self, cr: Cursor, table: str) -> set[str]:
        query, params, position = self.dialect.table_columns_query(table)
        cr.execute(query, params)
        return {row[position] for row in cr.fetchall()}
