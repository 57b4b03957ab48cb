"""Field declarations of the record layer, in the style of the ERP's `fields` module.

Declaring a model::

    from host.framework import api, fields, models

    class SaleOrderLine(models.Model):
        _name = 'sale.order.line'
        _order = 'id'

        sale_order_id = fields.Many2one('sale.order', ondelete='cascade')
        quantity = fields.Integer(default=1)
        unit_price = fields.Float()
        state = fields.Selection([('wait', 'Wait'), ('done', 'Done')], default='wait')
        total_price = fields.Float(compute='_compute_total_price', store=True)

        @api.depends('quantity', 'unit_price')
        def _compute_total_price(self):
            for line in self:
                line.total_price = line.quantity * line.unit_price

Options every field takes: `string`, `default` (a value, or a callable given the
empty recordset of the model, e.g. `default=lambda self: fields.Datetime.now()`),
`required` (NOT NULL is not put in the table; the layer refuses a create without
a value), `index=True` (a table index), `readonly`, `help`, `copy`.

Computed fields: `compute='_method'` names a method that assigns the field on every
record of `self`.  With `store=True` the value lives in a column and is computed
again, right away, when a record is created and whenever one of the fields named
by `@api.depends(...)` is written; a dependency may go one link deep
('line_ids.total_price', 'sale_order_id.state').  Without `store` the method runs
each time the field is read.

How values read back (as in the mature framework): unset Char/Text/Selection/Date/
Datetime read as False, Integer 0, Float 0.0, Boolean False, a Many2one as an
empty recordset of its model (falsy), One2many/Many2many as recordsets.
Datetimes are naive UTC; Date values are `datetime.date`.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

from host.framework import clock
from host.framework.recordset import Recordset

if TYPE_CHECKING:
    from host.framework.db.dialect import Dialect
    from host.framework.models import Model

DATE_FORMAT = "%Y-%m-%d"
DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S"


class Field:
    """Base of all field kinds; a descriptor on the model class."""

    type = "field"
    relational = False
    has_column = False  # whether a stored field of this kind is a column of the table
    null: Any = False  # what an unset value reads as
    # driver values `from_column` must convert besides None (a cache row holds them
    # until the field is first read); converting a converted value changes nothing
    raw_types: tuple[type, ...] = ()

    def __init__(self, string: str | None = None, **kwargs: Any) -> None:
        self.string = string
        self.default = kwargs.pop("default", None)
        self.required: bool = kwargs.pop("required", False)
        self.index: bool = bool(kwargs.pop("index", False))
        self.readonly: bool = kwargs.pop("readonly", False)
        self.compute: str | None = kwargs.pop("compute", None)
        self.store: bool = kwargs.pop("store", self.compute is None)
        self.help = kwargs.pop("help", None)
        self.copy = kwargs.pop("copy", True)
        self.size: int | None = kwargs.pop("size", None)
        self.depends: tuple[str, ...] = ()
        if kwargs.get("related") or kwargs.get("inverse"):
            raise TypeError("related= and inverse= are not supported here: declare a stored"
                            " field with compute= and @api.depends instead")
        self.extra = kwargs  # tolerated options of the mature framework (tracking, ...)
        self.name = ""
        self.model_name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.model_name}.{self.name})"

    # -- storage -----------------------------------------------------------
    @property
    def column(self) -> bool:
        """Whether this field has a column in the model's table."""
        return self.store and self.has_column

    def column_type(self, dialect: Dialect) -> str:
        return dialect.column_type(self.type)

    def to_cache(self, value: Any) -> Any:
        """Turn a value given by a caller into the cached form (validates)."""
        return value

    def to_column(self, value: Any, dialect: Dialect) -> Any:
        """Turn a cached value into what the database driver takes."""
        return None if value is False else value

    def from_column(self, raw: Any, dialect: Dialect) -> Any:
        """Turn a value read from the database into the cached form."""
        return self.null if raw is None else raw

    def to_record(self, value: Any, record: Model) -> Any:
        """Turn a cached value into what reading the field gives."""
        return value

    def default_value(self, model: Model) -> Any:
        default = self.default
        if callable(default):
            return default(model)
        return default

    # -- descriptor --------------------------------------------------------
    def __get__(self, record: Model | None, owner: type | None = None) -> Any:
        if record is None:
            return self
        # The hottest path of the record layer, inlined: one record whose plain value
        # is cached and converted.  Everything else goes through `_read_field`.
        ids = record._ids
        if len(ids) == 1:
            env = record.env
            if not env._watch_commits:
                try:
                    row = env.cache[record._name][ids[0]]
                    value = row[self.name]
                except KeyError:
                    pass  # not cached yet: fetched below
                else:
                    if value is None or type(value) in self.raw_types:
                        # still as the driver gave it: convert once
                        value = row[self.name] = self.from_column(value, env.cr.dialect)
                    return self.to_record(value, record) if self.relational else value
        return record._read_field(self)

    def __set__(self, record: Model, value: Any) -> None:
        record._assign_field(self, value)


