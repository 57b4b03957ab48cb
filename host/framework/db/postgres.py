"""PostgreSQL engine (psycopg 3), transactions in REPEATABLE READ like the mature framework.

Two transactions that change the same row conflict: the later one gets a
serialization failure, raised as RetryableError, and the unit of work runs again.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from typing import Any

import psycopg
from psycopg import errors as pg_errors

from host.framework.db import errors
from host.framework.db.base import Cursor, Database, is_read
from host.framework.db.dialect import POSTGRESQL

CONNECT_TIMEOUT = 10
_RETRYABLE = (pg_errors.SerializationFailure, pg_errors.DeadlockDetected,
              pg_errors.LockNotAvailable)


def _translate(exc: psycopg.Error) -> errors.DatabaseError:
    message = str(exc).strip()
    if isinstance(exc, _RETRYABLE):
        return errors.RetryableError(message)
    if isinstance(exc, pg_errors.UniqueViolation):
        return errors.UniqueViolation(message)
    if isinstance(exc, psycopg.IntegrityError):
        return errors.IntegrityError(message)
    return errors.DatabaseError(message)


class PostgresCursor(Cursor):
    dialect = POSTGRESQL

    def __init__(self, database: Database, connection: Any, autocommit: bool = False,
                 readonly: bool = False) -> None:
        super().__init__(database, connection, autocommit, readonly)
        # a read-only cursor's statements run on their own, as in autocommit
        driver_autocommit = autocommit or self.readonly
        if connection.autocommit != driver_autocommit:
            connection.autocommit = driver_autocommit
        self._raw = connection.cursor()

    def _set_autocommit(self, autocommit: bool) -> None:
        self.connection.autocommit = autocommit or self.readonly
        super()._set_autocommit(autocommit)

    def _read_write(self) -> None:
        super()._read_write()
        if not self.autocommit:
            self.connection.autocommit = False

    def execute(self, sql: str, params: Sequence[Any] | None = None) -> Cursor:
        if self.readonly and not is_read(sql):
            self._refuse_write(sql)
        self._count()
        try:
            self._raw.execute(sql, params or None)
        except psycopg.Error as exc:
            raise self._failed(_translate(exc)) from exc
        return self

    def lock_rows(self, table: str, ids: Sequence[int], columns: str = "id") -> list[tuple]:
        if not ids:
            return []
        if self.readonly:
            self._refuse_write(f"lock {table}")
        test, params = self.dialect.in_ids("id", ids)
        self.execute(f'SELECT {columns} FROM "{table}" WHERE {test} FOR UPDATE', params)
        return self.fetchall()

    def _commit(self) -> None:
        self.check_committable()
        if self.failure is not None:
            # PostgreSQL aborted the transaction at the failed statement: what the
            # caller did afterwards cannot be committed
            failure, self.failure = self.failure, None
            self.rollback()
            raise errors.DatabaseError(f"transaction aborted by an earlier error: {failure}")
        if self.connection.info.transaction_status == psycopg.pq.TransactionStatus.IDLE:
            self.database.commit_count += 1
            return  # nothing begun (read-only, or no statement): nothing to send
        self._count()
        try:
            self.connection.commit()
        except psycopg.Error as exc:
            raise _translate(exc) from exc
        self.database.commit_count += 1

    def _rollback(self) -> None:
        self.failure = None
        if self.connection.info.transaction_status == psycopg.pq.TransactionStatus.IDLE:
            return  # nothing begun since the last commit
        self._count()
        self.connection.rollback()


class PostgresDatabase(Database):
    dialect = POSTGRESQL
    cursor_class = PostgresCursor

    def __init__(self, url: str, prepared_statements: bool = True) -> None:
        super().__init__(url)
        # None: never prepare (behind a transaction-mode pooler); else psycopg's default
        self.prepare_threshold: int | None = 5 if prepared_statements else None

    @property
    def display_url(self) -> str:
        return re.sub(r"://([^:/@]*):[^@]*@", r"://\1:***@", self.url)

    def _connect(self) -> Any:
        try:
            connection = psycopg.connect(self.url, connect_timeout=CONNECT_TIMEOUT,
                                         prepare_threshold=self.prepare_threshold)
        except psycopg.Error as exc:
            raise errors.DatabaseError(
                f"cannot connect to {self.display_url}: {str(exc).strip()}"
            ) from None
        connection.isolation_level = psycopg.IsolationLevel.REPEATABLE_READ
        return connection

    def _usable(self, connection: Any) -> bool:
        return not connection.closed and (
            connection.info.transaction_status == psycopg.pq.TransactionStatus.IDLE
        )
