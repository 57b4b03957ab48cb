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
from collections.abc import Callable
from typing import Any

from host.framework import fields
from host.framework.computing import Computing
from host.framework.db.errors import RetryableError, UniqueViolation
from host.framework.reading import Reading
from host.framework.recordset import Recordset
from host.framework.registry import register, registry
from host.framework.searching import Searching
from host.framework.writing import Writing

_logger = logging.getLogger(__name__)


class Model(Writing, Computing, Searching, Reading, Recordset):
    """Base class of all models; an instance is a recordset (zero, one or more records).

    Its jobs live in one module each: `recordset` (the set algebra), `reading`
    (cache and prefetch), `searching`, `writing` (SQL and link commands),
    `computing` (stored computed fields); this module declares and registers.
    """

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
    cls._column_names = tuple(f.name for f in cls._column_fields)
    cls._unstored = [f for f in collected.values() if f.compute and not f.store]
    columns = ", ".join(f'"{f.name}"' for f in cls._column_fields)
    cls._row_sql = f"id, {columns}"  # a row as the cache takes it (see `_fill_cache`)
    cls._select_sql = f'SELECT {cls._row_sql} FROM "{cls._table}" WHERE '
    cls._columns_sql = ", ".join(f't."{f.name}"' for f in cls._column_fields)
    cls._order_cache = {}
    cls._select_cache = {}  # SELECT ... FROM of searches, by the links they prefetch
    cls._search_sql = {}  # statements of searches, by condition, order, limit and links
    cls._read_plans = {}  # the fields of read(), by the names asked for
    # columns unique on their own: an equality on one of them names one record at most
    cls._unique_columns = frozenset(
        columns[0] for _name, definition, _message in cls._sql_constraints
        if (columns := unique_columns(definition)) is not None and len(columns) == 1)
    cls._constraint_methods = [
        (method, method._constrains)
        for klass in reversed(cls.__mro__)
        for method in vars(klass).values()
        if callable(method) and hasattr(method, "_constrains")
    ]


_UNIQUE = re.compile(r"^\s*unique\s*\(([^)]*)\)\s*$", re.IGNORECASE)


def unique_columns(definition: str) -> list[str] | None:
    """The columns of a `unique(a, b)` constraint's definition, None for any other kind."""
    match = _UNIQUE.match(definition)
    if not match:
        return None
    return [column.strip() for column in match.group(1).split(",")]


__all__ = ["Model", "RetryableError", "UniqueViolation", "registry"]