class _Text(Field):
    has_column = True

    def to_cache(self, value: Any) -> Any:
        if value is None or value is False:
            return False
        if isinstance(value, bytes):
            value = value.decode()
        elif not isinstance(value, str):
            value = str(value)
        return value[: self.size] if self.size else value

    def to_column(self, value: Any, dialect: Dialect) -> Any:
        return None if value is False else value


class Char(_Text):
    type = "char"


class Text(_Text):
    type = "text"


class Selection(_Text):
    """`fields.Selection([('draft', 'Draft'), ...])`; a value outside the list is refused."""

    type = "selection"

    def __init__(self, selection: Sequence[tuple[str, str]] | Callable | None = None,
                 string: str | None = None, **kwargs: Any) -> None:
        super().__init__(string, **kwargs)
        self.selection = selection

    def to_cache(self, value: Any) -> Any:
        value = super().to_cache(value)
        if value is not False and isinstance(self.selection, (list, tuple)):
            if value not in {key for key, _label in self.selection}:
                raise ValueError(f"Wrong value for {self.model_name}.{self.name}: {value!r}")
        return value


class Integer(Field):
    type = "integer"
    null = 0
    has_column = True

    def to_cache(self, value: Any) -> Any:
        return int(value or 0)

    def to_column(self, value: Any, dialect: Dialect) -> Any:
        return value


class Float(Field):
    type = "float"
    null = 0.0
    has_column = True
    raw_types = (int,)

    def __init__(self, string: str | None = None, digits: Any = None, **kwargs: Any) -> None:
        super().__init__(string, **kwargs)
        self.digits = digits

    def to_cache(self, value: Any) -> Any:
        return float(value or 0.0)

    def to_column(self, value: Any, dialect: Dialect) -> Any:
        return value

    def from_column(self, raw: Any, dialect: Dialect) -> Any:
        return 0.0 if raw is None else float(raw)


class Boolean(Field):
    type = "boolean"
    has_column = True
    raw_types = (int,)

    def to_cache(self, value: Any) -> Any:
        return bool(value)

    def to_column(self, value: Any, dialect: Dialect) -> Any:
        return bool(value)

    def from_column(self, raw: Any, dialect: Dialect) -> Any:
        return bool(raw)


def _strptime_date(text: str) -> _dt.date:
    # the strict reading (and its error message) for what is not plain YYYY-MM-DD
    return _dt.datetime.strptime(text, DATE_FORMAT).date()


class Date(Field):
    type = "date"
    has_column = True
    raw_types = (str,)

    @staticmethod
    def today(*args: Any) -> _dt.date:
        return clock.now().date()

    @staticmethod
    def to_date(value: Any) -> _dt.date | None:
        if not value:
            return None
        if isinstance(value, _dt.datetime):
            return value.date()
        if isinstance(value, _dt.date):
            return _dt.date(value.year, value.month, value.day)
        text = str(value)[:10]
        if len(text) == 10 and text[4] == "-" and text[7] == "-":
            try:
                return _dt.date.fromisoformat(text)  # what the database gives back: fast
            except ValueError:
                pass
        return _strptime_date(text)

    @staticmethod
    def to_string(value: Any) -> str | bool:
        return value.strftime(DATE_FORMAT) if value else False

    from_string = to_date

    def to_cache(self, value: Any) -> Any:
        return self.to_date(value) or False

    def to_column(self, value: Any, dialect: Dialect) -> Any:
        if value is False:
            return None
        return dialect.date_param(value)

    def from_column(self, raw: Any, dialect: Dialect) -> Any:
        if raw is None:
            return False
        if type(raw) is str and len(raw) == 10 and raw[4] == "-" and raw[7] == "-":
            # SQLite's text of a date as written: the common case, parsed at once
            try:
                return _dt.date.fromisoformat(raw)
            except ValueError:
                pass
        return self.to_date(raw)


