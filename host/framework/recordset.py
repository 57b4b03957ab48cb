"""Recordsets: an ordered set of records of one model, and their algebra.

`Recordset` is the part of `models.Model` that needs no database: iteration,
indexing, `+ | & -`, `ids`, `ensure_one`, `mapped`, `filtered`, `sorted`.  The
rest of the layer tests `isinstance(value, Recordset)` to know records.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any

from host.framework.registry import registry

if TYPE_CHECKING:
    from host.framework.environment import Environment
    from host.framework.fields import Field


class Recordset:
    """Zero, one or more records of the model `_name`; the model's class is the set's type."""

    __slots__ = ("_ids", "_prefetch_ids", "env")

    _name: str = ""
    _rec_name: str | None = None
    _fields: dict[str, Field] = {}

    def __init__(self, env: Environment, ids: tuple, prefetch_ids: Iterable[int]) -> None:
        self.env = env
        self._ids = ids
        self._prefetch_ids = prefetch_ids

    @classmethod
    def _rec_name_field(cls) -> str | None:
        if cls._rec_name:
            return cls._rec_name
        return "name" if "name" in cls._fields else None

    def _browse(self, ids: tuple, prefetch: Iterable[int] | None = None) -> Recordset:
        return type(self)(self.env, ids, ids if prefetch is None else prefetch)

    def browse(self, ids: Any = None) -> Recordset:
        if not ids:
            ids = ()
        elif isinstance(ids, int):
            ids = (ids,)
        elif isinstance(ids, Recordset):
            ids = ids._ids
        else:
            ids = tuple(ids)
        for record_id in ids:
            if not isinstance(record_id, int) or isinstance(record_id, bool):
                raise ValueError(f"Invalid id {record_id!r} for {self._name}")
        return self._browse(ids)

    def sudo(self, flag: bool = True) -> Recordset:
        return self

    def with_env(self, env: Environment) -> Recordset:
        return type(self)(env, self._ids, self._prefetch_ids)

    def __iter__(self) -> Iterator[Recordset]:
        cls, env, prefetch = type(self), self.env, self._prefetch_ids
        for record_id in self._ids:
            yield cls(env, (record_id,), prefetch)

    def __len__(self) -> int:
        return len(self._ids)

    def __bool__(self) -> bool:
        return bool(self._ids)

    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, str):
            field = self._fields.get(key)
            if field is None:
                raise KeyError(f"Invalid field {key!r} on model {self._name!r}")
            return field.__get__(self, type(self))
        if isinstance(key, slice):
            return self._browse(self._ids[key], self._prefetch_ids)
        return type(self)(self.env, (self._ids[key],), self._prefetch_ids)

    def __setitem__(self, key: str, value: Any) -> None:
        field = self._fields.get(key)
        if field is None:
            raise KeyError(f"Invalid field {key!r} on model {self._name!r}")
        field.__set__(self, value)

    def __contains__(self, item: Any) -> bool:
        if isinstance(item, Recordset) and item._name == self._name:
            return len(item) == 1 and item._ids[0] in self._ids
        if isinstance(item, str):
            return item in self._fields
        raise TypeError(f"unsupported operand type for 'in': {item!r}")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Recordset):
            return NotImplemented if other is not None else False
        return self._name == other._name and set(self._ids) == set(other._ids)

    def __hash__(self) -> int:
        return hash((self._name, frozenset(self._ids)))

    def _check_same(self, other: Any) -> None:
        if not isinstance(other, Recordset) or other._name != self._name:
            raise TypeError(f"inconsistent models in: {self} and {other}")

    def __add__(self, other: Recordset) -> Recordset:
        self._check_same(other)
        return self._browse(self._ids + other._ids)

    def __or__(self, other: Recordset) -> Recordset:
        self._check_same(other)
        return self._browse(tuple(dict.fromkeys(self._ids + other._ids)))

    def __and__(self, other: Recordset) -> Recordset:
        self._check_same(other)
        keep = set(other._ids)
        return self._browse(tuple(dict.fromkeys(i for i in self._ids if i in keep)))

    def __sub__(self, other: Recordset) -> Recordset:
        self._check_same(other)
        drop = set(other._ids)
        return self._browse(tuple(i for i in self._ids if i not in drop))

    def __repr__(self) -> str:
        return f"{self._name}{self._ids!r}"

    __str__ = __repr__

    @property
    def id(self) -> int | bool:
        ids = self._ids
        if len(ids) == 1:
            return ids[0]
        if not ids:
            return False
        raise ValueError(f"Expected singleton: {self}")

    @property
    def ids(self) -> list[int]:
        return list(self._ids)

    def ensure_one(self) -> Recordset:
        if len(self._ids) != 1:
            raise ValueError(f"Expected singleton: {self}")
        return self

    @property
    def display_name(self) -> str | bool:
        if not self._ids:
            return False
        self.ensure_one()
        rec_name = self._rec_name_field()
        value = self[rec_name] if rec_name else False
        if rec_name and value:
            return value if isinstance(value, str) else str(value)
        return f"{self._name},{self.id}"

    def mapped(self, func: str | Callable) -> Any:
        if callable(func):
            values = [func(record) for record in self]
            if values and all(isinstance(v, Recordset) for v in values):
                return union(values)
            return values
        records: Any = self
        for name in func.split("."):
            records = records._mapped_one(name)
        return records

    def _mapped_one(self, name: str) -> Any:
        field = self._fields.get(name)
        if name == "id":
            return list(self._ids)
        if field is None:
            raise KeyError(f"Invalid field {name!r} on model {self._name!r}")
        if field.relational:
            ids = self._linked_ids(field)
            comodel = registry[field.comodel_name]
            unique = tuple(dict.fromkeys(ids))
            return comodel(self.env, unique, unique)
        return [record[name] for record in self]

    def _linked_ids(self, field: Field) -> list[int]:
        """The ids `field` links to over the whole set, in order, repeats kept."""
        ids: list[int] = []
        for record in self:
            ids.extend(record[field.name]._ids)
        return ids

    def filtered(self, func: str | Callable) -> Recordset:
        if isinstance(func, str):
            path = func
            kept = tuple(r.id for r in self if any(_as_values(r.mapped(path))))
        else:
            kept = tuple(r.id for r in self if func(r))
        return self._browse(kept, self._prefetch_ids)

    def sorted(self, key: Callable | str | None = None, reverse: bool = False) -> Recordset:
        if key is None:
            ordered = self.search([("id", "in", list(self._ids))])._ids
            ids = tuple(reversed(ordered)) if reverse else ordered
        else:
            if isinstance(key, str):
                name = key
                key = lambda record: record[name]  # noqa: E731
            ids = tuple(r.id for r in sorted(self, key=key, reverse=reverse))
        return self._browse(ids, self._prefetch_ids)


def _as_values(value: Any) -> list:
    if isinstance(value, Recordset):
        return [bool(value)]
    return list(value) if isinstance(value, list) else [value]


def union(records: list[Recordset]) -> Recordset:
    first = records[0]
    ids: list[int] = []
    for record in records:
        ids.extend(record._ids)
    unique = tuple(dict.fromkeys(ids))
    return type(first)(first.env, unique, unique)
