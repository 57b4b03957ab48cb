"""Searching records: domains and orders turned into SQL, `search`, `read_group`."""

from __future__ import annotations

import re
from typing import TYPE_CHECKING, Any

from host.framework.domain import AND, where_clause
from host.framework.grouping import read_group
from host.framework.recordset import Recordset
from host.framework.registry import registry

if TYPE_CHECKING:
    pass

SEARCH_STATEMENTS_MAX = 1024  # statements of `search` remembered per model

_ORDER_TERM = re.compile(
    r"^\s*([a-z_][a-z0-9_]*)(?:\s+(asc|desc))?(?:\s+nulls\s+(first|last))?\s*$", re.IGNORECASE
)


class Searching(Recordset):
    """The query side of `Model`: `search`, `search_count`, `read_group`, orders."""

    __slots__ = ()

    @classmethod
    def _order_sql(cls, order: str | None, alias: str) -> str:
        key = (order, alias)
        cached = cls._order_cache.get(key)
        if cached is not None:
            return cached
        terms = []
        for term in (order or cls._order or "id").split(","):
            match = _ORDER_TERM.match(term)
            if not match:
                raise ValueError(f"Invalid order {order!r} for {cls._name}")
            name, direction, nulls = match.groups()
            field = cls._fields.get(name)
            if name != "id" and (field is None or not field.column):
                raise ValueError(f"Invalid order field {name!r} for {cls._name}")
            direction = (direction or "asc").upper()
            if name == "id":
                # never NULL: a NULLS clause would only give SQLite's sorter a key to compare
                terms.append(f'{alias}."id" {direction}')
                continue
            nulls = (nulls or ("last" if direction == "ASC" else "first")).upper()
            terms.append(f'{alias}."{name}" {direction} NULLS {nulls}')
        sql = ", ".join(terms)
        cls._order_cache[key] = sql
        return sql

    def _where(self, domain: Any) -> tuple[str, list]:
        if "active" in self._fields and not any(
            isinstance(leaf, (list, tuple)) and leaf[0] == "active" for leaf in domain or ()
        ):
            domain = AND([[("active", "=", True)], domain or []])
        return where_clause(type(self), "t", domain, self.env.cr)

    @classmethod
    def _select_from(cls, prefetch: tuple[str, ...]) -> tuple[str, tuple[Any, ...]]:
        """`SELECT ... FROM ...` of a search bringing the records that the many2one fields
        named in `prefetch` link to, and those fields' linked models (built once)."""
        found = cls._select_cache.get(prefetch)
        if found is not None:
            return found
        columns = [f"t.id, {cls._columns_sql}"]
        tables = [f'"{cls._table}" t']
        comodels = []
        for number, name in enumerate(prefetch, start=1):
            field = cls._fields.get(name)
            if field is None or field.type != "many2one" or not field.column:
                raise ValueError(f"{cls._name}.{name} is not a stored many2one to prefetch")
            comodel, alias = registry[field.comodel_name], f"p{number}"
            columns.append(f"{alias}.id, " + ", ".join(
                f'{alias}."{column}"' for column in comodel._column_names))
            tables.append(f'LEFT JOIN "{comodel._table}" {alias} ON {alias}.id = t."{name}"')
            comodels.append(comodel)
        found = (f"SELECT {', '.join(columns)} FROM {' '.join(tables)}", tuple(comodels))
        cls._select_cache[prefetch] = found
        return found

    def _search_ids(self, domain: Any, offset: int = 0, limit: int | None = None,
                    order: str | None = None, prefetch: Any = ()) -> tuple:
        where, params = self._where(domain)
        cr = self.env.cr
        prefetch = tuple(prefetch or ())
        # the columns come along: reading the found records costs no further query, nor
        # reading the records their prefetched links name (a many2one joins at most one
        # row: the rows found stay the same)
        select_from, comodels = self._select_from(prefetch)
        # the statement made once per form (the same string each time)
        key = (where, order, limit, offset, prefetch, cr.dialect.name)
        sql = self._search_sql.get(key)
        if sql is None:
            sql = (f"{select_from} WHERE {where} ORDER BY {self._order_sql(order, 't')}"
                   f"{cr.dialect.limit_offset(limit, offset)}")
            if len(self._search_sql) < SEARCH_STATEMENTS_MAX:
                self._search_sql[key] = sql
        cr.execute(sql, params)
        rows = cr.fetchall()
        self._fill_cache(rows)
        ids = tuple([row[0] for row in rows])
        if not comodels:
            return ids
        start = 1 + len(self._column_names)
        for comodel in comodels:
            # a record linked from several rows is cached once
            linked = {row[start]: row for row in rows if row[start] is not None}
            self.env[comodel._name]._fill_cache(list(linked.values()), start)
            start += 1 + len(comodel._column_names)
        return ids

    def search(self, domain: Any = None, offset: int = 0, limit: int | None = None,
               order: str | None = None, count: bool = False, prefetch: Any = ()) -> Any:
        """Records matching `domain`.  `prefetch`: names of many2one fields whose linked
        records are read in the same statement (a LEFT JOIN), so that reading them later
        costs no query of its own."""
        if count:
            return self.search_count(domain or [])
        ids = self._search_ids(domain or [], offset, limit, order, prefetch)
        return self._browse(ids)

    def search_read(self, domain: Any = None, fields: list[str] | None = None, offset: int = 0,
                    limit: int | None = None, order: str | None = None,
                    load: str | None = "_classic_read", prefetch: Any = ()) -> list[dict[str, Any]]:
        """`search` then `read`: the found rows' columns are cached by the search already."""
        return self.search(domain or [], offset, limit, order, prefetch=prefetch).read(fields,
                                                                                      load)

    def search_count(self, domain: Any = None, limit: int | None = None) -> int:
        where, params = self._where(domain or [])
        cr = self.env.cr
        cr.execute(f'SELECT count(1) FROM "{self._table}" t WHERE {where}', params)
        total = cr.fetchone()[0]
        return min(total, limit) if limit else total

    def read_group(self, domain: Any, fields: list[str], groupby: Any, offset: int = 0,
                   limit: int | None = None, orderby: str | bool = False,
                   lazy: bool = True) -> list[dict[str, Any]]:
        return read_group(self, domain, fields, groupby, offset, limit, orderby, lazy)
