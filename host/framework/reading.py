"""Reading records: the environment's cache, filled a batch of records at a time.

Reading a field of one record fetches that column (or link) for up to
`PREFETCH_MAX` records of the same recordset that lack it, in one query;
searching fills the cache with the found rows as well.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any

from host.framework import fields
from host.framework.exceptions import MissingError
from host.framework.recordset import Recordset
from host.framework.registry import registry

if TYPE_CHECKING:
    from host.framework.models import Model

PREFETCH_MAX = 1000
READ_PLANS_MAX = 256  # lists of field names remembered per model (see `_read_plan`)
_ABSENT = object()


class _RelationalPrefetch:
    """Ids to prefetch together with a linked record: the same link of the sibling records."""

    __slots__ = ("cache", "field", "source")

    def __init__(self, cache: dict, field: str, source: Iterable[int]) -> None:
        self.cache = cache
        self.field = field
        self.source = source

    def __iter__(self) -> Iterator[int]:
        seen: set[int] = set()
        cache, name = self.cache, self.field
        for source_id in self.source:
            row = cache.get(source_id)
            if row is None or name not in row:
                continue
            value = row[name]
            for linked in (value,) if isinstance(value, int) else (value or ()):
                if linked not in seen:
                    seen.add(linked)
                    yield linked


class _ReadPlan:
    """The fields a `read()` of some names gives, as it needs them."""

    __slots__ = ("columns_only", "conversions", "fields", "links")

    def __init__(self, wanted: list[fields.Field]) -> None:
        self.fields = wanted
        # whether all are stored columns (then read straight from the cached rows)
        self.columns_only = all(field.column for field in wanted)
        # (name, the driver's types to convert, conversion) of each
        self.conversions = [(field.name, field.raw_types, field.from_column)
                            for field in wanted]
        self.links = [field for field in wanted if field.type == "many2one"]


class Reading(Recordset):
    """The cache side of `Model`: field reads, prefetch, `read`, `exists`, invalidation."""

    __slots__ = ()

    def exists(self) -> Model:
        if not self._ids:
            return self
        found = set(self._existing_ids(self._ids))
        return self._browse(tuple(i for i in self._ids if i in found), self._prefetch_ids)

    def _existing_ids(self, ids: Iterable[int]) -> list[int]:
        cache = self.env.model_cache(self._name)
        ids = list(ids)
        missing = [i for i in ids if i not in cache]
        found = [i for i in ids if i in cache]
        cr = self.env.cr
        for start in range(0, len(missing), PREFETCH_MAX):
            test, params = cr.dialect.in_ids("id", missing[start:start + PREFETCH_MAX])
            cr.execute(f'SELECT id FROM "{self._table}" WHERE {test}', params)
            found.extend(row[0] for row in cr.fetchall())
        return found

    def _read_field(self, field: fields.Field) -> Any:
        ids = self._ids
        if len(ids) == 1:
            # the common case first: one record whose value is cached and converted
            # (`Environment.model_cache` inlined, the hottest path of the record layer)
            env = self.env
            rows = None if env._watch_commits else env.cache.get(self._name)
            row = rows.get(ids[0]) if rows is not None else None
            if row is not None:
                value = row.get(field.name, _ABSENT)
                if value is not _ABSENT and value is not None and (
                        type(value) not in field.raw_types):
                    return field.to_record(value, self) if field.relational else value
        else:
            if not ids:
                return field.to_record(field.null, self) if field.relational else field.null
            raise ValueError(f"Expected singleton: {self}")
        record_id = ids[0]
        cache = self.env.model_cache(self._name)
        row = cache.get(record_id)
        if row is None or field.name not in row:
            if not field.store:
                self._recompute(field)
            else:
                self._fetch(field)
            row = cache.get(record_id)
            if row is None or field.name not in row:
                raise MissingError(
                    f"Record does not exist or has been deleted. (Record: {self}, User: 1)"
                )
        value = row[field.name]
        if value is None or type(value) in field.raw_types:
            # still as the driver gave it (see `_fill_cache`): convert once
            value = row[field.name] = field.from_column(value, self.env.cr.dialect)
        return field.to_record(value, self) if field.relational else value

    def _linked_ids(self, field: fields.Field) -> list[int]:
        # the links cached already are taken as they are (no recordset per record);
        # a record lacking its link is read the usual way, which fetches the batch
        if not field.store:
            return super()._linked_ids(field)
        rows = self.env.model_cache(self._name)
        name = field.name
        ids: list[int] = []
        for record_id in self._ids:
            row = rows.get(record_id)
            value = _ABSENT if row is None else row.get(name, _ABSENT)
            if value is _ABSENT:
                value = self._browse((record_id,), self._prefetch_ids)[name]._ids
                rows = self.env.model_cache(self._name)
            if isinstance(value, int):
                ids.append(value)
            elif value:
                ids.extend(value)
        return ids

    def _related_records(self, field: fields.Field, ids: tuple) -> Model:
        comodel = registry[field.comodel_name]
        if len(self._ids) == 1:
            prefetch = _RelationalPrefetch(self.env.model_cache(self._name), field.name,
                                           self._prefetch_ids)
        else:
            prefetch = ids
        return comodel(self.env, tuple(ids), prefetch)

    def _prefetch_batch(self, field_name: str) -> list[int]:
        """This record's id and up to PREFETCH_MAX - 1 siblings lacking `field_name` in cache."""
        cache = self.env.model_cache(self._name)
        batch = list(self._ids)
        chosen = set(batch)
        for record_id in self._prefetch_ids:
            if len(batch) >= PREFETCH_MAX:
                break
            if record_id in chosen:
                continue
            row = cache.get(record_id)
            if row is None or field_name not in row:
                batch.append(record_id)
                chosen.add(record_id)
        return batch

    def _fetch(self, field: fields.Field) -> None:
        batch = self._prefetch_batch(field.name)
        if field.column:
            self._fetch_columns(batch)
        elif field.type == "one2many":
            self._fetch_one2many(field, batch)
        elif field.type == "many2many":
            self._fetch_many2many(field, batch)

    def _fetch_columns(self, ids: list[int]) -> None:
        cls = type(self)
        cr = self.env.cr
        test, params = cr.dialect.in_ids("id", ids)
        cr.execute(cls._select_sql + test, params)
        self._fill_cache(cr.fetchall())

    def _fill_cache(self, rows: list[tuple], start: int = 0) -> None:
        """Cache rows of (id, every column), each from its position `start` on (the
        columns of a joined model follow); values cached already stay.

        The driver's values go in as they are: a value is converted to its field's
        form when it is first read (see `_read_field`), so the columns nothing
        reads (most timestamps of a menu) cost nothing.
        """
        cache = self.env.model_cache(self._name)
        names = type(self)._column_names
        first = start + 1
        stop = first + len(names)
        # zip without its keyword (a call with one costs a quarter of each row's dict): the
        # slice has the names' length, the rows coming from this model's own SELECT
        for row in rows:
            record_id = row[start]
            values = cache.get(record_id)
            if values is None:
                cache[record_id] = dict(zip(names, row[first:stop]))  # noqa: B905
                continue
            for name, raw in zip(names, row[first:stop]):  # noqa: B905
                values.setdefault(name, raw)

    def _fetch_one2many(self, field: fields.One2many, ids: list[int]) -> None:
        comodel = registry[field.comodel_name]
        cr = self.env.cr
        inverse = f't."{field.inverse_name}"'
        test, params = cr.dialect.in_ids(inverse, ids)
        order = comodel._order_sql(None, "t")
        # the lines' columns come along: reading them costs no further query
        cr.execute(
            f'SELECT {inverse}, t.id, {comodel._columns_sql} FROM "{comodel._table}" t'
            f" WHERE {test} ORDER BY {order}",
            params,
        )
        rows = cr.fetchall()
        found: dict[int, list[int]] = {record_id: [] for record_id in ids}
        for row in rows:
            found[row[0]].append(row[1])
        self._store_links(field, found)
        self.env[field.comodel_name]._fill_cache([row[1:] for row in rows])

    def _fetch_many2many(self, field: fields.Many2many, ids: list[int]) -> None:
        comodel = registry[field.comodel_name]
        cr = self.env.cr
        test, params = cr.dialect.in_ids(f'r."{field.column1}"', ids)
        order = comodel._order_sql(None, "c")
        cr.execute(
            f'SELECT r."{field.column1}", r."{field.column2}" FROM "{field.relation}" r'
            f' JOIN "{comodel._table}" c ON c.id = r."{field.column2}" WHERE {test}'
            f" ORDER BY {order}",
            params,
        )
        found: dict[int, list[int]] = {record_id: [] for record_id in ids}
        for owner_id, linked_id in cr.fetchall():
            found[owner_id].append(linked_id)
        self._store_links(field, found)

    def _store_links(self, field: fields.Field, found: dict[int, list[int]]) -> None:
        cache = self.env.model_cache(self._name)
        for record_id, linked in found.items():
            row = cache.get(record_id)
            if row is None:
                if record_id not in self._existing_ids([record_id]):
                    continue
                row = cache[record_id] = {}
            row[field.name] = tuple(linked)

    def invalidate_recordset(self, fnames: Iterable[str] | None = None) -> None:
        cache = self.env.model_cache(self._name)
        for record_id in self._ids:
            if fnames is None:
                cache.pop(record_id, None)
            else:
                row = cache.get(record_id)
                for name in fnames if row else ():
                    row.pop(name, None)

    def flush_model(self, fnames: Iterable[str] | None = None) -> None:
        """Nothing to do: every write goes to the database at once."""

    def read(self, fields_: list[str] | None = None,
             load: str | None = "_classic_read") -> list[dict[str, Any]]:
        """One dict per record: `id` and the fields asked for (every stored or computed
        field when none are named); a many2one as (id, display name) or False (its id or
        False with `load=None`), a one2many or many2many as a list of ids."""
        names = fields_ or [n for n, f in self._fields.items() if f.store or f.compute]
        plan = self._read_plan(names)
        wanted = plan.fields
        if self._ids and not self.env._watch_commits and plan.columns_only:
            return self._read_columns(plan, load)
        result = []
        for record in self:
            values: dict[str, Any] = {"id": record.id}
            for field in wanted:
                value = record[field.name]
                if field.type == "many2one" and not value:
                    value = False
                elif field.type == "many2one":
                    value = (value.id, value.display_name) if load else value.id
                elif field.type in ("one2many", "many2many"):
                    value = value.ids
                values[field.name] = value
            result.append(values)
        return result

    @classmethod
    def _read_plan(cls, names: list[str]) -> _ReadPlan:
        """What `read(names)` needs of the fields, found once per list of names (the few
        each caller asks for)."""
        key = tuple(names)
        found = cls._read_plans.get(key)
        if found is None:
            found = _ReadPlan([cls._fields[name] for name in names if name != "id"])
            if len(cls._read_plans) < READ_PLANS_MAX:
                cls._read_plans[key] = found
        return found

    def _read_columns(self, plan: _ReadPlan, load: str | None) -> list[dict[str, Any]]:
        """`read` of stored columns only: straight from the cached rows, the rows lacking
        a column fetched together first, each linked record's name read once for all."""
        cache = self.env.model_cache(self._name)
        try:
            # the common case: every row cached already (by the search that found them)
            result = self._values_of_cached(cache, plan.conversions)
        except KeyError:
            names = {field.name for field in plan.fields}
            lacking = [record_id for record_id in dict.fromkeys(self._ids)
                       if (row := cache.get(record_id)) is None or not row.keys() >= names]
            for start in range(0, len(lacking), PREFETCH_MAX):
                self._fetch_columns(lacking[start:start + PREFETCH_MAX])
            missing = [record_id for record_id in self._ids if record_id not in cache]
            if missing:
                raise MissingError(
                    f"Record does not exist or has been deleted. (Record: "
                    f"{self._name}({missing[0]},), User: 1)"
                ) from None
            result = self._values_of_cached(cache, plan.conversions)
        for field in plan.links:
            if load:
                self._name_links(field, result)
            else:
                name = field.name
                for values in result:
                    values[name] = values[name] or False
        return result

    def _values_of_cached(self, cache: dict[int, dict[str, Any]],
                          plan: list[tuple[str, tuple[type, ...], Any]]) -> list[dict[str, Any]]:
        """One dict per record from its cached row; KeyError when a row or column is not
        cached."""
        dialect = self.env.cr.dialect
        result = []
        for record_id in self._ids:
            row = cache[record_id]
            values: dict[str, Any] = {"id": record_id}
            for name, raw_types, from_column in plan:
                value = row[name]
                if value is None or type(value) in raw_types:
                    # still as the driver gave it: convert once, as a field read does
                    value = row[name] = from_column(value, dialect)
                values[name] = value
            result.append(values)
        return result

    def _name_links(self, field: fields.Field, result: list[dict[str, Any]]) -> None:
        """Many2one ids in `result` become (id, display name), False when unset."""
        name = field.name
        linked = tuple(dict.fromkeys(values[name] for values in result if values[name]))
        comodel = self.env[field.comodel_name]
        display = {record.id: record.display_name for record in comodel._browse(linked)}
        for values in result:
            value = values[name]
            values[name] = (value, display[value]) if value else False
