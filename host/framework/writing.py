"""Writing records: INSERT, UPDATE and DELETE, the link commands, row locks.

Every write goes to the database at once and updates the cache; the stored
computed fields that depend on what changed are recomputed (see `computing`).
"""

from __future__ import annotations

import logging
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from host.framework import fields
from host.framework.computing import computed_together
from host.framework.exceptions import ValidationError
from host.framework.fields import Command
from host.framework.recordset import Recordset, union
from host.framework.registry import dependencies

if TYPE_CHECKING:
    from host.framework.models import Model

_logger = logging.getLogger(__name__)


# parameters of one INSERT at most (SQLite allows 32,766, PostgreSQL 65,535)
INSERT_PARAMETERS = 30000


class Writing(Recordset):
    """The SQL-writing side of `Model`: `create`, `write`, `unlink`, `lock_for_update`."""

    __slots__ = ()

    def lock_for_update(self) -> Model:
        """Hold these records for the rest of the transaction.

        PostgreSQL: `SELECT ... FOR UPDATE`; a second transaction locking the same
        record waits, then (it would read stale data) fails with a serialization
        error and the request runs again.  SQLite: takes the database write lock
        now, so concurrent writers run one after the other.  Call it before reading
        the records you are going to change.
        """
        if self._ids:
            self.invalidate_recordset()
            # PostgreSQL reads the rows it locks: they are cached as a read would
            self._fill_cache(self.env.cr.lock_rows(self._table, self._ids, type(self)._row_sql))
        return self

    def _assign_field(self, field: fields.Field, value: Any) -> None:
        if (self._name, field.name) in self.env.computing:
            if not field.store:
                cache = self.env.model_cache(self._name)
                for record_id in self._ids:
                    cache.setdefault(record_id, {})[field.name] = field.to_cache(value)
                return
            if self._defer_computed(field, value):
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
            commands = [Command.set(commands.ids)]
        elif commands is False or commands is None:
            commands = [Command.clear()]
        comodel = self.env[field.comodel_name]
        for command in commands:
            if isinstance(command, int):  # a bare id links it, as in the mature framework
                command = Command.link(command)
            code = command[0]
            if code == Command.CREATE:
                values = dict(command[2])
                if field.type == "one2many":
                    for record in self:
                        comodel.create({**values, field.inverse_name: record.id})
                else:
                    created = comodel.create(values)
                    self._link(field, created._ids)
            elif code == Command.UPDATE:
                comodel.browse(command[1]).write(command[2])
            elif code == Command.DELETE:
                comodel.browse(command[1]).unlink()
            elif code == Command.UNLINK:
                self._unlink_relation(field, [command[1]])
            elif code == Command.LINK:
                self._link(field, [command[1]])
            elif code == Command.CLEAR:
                self._unlink_relation(field, None)
            elif code == Command.SET:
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
        prepared = [self._prepare_row(vals) for vals in vals_list]
        new_ids = self._insert_rows([columns for columns, _ in prepared])
        relations_per_record = [relations for _, relations in prepared]
        records = self._browse(tuple(new_ids))
        for record, relations in zip(records, relations_per_record, strict=True):
            for name, commands in relations.items():
                record._write_relation(self._fields[name], commands)
        stored_computes = [f for f in self._fields.values() if f.compute and f.store]
        changed = {name for name, f in self._fields.items() if f.store}
        # One batch: N new lines recompute their order once, not once per line.
        with self._recompute_batch():
            run: set[str] = set()
            for field in stored_computes:
                if field.compute in run:
                    continue
                run.add(field.compute)
                siblings = computed_together(self, field)
                group = (field.name, *siblings)
                # the method once for every field it sets, where none of them was given
                todo = [r for r, vals in zip(records, vals_list, strict=True)
                        if not any(name in vals for name in group)]
                if todo:
                    union(todo)._recompute(field, siblings)
                for name in group:
                    partly = [r for r, vals in zip(records, vals_list, strict=True)
                              if name not in vals and any(other in vals for other in group)]
                    if partly:
                        union(partly)._recompute(self._fields[name])
            records._after_change(changed, {}, created=True)
        records._check_constraints(changed)
        return records

    def _prepare_row(self, vals: dict) -> tuple[dict, dict]:
        """(the row's columns, its link commands) for one record to create."""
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
        return columns, relations

    def _insert_rows(self, rows: list[dict]) -> list[int]:
        """Insert the rows, those with the same columns in one statement; their new ids."""
        new_ids: list[int] = []
        start = 0
        while start < len(rows):
            names = tuple(rows[start])
            stop = start + 1
            limit = max(1, INSERT_PARAMETERS // max(1, len(names)))
            while (stop < len(rows) and stop - start < limit and tuple(rows[stop]) == names
                   and "id" not in names):
                stop += 1
            new_ids.extend(self._insert_batch(rows[start:stop]))
            start = stop
        cache = self.env.model_cache(self._name)
        empty = {f.name: f.null for f in type(self)._column_fields}
        touched: set[str] = set()
        for record_id, columns in zip(new_ids, rows, strict=True):
            cache[record_id] = {**empty, **columns}
            touched.update(columns)
        for name in touched:
            for model_name, field_name in dependencies().inverses.get((self._name, name), ()):
                self.env.invalidate_field(model_name, field_name)
        return new_ids

    def _insert_batch(self, rows: list[dict]) -> list[int]:
        cr = self.env.cr
        dialect = cr.dialect
        fields_ = [self._fields[name] for name in rows[0]]
        names = ", ".join(f'"{name}"' for name in rows[0])
        holes = "(" + ", ".join(["%s"] * len(fields_)) + ")"
        params = [field.to_column(value, dialect)
                  for columns in rows for field, value in zip(fields_, columns.values(),
                                                              strict=True)]
        cr.execute(f'INSERT INTO "{self._table}" ({names}) VALUES '
                   f'{", ".join([holes] * len(rows))} RETURNING id', params)
        # new ids grow in the order of the rows on both engines (one sequence, one
        # statement); the order RETURNING gives them in is not promised
        return sorted(row[0] for row in cr.fetchall())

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
