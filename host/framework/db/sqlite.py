"""SQLite engine: one file, WAL mode, one connection per open cursor.

Transactions start lazily with the first statement (deferred), so readers never
wait.  A writer waits up to `busy_timeout` for the write lock; a transaction
whose snapshot went stale before it could write gets SQLITE_BUSY at once, which
is raised as RetryableError so the caller runs the unit of work again.
"""

from __future__ import annotations

import os
import sqlite3
from collections.abc import Sequence
from typing import Any

from host.framework.db import errors
from host.framework.db.base import Cursor, Database, is_read
from host.framework.db.dialect import SQLITE

_RETRYABLE = {"SQLITE_BUSY", "SQLITE_BUSY_SNAPSHOT", "SQLITE_BUSY_RECOVERY", "SQLITE_LOCKED",
              "SQLITE_LOCKED_SHAREDCACHE", "SQLITE_BUSY_TIMEOUT"}


def _translate(exc: sqlite3.Error) -> errors.DatabaseError:
    name = getattr(exc, "sqlite_errorname", "") or ""
    if name in _RETRYABLE or "database is locked" in str(exc):
        return errors.RetryableError(str(exc))
    if isinstance(exc, sqlite3.IntegrityError):
        if name in ("SQLITE_CONSTRAINT_UNIQUE", "SQLITE_CONSTRAINT_PRIMARYKEY"):
            return errors.UniqueViolation(str(exc))
        return errors.IntegrityError(str(exc))
    return errors.DatabaseError(str(exc))


class SqliteCursor(Cursor):
    dialect = SQLITE

    def __init__(self, database: Database, connection: Any, autocommit: bool = False,
                 readonly: bool = False) -> None:
        super().__init__(database, connection, autocommit, readonly)
        self._raw = connection.cursor()
        self._begun = False
        self._begin_mode = ""

    def _begin(self, mode: str = "") -> None:
        self._count()
        try:
            self._raw.execute(f"BEGIN {mode}")
        except sqlite3.Error as exc:
            raise self._failed(_translate(exc)) from exc
        self._begun = True

    def execute(self, sql: str, params: Sequence[Any] | None = None) -> Cursor:
        if self.readonly:
            if not is_read(sql):
                self._refuse_write(sql)
        elif not self.autocommit and not self._begun:
            self._begin(self._begin_mode)
        self._count()
        query = self.dialect.query(sql)
        try:
            self._raw.execute(query, params or ())
        except sqlite3.Error as exc:
            raise self._failed(_translate(exc)) from exc
        return self

    def lock_rows(self, table: str, ids: Sequence[int], columns: str = "id") -> list[tuple]:
        # SQLite has no row locks: take the database's write lock now, so that a
        # second transaction asking for it waits until this one ends.  Nothing is read.
        if self.autocommit:
            return []
        if self.readonly:
            self._refuse_write(f"lock {table}")
        if not self._begun:
            self._begin("IMMEDIATE")
        else:
            self.execute("DELETE FROM sorvane_write_lock WHERE id < 0")
        return []

    def prefer_write_lock(self) -> None:
        # a read transaction cannot wait for the write lock (SQLite refuses the
        # upgrade at once): waiting at BEGIN IMMEDIATE is what makes a retry succeed
        self._begin_mode = "IMMEDIATE"

    def _commit(self) -> None:
        self.check_committable()
        self.failure = None
        if self._begun:
            self._begun = False
            self._count()
            try:
                self._raw.execute("COMMIT")
            except sqlite3.Error as exc:
                self._rollback_quietly()
                raise _translate(exc) from exc
        self.database.commit_count += 1

    def _rollback_quietly(self) -> None:
        try:
            if self.connection.in_transaction:
                self._raw.execute("ROLLBACK")
        except sqlite3.Error:
            pass

    def _rollback(self) -> None:
        self.failure = None
        if self._begun or self.connection.in_transaction:
            self._begun = False
            self._count()
            self._raw.execute("ROLLBACK")


class SqliteDatabase(Database):
    dialect = SQLITE
    cursor_class = SqliteCursor
    busy_timeout = 10.0

    def __init__(self, url: str) -> None:
        super().__init__(url)
        path = url.split("://", 1)[1]
        if path.startswith("/"):
            path = path[1:]  # sqlite:///var/x.db is relative; sqlite:////abs/x.db absolute
        if not path:
            raise ValueError(f"no file in database URL {url!r}")
        self.path = os.path.abspath(path)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        connection = self._connect()
        try:
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute(
                "CREATE TABLE IF NOT EXISTS sorvane_write_lock (id INTEGER PRIMARY KEY)"
            )
        finally:
            connection.close()

    def _connect(self) -> Any:
        connection = sqlite3.connect(
            self.path, timeout=self.busy_timeout, isolation_level=None, check_same_thread=False
        )
        connection.execute("PRAGMA foreign_keys=ON")
        connection.execute("PRAGMA synchronous=NORMAL")
        connection.execute("PRAGMA case_sensitive_like=ON")
        return connection

    def _usable(self, connection: Any) -> bool:
        return not connection.in_transaction
