"""Models and recordsets, with the public API of the mature framework's record layer.

Declare a model by subclassing `Model` with a `_name` (see `fields` for the field
kinds, defaults and computed fields)::

    class TamoUser(models.Model):
        _name = 'tamo.user'
        _description = 'WeChat user'
        _order = 'id desc'                          # default order of search()
        _sql_constraints = [('token_uniq', 'unique(token)', 'The token must be unique.')]

        token = fields.Char(index=True)

A class with `_inherit = 'tamo.user'` (and no other `_name`) adds fields and
methods to an already declared model.  Every model has `id`, `create_date` and
`write_date` (set by the layer), `display_name` (its `_rec_name` field, 'name'
when it has one).

Numbers: `env['ir.sequence'].next_by_code('sale.order')` (see host/framework/ir.py),
for example as a field default::

    name = fields.Char(default=lambda self: self.env['ir.sequence'].next_by_code('sale.order'))

Working on records: `env['sale.order'].search([('state', '=', 'draft')], limit=10)`,
`create({...})` or `create([{...}, ...])`, `record.write({...})`, `record.state = 'paid'`,
`records.mapped('line_ids.product_id')`, `records.filtered(lambda r: r.is_paid)`,
`read_group(domain, fields, groupby)`, `lock_for_update()` (see its docstring).
Reading a field over a recordset costs one query for all the records (prefetch).
"""

from __future__ import annotations

import copy
import logging
import re
from collections import defaultdict
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from typing import Any

from host.framework import fields
from host.framework.db.errors import RetryableError, UniqueViolation
from host.framework.domain import AND, where_clause
from host.framework.exceptions import MissingError, ValidationError
from host.framework.grouping import read_group
from host.framework.recordset import Recordset, union
from host.framework.registry import dependencies, register, registry

_logger = logging.getLogger(__name__)

PREFETCH_MAX = 1000
# A field recomputed this often in one batch of changes depends on itself.
MAX_RECOMPUTE_ROUNDS = 100
_ORDER_TERM = re.compile(
    r"^\s*([a-z_][a-z0-9_]*)(?:\s+(asc|desc))?(?:\s+nulls\s+(first|last))?\s*$", re.IGNORECASE
)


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