class Datetime(Field):
    """Naive UTC datetimes.  `fields.Datetime.now()` reads the host clock (whole seconds)."""

    type = "datetime"
    has_column = True
    raw_types = (str,)

    @staticmethod
    def now(*args: Any) -> _dt.datetime:
        return clock.now().replace(microsecond=0)

    @staticmethod
    def today(*args: Any) -> _dt.datetime:
        return clock.now().replace(hour=0, minute=0, second=0, microsecond=0)

    @staticmethod
    def to_datetime(value: Any) -> _dt.datetime | None:
        if not value:
            return None
        if isinstance(value, _dt.datetime):
            if value.tzinfo is not None:
                raise ValueError(f"Datetime field expects a naive datetime: {value}")
            if type(value) is not _dt.datetime:
                value = _dt.datetime(*value.timetuple()[:6], value.microsecond)
            return value
        if isinstance(value, _dt.date):
            return _dt.datetime(value.year, value.month, value.day)
        return _dt.datetime.fromisoformat(str(value))

    @staticmethod
    def to_string(value: Any) -> str | bool:
        return value.strftime(DATETIME_FORMAT) if value else False

    from_string = to_datetime

    def to_cache(self, value: Any) -> Any:
        return self.to_datetime(value) or False

    def to_column(self, value: Any, dialect: Dialect) -> Any:
        if value is False:
            return None
        return dialect.datetime_param(value)

    def from_column(self, raw: Any, dialect: Dialect) -> Any:
        if raw is None:
            return False
        if isinstance(raw, str):
            return _dt.datetime.fromisoformat(raw)
        return raw


class _Relational(Field):
    relational = True

    def __init__(self, comodel_name: str, string: str | None = None, **kwargs: Any) -> None:
        super().__init__(string, **kwargs)
        self.comodel_name = comodel_name


class Many2one(_Relational):
    """A link to one record; `ondelete` is 'set null' (default), 'cascade' or 'restrict'."""

    type = "many2one"
    null = None
    has_column = True

    def __init__(self, comodel_name: str, string: str | None = None, **kwargs: Any) -> None:
        self.ondelete: str = kwargs.pop("ondelete", "set null")
        kwargs.setdefault("index", True)
        super().__init__(comodel_name, string, **kwargs)

    def to_cache(self, value: Any) -> Any:
        if isinstance(value, Recordset):
            if len(value) > 1:
                raise ValueError(f"Expected singleton: {value}")
            return value.id or None
        if isinstance(value, (tuple, list)) and value:  # (id, name) pairs
            value = value[0]
        if not value:
            return None
        return int(value)

    def to_column(self, value: Any, dialect: Dialect) -> Any:
        return value

    def from_column(self, raw: Any, dialect: Dialect) -> Any:
        return raw

    def to_record(self, value: Any, record: Model) -> Any:
        return record._related_records(self, (value,) if value else ())


class One2many(_Relational):
    """The records of `comodel_name` whose `inverse_name` (a Many2one) is this record."""

    type = "one2many"
    null = ()

    def __init__(self, comodel_name: str, inverse_name: str, string: str | None = None,
                 **kwargs: Any) -> None:
        super().__init__(comodel_name, string, **kwargs)
        self.inverse_name = inverse_name
        self.copy = kwargs.get("copy", False)

    def to_record(self, value: Any, record: Model) -> Any:
        return record._related_records(self, value)


class Many2many(_Relational):
    """A set of records, kept in a relation table (default name: both tables, sorted, + '_rel')."""

    type = "many2many"
    null = ()

    def __init__(self, comodel_name: str, relation: str | None = None, column1: str | None = None,
                 column2: str | None = None, string: str | None = None, **kwargs: Any) -> None:
        super().__init__(comodel_name, string, **kwargs)
        self.relation = relation
        self.column1 = column1
        self.column2 = column2

    def setup_relation(self, table: str, cotable: str) -> None:
        if not self.relation:
            self.relation = "{}_{}_rel".format(*sorted([table, cotable]))
        if not self.column1:
            self.column1 = f"{table}_id"
        if not self.column2:
            self.column2 = f"{cotable}_id" if cotable != table else f"{cotable}_other_id"

    def to_record(self, value: Any, record: Model) -> Any:
        return record._related_records(self, value)


class Command:
    """The one2many / many2many write commands: their codes and builders of the triples.

    `write({'tag_ids': [Command.link(3), Command.unlink(4)]})`; the triples
    `(4, 3, 0)` of the mature framework are the same values.
    """

    CREATE, UPDATE, DELETE, UNLINK, LINK, CLEAR, SET = range(7)

    @classmethod
    def create(cls, values: dict) -> tuple:
        return (cls.CREATE, 0, values)

    @classmethod
    def update(cls, record_id: int, values: dict) -> tuple:
        return (cls.UPDATE, record_id, values)

    @classmethod
    def delete(cls, record_id: int) -> tuple:
        return (cls.DELETE, record_id, 0)

    @classmethod
    def unlink(cls, record_id: int) -> tuple:
        return (cls.UNLINK, record_id, 0)

    @classmethod
    def link(cls, record_id: int) -> tuple:
        return (cls.LINK, record_id, 0)

    @classmethod
    def clear(cls) -> tuple:
        return (cls.CLEAR, 0, 0)

    @classmethod
    def set(cls, ids: Sequence[int]) -> tuple:
        return (cls.SET, 0, list(ids))
