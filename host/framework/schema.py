"""Tables, columns, indexes and unique constraints from the model declarations.

Whoever prepares a database calls `init_schema(database)` (the addon's
`host.addon.database.prepare_database`, the test fixtures) once the models are declared.
Only adds what is missing, so running it at every start changes nothing.
Columns are never dropped or retyped: that would lose data.
"""

from __future__ import annotations

import logging
from collections.abc import Iterable
from typing import TYPE_CHECKING

# ir: the layer's own models (settings store, sequences) are part of every schema
from host.framework import fields, ir  # noqa: F401
from host.framework.models import unique_columns
from host.framework.registry import registry

if TYPE_CHECKING:
    from host.framework.db.base import Cursor, Database

_logger = logging.getLogger(__name__)
_ON_DELETE = {"set null": "SET NULL", "cascade": "CASCADE", "restrict": "RESTRICT"}


def _model_classes(names: Iterable[str] | None) -> list[type]:
    if names is None:
        return [registry[name] for name in sorted(registry)]
    return [registry[name] for name in names]


def init_schema(database: Database, model_names: Iterable[str] | None = None) -> None:
    """Create the tables, columns, indexes and constraints of the declared models.

    Running it again changes nothing.  `model_names` limits it to some models
    (default: every declared model).
    """
    with database.cursor() as cr:
        create_schema(cr, model_names)


def create_schema(cr: Cursor, model_names: Iterable[str] | None = None) -> None:
    dialect = cr.dialect
    database = cr.database
    models = _model_classes(model_names)
    lock = dialect.schema_lock_query()
    if lock:
        cr.execute(lock)
    primary = dialect.primary_key
    for model in models:
        cr.execute(f'CREATE TABLE IF NOT EXISTS "{model._table}" (id {primary})')
    for model in models:
        existing = database.table_columns(cr, model._table)
        for field in model._column_fields:
            if field.name in existing:
                continue
            definition = f'"{field.name}" {field.column_type(dialect)}'
            if isinstance(field, fields.Many2one):
                cotable = registry[field.comodel_name]._table
                definition += (f' REFERENCES "{cotable}" (id)'
                               f" ON DELETE {_ON_DELETE.get(field.ondelete, 'SET NULL')}")
            cr.execute(f'ALTER TABLE "{model._table}" ADD COLUMN {definition}')
        for field in model._column_fields:
            if field.index:
                cr.execute(f'CREATE INDEX IF NOT EXISTS "{model._table}__{field.name}_index"'
                           f' ON "{model._table}" ("{field.name}")')
        for field in model._fields.values():
            if isinstance(field, fields.Many2many):
                _create_relation(cr, model, field)
        for name, definition, _message in model._sql_constraints:
            unique = unique_columns(definition)
            if unique is None:
                _logger.warning("%s: constraint %s (%s) is not supported and was left out",
                                model._name, name, definition)
                continue
            columns = ", ".join(f'"{column}"' for column in unique)
            cr.execute(f'CREATE UNIQUE INDEX IF NOT EXISTS "{model._table}_{name}"'
                       f' ON "{model._table}" ({columns})')


def _create_relation(cr: Cursor, model: type, field: fields.Many2many) -> None:
    cotable = registry[field.comodel_name]._table
    cr.execute(
        f'CREATE TABLE IF NOT EXISTS "{field.relation}" ('
        f'"{field.column1}" INTEGER NOT NULL REFERENCES "{model._table}" (id) ON DELETE CASCADE, '
        f'"{field.column2}" INTEGER NOT NULL REFERENCES "{cotable}" (id) ON DELETE CASCADE, '
        f'PRIMARY KEY ("{field.column1}", "{field.column2}"))'
    )
    cr.execute(f'CREATE INDEX IF NOT EXISTS "{field.relation}_{field.column2}_index"'
               f' ON "{field.relation}" ("{field.column2}")')