class Model(Recordset):
    """Base class of all models; an instance is a recordset (zero, one or more records)."""

    __slots__ = ()

    _name: str = ""
    _inherit: str | list[str] | None = None
    _description: str = ""
    _order: str = "id"
    _rec_name: str | None = None
    _table: str = ""
    _sql_constraints: list[tuple[str, str, str]] = []
    _fields: dict[str, fields.Field] = {}
    _computes: dict[str, Callable] = {}
    _constraint_methods: list[tuple[Callable, tuple[str, ...]]] = []

    create_date = fields.Datetime("Created on", readonly=True)
    write_date = fields.Datetime("Last Updated on", readonly=True)

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.__dict__.get("_register") is False:
            return
        name = cls.__dict__.get("_name")
        inherit = cls.__dict__.get("_inherit")
        if isinstance(inherit, (list, tuple)):
            if len(inherit) != 1:
                raise TypeError(f"{cls.__name__}: only one model can be inherited")
            inherit = inherit[0]
        if not name and not inherit:
            raise TypeError(f"{cls.__name__} declares neither _name nor _inherit")
        name = name or inherit
        if inherit and inherit != name:
            raise TypeError(f"{cls.__name__}: _inherit of another model is not supported")
        if inherit:
            if name not in registry:
                raise TypeError(f"{cls.__name__} extends {name!r}, which is not declared yet")
            final = type(cls.__name__, (cls, registry[name]), {"_register": False,
                                                               "_name": name})
        else:
            final = cls
            previous = registry.get(name)
            if previous is not None and previous.__qualname__ != cls.__qualname__:
                _logger.warning("model %s declared again by %s.%s: the new declaration wins",
                                name, cls.__module__, cls.__qualname__)
        _finalize(final, name)
        register(name, final)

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

    # -- reading ----------------------------------------------------------------
    def _read_field(self, field: fields.Field) -> Any:
        ids = self._ids
        if len(ids) != 1:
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
        return field.to_record(value, self) if field.relational else value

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

    def _fill_cache(self, rows: list[tuple]) -> None:
        """Cache rows of (id, every column); values cached already stay."""
        dialect = self.env.cr.dialect
        cache = self.env.model_cache(self._name)
        columns = type(self)._column_fields
        for row in rows:
            values = cache.get(row[0])
            if values is None:
                cache[row[0]] = {field.name: field.from_column(raw, dialect)
                                 for field, raw in zip(columns, row[1:], strict=True)}
                continue
            for field, raw in zip(columns, row[1:], strict=True):
                if field.name not in values:
                    values[field.name] = field.from_column(raw, dialect)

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

    flush_recordset = flush_model

    def read(self, fields_: list[str] | None = None) -> list[dict[str, Any]]:
        names = fields_ or [n for n, f in self._fields.items() if f.store or f.compute]
        result = []
        for record in self:
            values: dict[str, Any] = {"id": record.id}
            for name in names:
                if name == "id":
                    continue
                field = self._fields[name]
                value = record[name]
                if field.type == "many2one":
                    value = (value.id, value.display_name) if value else False
                elif field.type in ("one2many", "many2many"):
                    value = value.ids
                values[name] = value
            result.append(values)
        return result

    def filtered_domain(self, domain: list) -> Model:
        if not self:
            return self
        found = set(self.search(AND([[("id", "in", list(self._ids))], domain]))._ids)
        return self._browse(tuple(i for i in self._ids if i in found), self._prefetch_ids)

    # -- searching --------------------------------------------------------------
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

    def _search_ids(self, domain: Any, offset: int = 0, limit: int | None = None,
                    order: str | None = None) -> tuple:
        where, params = self._where(domain)
        order_sql = self._order_sql(order, "t")
        # the columns come along: reading the found records costs no further query
        sql = (f'SELECT t.id, {self._columns_sql} FROM "{self._table}" t WHERE {where}'
               f" ORDER BY {order_sql}")
        cr = self.env.cr
        sql += cr.dialect.limit_offset(limit, offset)
        cr.execute(sql, params)
        rows = cr.fetchall()
        self._fill_cache(rows)
        return tuple(row[0] for row in rows)

    def search(self, domain: Any = None, offset: int = 0, limit: int | None = None,
               order: str | None = None, count: bool = False) -> Any:
        if count:
            return self.search_count(domain or [])
        ids = self._search_ids(domain or [], offset, limit, order)
        return self._browse(ids)

    def search_count(self, domain: Any = None, limit: int | None = None) -> int:
        where, params = self._where(domain or [])
        cr = self.env.cr
        cr.execute(f'SELECT count(1) FROM "{self._table}" t WHERE {where}', params)
        total = cr.fetchone()[0]
        return min(total, limit) if limit else total

    def search_read(self, domain: Any = None, fields: list[str] | None = None, offset: int = 0,
                    limit: int | None = None, order: str | None = None) -> list[dict]:
        return self.search(domain or [], offset=offset, limit=limit, order=order).read(fields)

    def read_group(self, domain: Any, fields: list[str], groupby: Any, offset: int = 0,
                   limit: int | None = None, orderby: str | bool = False,
                   lazy: bool = True) -> list[dict[str, Any]]:
        return read_group(self, domain, fields, groupby, offset, limit, orderby, lazy)

    # -- locking ----------------------------------------------------------------
    def lock_for_update(self) -> Model:
        """Hold these records for the rest of the transaction.

        PostgreSQL: `SELECT ... FOR UPDATE`; a second transaction locking the same
        record waits, then (it would read stale data) fails with a serialization
        error and the request runs again.  SQLite: takes the database write lock
        now, so concurrent writers run one after the other.  Call it before reading
        the records you are going to change.
        """
        if self._ids:
            self.env.cr.lock_rows(self._table, self._ids)
            self.invalidate_recordset()
        return self

    # -- writing ----------------------------------------------------------------
    def _assign_field(self, field: fields.Field, value: Any) -> None:
        if (self._name, field.name) in self.env.computing:
            if not field.store:
                cache = self.env.model_cache(self._name)
                for record_id in self._ids:
                    cache.setdefault(record_id, {})[field.name] = field.to_cache(value)
                return
        self.write({field.name: value})

    def _convert_values(self, vals: dict) -> tuple[dict, dict]:
        columns: dict[str, Any] = {}
        relations: dict[str, Any] = {}
        for name, value in vals.items():
            field = self._fields.get(name)
            if field is None:
                raise ValueError(f"Invalid field {name!r} on model {self._name!r}")
            if field.type in ("one2many", "many2many"):
                relations[name] = value
            elif field.column:
                cached = field.to_cache(value)
                if field.required and (cached is False or cached is None):
                    raise ValidationError(f"Missing required value for the field {name!r}"
                                          f" of {self._name}")
                columns[name] = cached
            else:
                _logger.warning("%s.%s is not stored: value ignored", self._name, name)
        return columns, relations

    def write(self, vals: dict) -> bool:
        if not self._ids or not vals:
            return True
        columns, relations = self._convert_values(vals)
        changed = set(columns) | set(relations)
        before = self._collect_dependents(changed)
        if "write_date" not in columns:
            columns["write_date"] = fields.Datetime.now()
        self._write_columns(columns)
        for name, commands in relations.items():
            self._write_relation(self._fields[name], commands)
        self._after_change(changed, before)
        self._check_constraints(changed)
        return True

    def _write_columns(self, columns: dict[str, Any]) -> None:
        cr = self.env.cr
        dialect = cr.dialect
        assignments = ", ".join(f'"{name}" = %s' for name in columns)
        params = [self._fields[name].to_column(value, dialect) for name, value in columns.items()]
        test, id_params = cr.dialect.in_ids("id", list(self._ids))
        cr.execute(f'UPDATE "{self._table}" SET {assignments} WHERE {test}', params + id_params)
        cache = self.env.model_cache(self._name)
        for record_id in self._ids:
            row = cache.get(record_id)
            if row is not None:
                row.update(columns)
        for name in columns:
            for model_name, field_name in dependencies().inverses.get((self._name, name), ()):
                self.env.invalidate_field(model_name, field_name)
        self._drop_unstored_computes()

    def _drop_unstored_computes(self) -> None:
        for field in type(self)._unstored:
            if (self._name, field.name) not in self.env.computing:
                self.env.invalidate_field(self._name, field.name)

    def _write_relation(self, field: fields.Field, commands: Any) -> None:
        if isinstance(commands, Recordset):
            commands = [(6, 0, commands.ids)]
        elif commands is False or commands is None:
            commands = [(5, 0, 0)]
        comodel = self.env[field.comodel_name]
        for command in commands:
            if isinstance(command, int):  # a bare id links it, as in the mature framework
                command = (4, command, 0)
            code = command[0]
            if code == 0:
                values = dict(command[2])
                if field.type == "one2many":
                    for record in self:
                        comodel.create({**values, field.inverse_name: record.id})
                else:
                    created = comodel.create(values)
                    self._link(field, created._ids)
            elif code == 1:
                comodel.browse(command[1]).write(command[2])
            elif code == 2:
                comodel.browse(command[1]).unlink()
            elif code == 3:
                self._unlink_relation(field, [command[1]])
            elif code == 4:
                self._link(field, [command[1]])
            elif code == 5:
                self._unlink_relation(field, None)
            elif code == 6:
                wanted = [int(i) for i in command[2]]
                self._unlink_relation(field, None, keep=wanted)
                self._link(field, wanted)
            else:
                raise ValueError(f"Invalid command {command!r} for {self._name}.{field.name}")
        self.env.invalidate_field(self._name, field.name)

    def _link(self, field: fields.Field, ids: Iterable[int]) -> None:
        ids = [int(i) for i in ids]
        if not ids:
            return
        comodel = self.env[field.comodel_name]
        if field.type == "one2many":
            comodel.browse(ids).write({field.inverse_name: self.ensure_one().id})
            return
        cr = self.env.cr
        for record_id in self._ids:
            for linked in ids:
                cr.execute(
                    f'INSERT INTO "{field.relation}" ("{field.column1}", "{field.column2}")'
                    " VALUES (%s, %s) ON CONFLICT DO NOTHING",
                    [record_id, linked],
                )

    def _unlink_relation(self, field: fields.Field, ids: list[int] | None,
                         keep: list[int] | None = None) -> None:
        comodel = self.env[field.comodel_name]
        cr = self.env.cr
        if field.type == "one2many":
            domain = [(field.inverse_name, "in", list(self._ids))]
            if ids is not None:
                domain.append(("id", "in", ids))
            if keep:
                domain.append(("id", "not in", keep))
            lines = comodel.search(domain)
            inverse = comodel._fields[field.inverse_name]
            if inverse.required or getattr(inverse, "ondelete", "") == "cascade":
                lines.unlink()
            else:
                lines.write({field.inverse_name: False})
            return
        test, params = cr.dialect.in_ids(f'"{field.column1}"', list(self._ids))
        sql = f'DELETE FROM "{field.relation}" WHERE {test}'
        if ids is not None:
            linked_test, linked_params = cr.dialect.in_ids(f'"{field.column2}"', ids)
            sql += f" AND {linked_test}"
            params += linked_params
        if keep:
            keep_test, keep_params = cr.dialect.in_ids(f'"{field.column2}"', keep)
            sql += f" AND NOT {keep_test}"
            params += keep_params
        cr.execute(sql, params)

    def create(self, vals_list: dict | list[dict]) -> Model:
        single = isinstance(vals_list, dict)
        if single:
            vals_list = [vals_list]
        new_ids: list[int] = []
        relations_per_record = []
        for vals in vals_list:
            record_id, relations = self._create_row(vals)
            new_ids.append(record_id)
            relations_per_record.append(relations)
        records = self._browse(tuple(new_ids))
        for record, relations in zip(records, relations_per_record, strict=True):
            for name, commands in relations.items():
                record._write_relation(self._fields[name], commands)
        stored_computes = [f for f in self._fields.values() if f.compute and f.store]
        changed = {name for name, f in self._fields.items() if f.store}
        # One batch: N new lines recompute their order once, not once per line.
        with self._recompute_batch():
            for field in stored_computes:
                todo = [r for r, vals in zip(records, vals_list, strict=True)
                        if field.name not in vals]
                if todo:
                    union(todo)._recompute(field)
            records._after_change(changed, {}, created=True)
        records._check_constraints(changed)
        return records

    def _create_row(self, vals: dict) -> tuple[int, dict]:
        vals = dict(vals)
        for name, field in self._fields.items():
            if name in vals or field.default is None or field.compute:
                continue
            vals[name] = field.default_value(self)
        columns, relations = self._convert_values(vals)
        for name, field in self._fields.items():
            if field.required and field.column and name not in columns and not field.compute:
                raise ValidationError(f"Missing required value for the field {name!r}"
                                      f" of {self._name}")
        now = fields.Datetime.now()
        columns.setdefault("create_date", now)
        columns.setdefault("write_date", now)
        cr = self.env.cr
        dialect = cr.dialect
        names = ", ".join(f'"{name}"' for name in columns)
        holes = ", ".join(["%s"] * len(columns))
        params = [self._fields[n].to_column(v, dialect) for n, v in columns.items()]
        cr.execute(f'INSERT INTO "{self._table}" ({names}) VALUES ({holes}) RETURNING id', params)
        record_id = cr.fetchone()[0]
        row = {f.name: f.null for f in type(self)._column_fields}
        row.update(columns)
        self.env.model_cache(self._name)[record_id] = row
        for name in columns:
            for model_name, field_name in dependencies().inverses.get((self._name, name), ()):
                self.env.invalidate_field(model_name, field_name)
        return record_id, relations

    def unlink(self) -> bool:
        if not self._ids:
            return True
        changed = {name for name, f in self._fields.items() if f.store}
        before = self._collect_dependents(changed)
        cr = self.env.cr
        test, params = cr.dialect.in_ids("id", list(self._ids))
        cr.execute(f'DELETE FROM "{self._table}" WHERE {test}', params)
        # the database may have cascaded or nulled links elsewhere
        self.env.invalidate_all()
        for (model_name, field_name), ids in before.items():
            records = self.env[model_name].browse(list(ids)).exists()
            if records:
                records._recompute(records._fields[field_name])
        return True

    # -- stored computed fields ---------------------------------------------------------
    def _collect_dependents(self, changed: set[str]) -> dict[tuple[str, str], set[int]]:
        """Records of other models that a change of `changed` on self will recompute."""
        found: dict[tuple[str, str], set[int]] = defaultdict(set)
        triggers = dependencies().triggers
        for name in changed:
            for model_name, field_name, how in triggers.get((self._name, name), ()):
                if how[0] == "inverse":
                    for record in self:
                        owner = record[how[1]]
                        found[(model_name, field_name)].update(owner._ids)
        return found

    def _after_change(self, changed: set[str], before: dict, created: bool = False) -> None:
        todo: dict[tuple[str, str], set[int]] = defaultdict(set)
        for key, ids in before.items():
            todo[key].update(ids)
        triggers = dependencies().triggers
        for name in changed:
            for model_name, field_name, how in triggers.get((self._name, name), ()):
                if (model_name, field_name) in self.env.computing:
                    continue
                if how[0] == "self":
                    if not created:
                        todo[(model_name, field_name)].update(self._ids)
                elif how[0] == "inverse":
                    for record in self:
                        todo[(model_name, field_name)].update(record[how[1]]._ids)
                else:
                    owners = self.env[model_name].search([(how[1], "in", list(self._ids))])
                    todo[(model_name, field_name)].update(owners._ids)
        with self._recompute_batch() as pending:
            for key, ids in todo.items():
                if ids and key not in self.env.computing:
                    pending[key].update(ids)

    @contextmanager
    def _recompute_batch(self) -> Iterator[dict[tuple[str, str], set[int]]]:
        """Collect the stored computed fields to recompute; run them when the outermost
        batch ends, each field once over all its records.

        Without it a field depending on lines (an order's total) would be recomputed,
        reading every line, after each line written: N lines would cost N squared.
        """
        env = self.env
        if env.pending_recompute is not None:
            yield env.pending_recompute
            return
        pending: dict[tuple[str, str], set[int]] = defaultdict(set)
        env.pending_recompute = pending
        runs: dict[tuple[str, str], int] = defaultdict(int)
        try:
            yield pending
            # Recomputing may write fields that others depend on: those join the batch.
            while pending:
                (model_name, field_name), ids = next(iter(pending.items()))
                del pending[(model_name, field_name)]
                runs[(model_name, field_name)] += 1
                if runs[(model_name, field_name)] > MAX_RECOMPUTE_ROUNDS:
                    raise RecursionError(f"{model_name}.{field_name} keeps being recomputed:"
                                         " do its dependencies form a cycle?")
                records = env[model_name].browse(sorted(ids)).exists()
                if records:
                    records._recompute(records._fields[field_name])
        finally:
            env.pending_recompute = None

    def _recompute(self, field: fields.Field) -> None:
        key = (self._name, field.name)
        self.env.computing.add(key)
        try:
            # the method assigns the field on each record, which writes it through
            getattr(self, field.compute)()
        finally:
            self.env.computing.discard(key)

    def _check_constraints(self, changed: set[str]) -> None:
        for method, names in type(self)._constraint_methods:
            if changed.intersection(names):
                method(self)


