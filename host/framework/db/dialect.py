"""What differs between the engines' SQL, in one object per engine that the rest asks.

The record layer writes SQL with `%s` placeholders; `database.dialect` (also
`cr.dialect`) tells it the column types, how to test "id is one of", the LIMIT
tail, case-insensitive matching, and how dates travel to the driver.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Sequence
from typing import Any


class Dialect:
    name = ""
    primary_key = ""
    # field type -> column type
    column_types: dict[str, str] = {}
    # whether the database hands out sequence numbers outside transactions
    native_sequences = False

    def __repr__(self) -> str:
        return f"<{self.name} dialect>"

    def column_type(self, field_type: str) -> str:
        return self.column_types[field_type]

    def query(self, sql: str) -> str:
        """The statement in the driver's placeholder style."""
        return sql

    def in_ids(self, column: str, ids: Sequence[int]) -> tuple[str, list[Any]]:
        """SQL test `column is one of ids`, with its parameters."""
        raise NotImplementedError

    def limit_offset(self, limit: int | None, offset: int | None) -> str:
        """The LIMIT/OFFSET tail of a query."""
        sql = ""
        if limit:
            sql += f" LIMIT {int(limit)}"
        if offset:
            sql += f" OFFSET {int(offset)}"
        return sql

    def ilike(self, text: str) -> str:
        """Case-insensitive match of `text` against one pattern parameter."""
        return f"{text} ILIKE %s"

    def aggregate(self, function: str, column: str) -> str:
        if function == "count_distinct":
            return f"count(DISTINCT {column})"
        return f"{function}({column})"

    def date_param(self, value: _dt.date) -> Any:
        return value

    def datetime_param(self, value: _dt.datetime) -> Any:
        return value

    def table_columns_query(self, table: str) -> tuple[str, list[Any], int]:
        """A query listing the columns of `table`, its parameters, and the name's position."""
        raise NotImplementedError

    def schema_lock_query(self) -> str | None:
        """A statement that makes concurrent schema builders wait for each other."""
        return None


class SqliteDialect(Dialect):
    name = "sqlite"
    primary_key = "INTEGER PRIMARY KEY AUTOINCREMENT"
    column_types = {
        "char": "TEXT", "text": "TEXT", "selection": "TEXT",
        "integer": "INTEGER", "float": "REAL", "boolean": "INTEGER", "date": "TEXT",
        "datetime": "TEXT", "many2one": "INTEGER",
    }
    # SQLite's limit on the variables of one statement is far above what we send
    max_variables = 30000
    # statements translated, by their text: the record layer sends the same few again and
    # again (a search's statement is one string object each time: see `_search_ids`)
    _queries: dict[str, str] = {}
    _QUERIES_MAX = 4096

    def query(self, sql: str) -> str:
        found = self._queries.get(sql)
        if found is None:
            found = sql.replace("%s", "?").replace("%%", "%")
            if len(self._queries) < self._QUERIES_MAX:
                self._queries[sql] = found
        return found

    def in_ids(self, column: str, ids: Sequence[int]) -> tuple[str, list[Any]]:
        if not ids:
            return "FALSE", []
        if len(ids) > self.max_variables:
            raise ValueError("too many ids in one statement")
        return f"{column} IN ({','.join(['%s'] * len(ids))})", list(ids)

    def limit_offset(self, limit: int | None, offset: int | None) -> str:
        if offset and not limit:
            return f" LIMIT -1 OFFSET {int(offset)}"  # SQLite needs a LIMIT before an OFFSET
        return super().limit_offset(limit, offset)

    def ilike(self, text: str) -> str:
        return f"lower({text}) LIKE lower(%s)"

    def aggregate(self, function: str, column: str) -> str:
        if function in ("bool_and", "bool_or"):
            return f"{'min' if function == 'bool_and' else 'max'}({column})"
        return super().aggregate(function, column)

    def date_param(self, value: _dt.date) -> Any:
        return value.strftime("%Y-%m-%d")  # SQLite keeps dates as ISO texts

    def datetime_param(self, value: _dt.datetime) -> Any:
        return value.isoformat(" ")

    def table_columns_query(self, table: str) -> tuple[str, list[Any], int]:
        return f'PRAGMA table_info("{table}")', [], 1


_INT8_MIN, _INT8_MAX = -(2**63), 2**63 - 1


class PostgresDialect(Dialect):
    name = "postgresql"
    primary_key = "SERIAL PRIMARY KEY"
    column_types = {
        "char": "VARCHAR", "text": "TEXT", "selection": "VARCHAR",
        "integer": "INTEGER", "float": "DOUBLE PRECISION", "boolean": "BOOLEAN",
        "date": "DATE", "datetime": "TIMESTAMP", "many2one": "INTEGER",
    }
    native_sequences = True
    _SCHEMA_LOCK = 70316016  # advisory lock: one schema builder at a time

    def in_ids(self, column: str, ids: Sequence[int]) -> tuple[str, list[Any]]:
        if not ids:
            return "FALSE", []
        ids = list(ids)
        if all(type(i) is int for i in ids) and _INT8_MIN <= min(ids) and max(ids) <= _INT8_MAX:
            # the array as one text parameter: psycopg's list adapter inspects every
            # element on every call (about a fifth of such a statement's CPU)
            return f"{column} = ANY(%s::int8[])", ["{" + ",".join(map(str, ids)) + "}"]
        return f"{column} = ANY(%s)", [ids]

    def table_columns_query(self, table: str) -> tuple[str, list[Any], int]:
        return ("SELECT column_name FROM information_schema.columns"
                " WHERE table_schema = current_schema() AND table_name = %s", [table], 0)

    def schema_lock_query(self) -> str | None:
        return f"SELECT pg_advisory_xact_lock({self._SCHEMA_LOCK})"


SQLITE = SqliteDialect()
POSTGRESQL = PostgresDialect()
