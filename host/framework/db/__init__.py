"""Storage engines behind one interface, chosen by URL.

    sqlite:///var/sorvane.db          a file, relative to the working directory
    sqlite:////srv/sorvane/data.db    an absolute path
    postgresql://user:pw@host:5432/name

`open_database(url)` gives a Database; `database.cursor()` a transaction;
`host.framework.schema.init_schema(database)` creates the tables of the declared models.
"""

from __future__ import annotations

from host.framework.db.base import Cursor, Database
from host.framework.db.errors import (
    DatabaseError,
    IntegrityError,
    RetryableError,
    UniqueViolation,
)
from host.framework.db.sqlite import SqliteDatabase

__all__ = [
    "Cursor",
    "Database",
    "DatabaseError",
    "IntegrityError",
    "RetryableError",
    "UniqueViolation",
    "open_database",
]


def open_database(url: str, prepared_statements: bool = True) -> Database:
    """The database at `url`.  `prepared_statements=False` keeps psycopg from preparing
    the statements it sees often: a pooler in transaction mode (pgbouncer) hands each
    transaction another server connection, where those prepared statements do not exist."""
    scheme = url.split("://", 1)[0].lower() if "://" in url else ""
    if scheme == "sqlite":
        return SqliteDatabase(url)
    if scheme in ("postgresql", "postgres"):
        # psycopg is needed by PostgreSQL deployments only
        from host.framework.db.postgres import PostgresDatabase

        return PostgresDatabase(url, prepared_statements=prepared_statements)
    raise ValueError(
        f"unsupported database URL {url.split('@')[-1]!r}: use sqlite:///path or postgresql://..."
    )
