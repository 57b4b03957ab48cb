"""`read_group`, in the result format of the mature framework's 16.0 series.

    env['tamo.product'].read_group([], ['type_id'], ['type_id'])
    -> [{'type_id_count': 2, 'type_id': (3, 'Drinks'), '__domain': [('type_id', '=', 3)]},
        {'type_id_count': 1, 'type_id': False, '__domain': [('type_id', '=', False)]}]

Groups come in the order of the grouped field (a link: the linked model's order),
the group without a value last.  Numeric fields named in `fields` are summed
(or 'field:max', 'alias:avg(field)'...).  With `lazy=True` (the default) only the
first grouping is applied and the rest is handed back in '__context'.
"""

from __future__ import annotations

import re
from decimal import Decimal
from typing import TYPE_CHECKING, Any

from host.framework.domain import AND
from host.framework.registry import registry

if TYPE_CHECKING:
    from host.framework.models import Model

_AGGREGATES = {"sum", "min", "max", "avg", "count", "count_distinct", "bool_and", "bool_or"}
_FIELD_TERM = re.compile(r"^(\w+)(?::(\w+)(?:\((\w+)\))?)?$")


def read_group(model: Model, domain: Any, fields: list[str], groupby: Any, offset: int = 0,
               limit: int | None = None, orderby: str | bool = False,
               lazy: bool = True) -> list[dict[str, Any]]:
    cls = type(model)
    cr = model.env.cr
    groupby = [groupby] if isinstance(groupby, str) else list(groupby or [])
    used = groupby[:1] if lazy else groupby
    for name in used:
        if ":" in name:
            raise ValueError(f"Grouping by {name!r} (date granularity) is not supported")
        field = cls._fields.get(name)
        if field is None or not field.column:
            raise ValueError(f"Invalid groupby field {name!r} on {cls._name}")
        if field.type in ("date", "datetime"):
            raise ValueError(f"Grouping by the date field {name!r} is not supported")

    count_key = (f"{used[0]}_count" if used else "__count") if lazy else "__count"
    aggregates: list[tuple[str, str, str]] = []  # (key, function, field)
    for term in fields or []:
        match = _FIELD_TERM.match(term.strip())
        if not match:
            raise ValueError(f"Invalid read_group field {term!r}")
        key, function, source = match.groups()
        if function and source:
            name = source
        else:
            name = key
        if name in used or name == "id" or name == "__count":
            continue
        field = cls._fields.get(name)
        if field is None:
            raise ValueError(f"Invalid field {name!r} on model {cls._name!r}")
        if not function:
            if field.type not in ("integer", "float") or not field.column:
                continue
            function = "sum"
        if function not in _AGGREGATES or not field.column:
            raise ValueError(f"Invalid aggregation {term!r}")
        aggregates.append((key, function, name))

    where, params = model._where(domain or [])
    select = [f'count(t.id) AS "{count_key}"']
    group_terms: list[str] = []
    order_terms: list[str] = []
    joins: list[str] = []
    for index, name in enumerate(used):
        field = cls._fields[name]
        select.append(f't."{name}"')
        group_terms.append(f't."{name}"')
        if field.type == "many2one":
            comodel = registry[field.comodel_name]
            alias = f"g{index}"
            joins.append(f'LEFT JOIN "{comodel._table}" {alias} ON {alias}.id = t."{name}"')
            order = comodel._order_sql(None, alias)
            order_terms.append(order)
            for term in order.split(", "):
                group_terms.append(term.split(" ")[0])
        else:
            order_terms.append(f't."{name}" ASC NULLS LAST')
    for key, function, name in aggregates:
        select.append(f'{cr.dialect.aggregate(function, f"t.{chr(34)}{name}{chr(34)}")}'
                      f' AS "{key}"')
    if orderby:
        order_terms = [_group_order(term, used, count_key, aggregates) for term in
                       str(orderby).split(",")]
    sql = f'SELECT {", ".join(select)} FROM "{cls._table}" t {" ".join(joins)} WHERE {where}'
    if group_terms:
        sql += f" GROUP BY {', '.join(dict.fromkeys(group_terms))}"
    if order_terms:
        sql += f" ORDER BY {', '.join(order_terms)}"
    sql += cr.dialect.limit_offset(limit, offset)
    cr.execute(sql, params)
    rows = cr.fetchall()
    if not group_terms and rows and rows[0][0] == 0:
        rows = []

    result = []
    names = {}
    for index, name in enumerate(used):
        field = cls._fields[name]
        if field.type == "many2one":
            ids = [row[1 + index] for row in rows if row[1 + index] is not None]
            comodel = model.env[field.comodel_name].browse(ids)
            names[name] = {record.id: record.display_name for record in comodel}
    for row in rows:
        group: dict[str, Any] = {count_key: row[0]}
        sections = []
        for index, name in enumerate(used):
            field = cls._fields[name]
            raw = row[1 + index]
            if field.type == "many2one":
                value = (raw, names[name].get(raw, f"{field.comodel_name},{raw}")) if raw else False
                domain_value = raw if raw else False
            else:
                value = field.from_column(raw, cr.dialect) if raw is not None else False
                domain_value = value
            group[name] = value
            sections.append([(name, "=", domain_value)])
        for offset_index, (key, _function, _name) in enumerate(aggregates):
            value = row[1 + len(used) + offset_index]
            group[key] = float(value) if isinstance(value, Decimal) else value
        group["__domain"] = AND([*sections, domain or []])
        if lazy and len(groupby) > 1:
            group["__context"] = {"group_by": groupby[1:]}
        result.append(group)
    return result


def _group_order(term: str, used: list[str], count_key: str,
                 aggregates: list[tuple[str, str, str]]) -> str:
    parts = term.split()
    if not parts or len(parts) > 2:
        raise ValueError(f"Invalid order {term!r}")
    name = parts[0]
    direction = (parts[1] if len(parts) == 2 else "asc").upper()
    if direction not in ("ASC", "DESC"):
        raise ValueError(f"Invalid order {term!r}")
    nulls = "LAST" if direction == "ASC" else "FIRST"
    if name in used:
        return f't."{name}" {direction} NULLS {nulls}'
    if name in (count_key, "__count"):
        return f'"{count_key}" {direction}'
    if any(key == name for key, _f, _n in aggregates):
        return f'"{name}" {direction} NULLS {nulls}'
    raise ValueError(f"Invalid order {term!r}: not a grouped or aggregated field")