def _finalize(cls: type[Model], name: str) -> None:
    cls._name = name
    cls._table = cls.__dict__.get("_table") or name.replace(".", "_")
    collected: dict[str, fields.Field] = {}
    for klass in reversed(cls.__mro__):
        for attr, value in vars(klass).items():
            if isinstance(value, fields.Field):
                collected[attr] = value
    for attr, declared in collected.items():
        # A field object holds per-model state (its model, its dependencies), and
        # one declared on a base class is seen by every model: each gets its own copy.
        field = collected[attr] = copy.copy(declared)
        setattr(cls, attr, field)
        field.name = attr
        field.model_name = name
        if field.compute:
            method = getattr(cls, field.compute, None)
            if method is None:
                raise TypeError(f"{name}.{attr}: no compute method {field.compute!r}")
            field.depends = tuple(getattr(method, "_depends", ()))
        if isinstance(field, fields.Many2many):
            field.setup_relation(cls._table, field.comodel_name.replace(".", "_"))
    cls._fields = collected
    cls._column_fields = [f for f in collected.values() if f.column]
    cls._unstored = [f for f in collected.values() if f.compute and not f.store]
    columns = ", ".join(f'"{f.name}"' for f in cls._column_fields)
    cls._select_sql = f'SELECT id, {columns} FROM "{cls._table}" WHERE '
    cls._columns_sql = ", ".join(f't."{f.name}"' for f in cls._column_fields)
    cls._order_cache = {}
    cls._constraint_methods = [
        (method, method._constrains)
        for klass in reversed(cls.__mro__)
        for method in vars(klass).values()
        if callable(method) and hasattr(method, "_constrains")
    ]


class TransientModel(Model):
    _register = False


AbstractModel = TransientModel

__all__ = ["AbstractModel", "Model", "RetryableError", "TransientModel", "UniqueViolation",
           "registry"]

