"""Search domains (Polish notation lists, as in the mature framework) turned into SQL.

    [('state', '=', 'draft'), ('tamo_user_id', '=', user)]            # implicit AND
    ['|', ('state', '=', 'paid'), ('state', '=', 'pick')]
    ['!', ('line_ids', '=', False)]
    [('product_id.link_id', 'like', '1001')]                          # one link deep or more

Operators: = != < <= > >= in, not in, like, ilike, not like, not ilike, =like, =ilike, =?.
A link compares with a record, an id, a list of ids or False.  `= False` matches
unset values; `!= value` also matches unset values, as in the mature framework.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from host.framework.recordset import Recordset
from host.framework.registry import registry

if TYPE_CHECKING:
    from host.framework.db.base import Cursor

TRUE_LEAF = (1, "=", 1)
FALSE_LEAF = (0, "=", 1)
_OPERATORS = {"=", "!=", "<>", "<", "<=", ">", ">=", "in", "not in", "like", "ilike", "not like",
              "not ilike", "=like", "=ilike", "=?"}
_NEGATED = {"!=": "=", "<>": "=", "not in": "in", "not like": "like", "not ilike": "ilike"}


def normalize(domain: Any) -> list:
    """Check the domain's shape and make the implicit ANDs explicit."""
    if not domain:
        return []
    if not isinstance(domain, (list, tuple)):
        raise ValueError(f"Invalid domain: {domain!r}")
    result: list = []
    expected = 1
    for token in domain:
        if expected == 0:
            result.insert(0, "&")
            expected = 1
        if isinstance(token, (list, tuple)):
            if len(token) != 3:
                raise ValueError(f"Invalid leaf {token!r}")
            expected -= 1
            result.append(tuple(token))
        elif token in ("&", "|"):
            expected += 1
            result.append(token)
        elif token == "!":
            result.append(token)
        else:
            raise ValueError(f"Invalid domain term {token!r}")
    if expected != 0:
        raise ValueError(f"Invalid domain: {domain!r}")
    return result


def AND(domains: list) -> list:  # noqa: N802 - the mature framework's name
    parts = [normalize(d) for d in domains if d]
    if not parts:
        return []
    result = ["&"] * (len(parts) - 1)
    for part in parts:
        result.extend(part)
    return result


class _Compiler:
    def __init__(self, cr: Cursor, params: list) -> None:
        self.cr = cr
        self.dialect = cr.dialect
        self.params = params
        self.aliases = 0
        # how many NOTs the leaf being compiled is under (see `path_leaf`)
        self.negations = 0

    def new_alias(self) -> str:
        self.aliases += 1
        return f"d{self.aliases}"

    def compile(self, model: type, alias: str, domain: list) -> str:
        tokens = normalize(domain)
        if not tokens:
            return "TRUE"
        position = 0

        def parse() -> str:
            nonlocal position
            token = tokens[position]
            position += 1
            if token == "&":
                left = parse()
                return f"({left} AND {parse()})"
            if token == "|":
                left = parse()
                return f"({left} OR {parse()})"
            if token == "!":
                self.negations += 1
                negated = parse()
                self.negations -= 1
                return f"(NOT {negated})"
            return self.leaf(model, alias, token)

        sql = parse()
        if position != len(tokens):
            raise ValueError(f"Invalid domain: {domain!r}")
        return sql

    # -- leaves --------------------------------------------------------------
    def leaf(self, model: type, alias: str, leaf: tuple) -> str:
        left, operator, right = leaf
        if leaf == TRUE_LEAF:
            return "TRUE"
        if leaf == FALSE_LEAF:
            return "FALSE"
        if not isinstance(left, str) or operator not in _OPERATORS:
            raise ValueError(f"Invalid leaf {leaf!r}")
        if operator == "=?":
            if right is False or right is None:
                return "TRUE"
            operator = "="
        if operator == "<>":
            operator = "!="
        path = left.split(".")
        name = path[0]
        if left == "id":
            right = _ids_of_records(right)
            if operator in ("=", "!=") and isinstance(right, list):
                operator = "in" if operator == "=" else "not in"
            return self.column_leaf(None, f"{alias}.id", operator, right)
        field = model._fields.get(name)
        if field is None:
            raise ValueError(f"Invalid field {model._name}.{name} in leaf {leaf!r}")
        if len(path) > 1:
            return self.path_leaf(model, alias, field, ".".join(path[1:]), operator, right)
        right = _ids_of_records(right)
        if operator in ("=", "!=") and isinstance(right, list):
            operator = "in" if operator == "=" else "not in"
        if field.type == "one2many":
            return self.x2many_leaf(model, alias, field, operator, right)
        if field.type == "many2many":
            return self.x2many_leaf(model, alias, field, operator, right)
        if not field.column:
            raise ValueError(f"Field {model._name}.{name} is not stored and cannot be searched")
        column = f'{alias}."{name}"'
        if field.type == "many2one" and isinstance(right, str) and operator not in (
            "<", "<=", ">", ">="
        ):
            return self.name_leaf(model, field, column, operator, right)
        return self.column_leaf(field, column, operator, right)

    def path_leaf(self, model: type, alias: str, field: Any, rest: str, operator: str,
                  right: Any) -> str:
        if not field.relational:
            raise ValueError(f"Field {model._name}.{field.name} is not a link")
        comodel = registry[field.comodel_name]
        sub = self.new_alias()
        condition = self.compile(comodel, sub, [(rest, operator, right)])
        subquery = f'SELECT {sub}.id FROM "{comodel._table}" {sub} WHERE {condition}'
        if field.type == "many2one":
            if operator == "=" and not self.negations and _names_one_record(comodel, rest,
                                                                             right):
                # at most one linked record: `=` lets the database walk the link's index
                # in id order, where `IN` has it sort the rows found (under a NOT the two
                # differ when no record matches: NULL against FALSE)
                return f'{alias}."{field.name}" = ({subquery})'
            return f'{alias}."{field.name}" IN ({subquery})'
        if field.type == "one2many":
            return (f'{alias}.id IN (SELECT {sub}."{field.inverse_name}" FROM "{comodel._table}"'
                    f" {sub} WHERE {condition})")
        return (f'{alias}.id IN (SELECT "{field.column1}" FROM "{field.relation}"'
                f' WHERE "{field.column2}" IN ({subquery}))')

    def name_leaf(self, model: type, field: Any, column: str, operator: str, right: str) -> str:
        comodel = registry[field.comodel_name]
        rec_name = comodel._rec_name_field()
        if rec_name is None:
            raise ValueError(f"{comodel._name} has no name to compare {right!r} with")
        sub = self.new_alias()
        positive = _NEGATED.get(operator, operator)
        condition = self.column_leaf(comodel._fields[rec_name], f'{sub}."{rec_name}"', positive,
                                     right)
        test = f'{column} IN (SELECT {sub}.id FROM "{comodel._table}" {sub} WHERE {condition})'
        if positive != operator:
            return f"({column} IS NULL OR NOT {test})"
        return test

    def x2many_leaf(self, model: type, alias: str, field: Any, operator: str, right: Any) -> str:
        comodel = registry[field.comodel_name]
        if field.type == "one2many":
            inverse = f'"{field.inverse_name}"'
            linked = f'SELECT {inverse} FROM "{comodel._table}" WHERE {inverse} IS NOT NULL'
        else:
            inverse = f'"{field.column1}"'
            linked = f'SELECT {inverse} FROM "{field.relation}" WHERE TRUE'
        target = "id" if field.type == "one2many" else f'"{field.column2}"'
        if right is False or right is None or right == []:
            if operator in ("=", "in"):
                return f"{alias}.id NOT IN ({linked})"
            if operator in ("!=", "not in"):
                return f"{alias}.id IN ({linked})"
        if operator in ("=", "in", "!=", "not in"):
            ids = _as_list(right)
            test, params = self.dialect.in_ids(target, [int(i) for i in ids if i])
            self.params.extend(params)
            sql = f"{alias}.id IN ({linked} AND {test})"
            return f"(NOT {sql})" if operator in ("!=", "not in") else sql
        # like/ilike...: compare the linked records' names
        sub = self.new_alias()
        rec_name = comodel._rec_name_field() or "id"
        positive = _NEGATED.get(operator, operator)
        condition = self.column_leaf(comodel._fields[rec_name] if rec_name != "id" else None,
                                     f'{sub}."{rec_name}"', positive, right)
        names = f'SELECT {sub}.id FROM "{comodel._table}" {sub} WHERE {condition}'
        sql = f"{alias}.id IN ({linked} AND {target} IN ({names}))"
        return f"(NOT {sql})" if positive != operator else sql

    def column_leaf(self, field: Any, column: str, operator: str, right: Any) -> str:
        ftype = field.type if field is not None else "id"
        if operator in ("in", "not in"):
            values = _as_list(right)
            has_null = any(v is False or v is None for v in values)
            values = [self.value(field, v) for v in values if v is not False and v is not None]
            if ftype == "boolean":
                has_null = has_null or False in values
            if values and ftype in ("id", "many2one", "integer"):
                test, params = self.dialect.in_ids(column, values)
                self.params.extend(params)
            elif values:
                test = f"{column} IN ({','.join(['%s'] * len(values))})"
                self.params.extend(values)
            else:
                test = "FALSE"
            if has_null:
                test = f"({test} OR {column} IS NULL)"
            if operator == "not in":
                if has_null:
                    return f"(NOT {test})"
                return f"(NOT {test} OR {column} IS NULL)" if values else "TRUE"
            return test
        if operator in ("=", "!="):
            if right is False or right is None:
                if ftype == "boolean":
                    test = f"({column} IS NULL OR {column} = %s)"
                    self.params.append(False)
                    return test if operator == "=" else f"(NOT {test})"
                return f"{column} IS NULL" if operator == "=" else f"{column} IS NOT NULL"
            if ftype == "boolean" and right is True:
                self.params.append(True)
                if operator == "=":
                    return f"{column} = %s"
                return f"({column} IS NULL OR {column} != %s)"
            self.params.append(self.value(field, right))
            if operator == "=":
                return f"{column} = %s"
            return f"({column} != %s OR {column} IS NULL)"
        if operator in ("<", "<=", ">", ">="):
            if right is False or right is None:
                return "FALSE"
            self.params.append(self.value(field, right))
            return f"{column} {operator} %s"
        # like family: compare text
        negative = operator.startswith("not ")
        base = operator[4:] if negative else operator
        exact = base.startswith("=")
        insensitive = base.endswith("ilike")
        if right is False or right is None:
            return f"{column} IS NULL" if not negative else f"{column} IS NOT NULL"
        pattern = str(right) if exact else f"%{right}%"
        text = f"CAST({column} AS TEXT)" if ftype not in ("char", "text", "selection") \
            else column
        if insensitive:
            test = self.dialect.ilike(text)
        else:
            test = f"{text} LIKE %s"
        self.params.append(pattern)
        if negative:
            return f"({column} IS NULL OR NOT ({test}))"
        return test

    def value(self, field: Any, value: Any) -> Any:
        """A domain value in the column's terms."""
        if field is None or field.type in ("many2one", "integer"):
            if isinstance(value, (list, tuple)) and value and field is not None:
                value = value[0]
            if isinstance(value, bool):
                return int(value)
            if isinstance(value, float):
                return value if field is not None and field.type == "float" else int(value)
            try:
                return int(value)
            except (TypeError, ValueError):
                raise ValueError(f"Invalid value {value!r} for an integer comparison") from None
        if field.type in ("char", "text", "selection"):
            return value if isinstance(value, str) else str(value)
        return field.to_column(field.to_cache(value), self.dialect)


def _ids_of_records(value: Any) -> Any:
    """Records in a domain stand for their ids."""
    if isinstance(value, Recordset):
        if not value:
            return False
        return value._ids[0] if len(value) == 1 else list(value._ids)
    if isinstance(value, (list, tuple, set, frozenset)):
        out = []
        for item in value:
            if isinstance(item, Recordset):
                out.extend(item._ids)
            else:
                out.append(item)
        return out
    return value


def _names_one_record(model: type, name: str, value: Any) -> bool:
    """Whether `name = value` on `model` matches one record at most: a column unique on
    its own (not a link nor a flag), compared with a text or a number (never NULL)."""
    field = model._fields.get(name)
    return (field is not None and name in model._unique_columns
            and field.type not in ("many2one", "boolean") and type(value) in (str, int))


def _as_list(value: Any) -> list:
    if isinstance(value, (list, tuple, set, frozenset)):
        return list(value)
    return [value]


# SQL of domains made only of `field = value` leaves (and `link in [ids]`), by the
# domain's key (see `_plain_key`): the commonest searches (a token, an id, a state, the
# lines of some products) skip the compiler after their first time, and other domains
# skip the test of whether they could
_PLAIN_SQL: dict[tuple, Any] = {}
_PLAIN_SQL_MAX = 2048
_ID_TYPES = ("many2one", "integer")
_TEXT_TYPES = ("char", "text", "selection")
# a key whose domains always compile (a negative entry of `_PLAIN_SQL`)
_NOT_PLAIN = object()
# how a plain leaf's value becomes its parameter
_AS_IS, _IDS, _TRUE, _CONVERTED = range(4)


def _ids_only(values: Any) -> bool:
    if not values:
        return False
    for value in values:  # (a loop: all() over a generator costs three times as much)
        if type(value) is not int:
            return False
    return True


def _plain_shape(model: type, domain: Any) -> tuple | None:
    """The domain's shape when every leaf is `column = value` (value a text or a number,
    or True for a boolean, or an id for a link) or `id/link/integer in [ints]` (then
    with the number of values), else None."""
    if not isinstance(domain, (list, tuple)):
        return None
    shape: list = []
    for token in domain:
        if isinstance(token, str):
            shape.append(token)
            continue
        if not isinstance(token, (list, tuple)) or len(token) != 3:
            return None
        left, operator, right = token
        if not isinstance(left, str):
            return None
        field = None if left == "id" else _path_end(model, left)
        if left != "id" and (field is None or not field.column):
            return None
        if operator == "in":
            if (type(right) not in (list, tuple) or not _ids_only(right)
                    or (field is not None and (field.type not in _ID_TYPES or "." in left))):
                return None
            shape.append((left, len(right)))
            continue
        if operator != "=":
            return None
        kind = type(right)
        if field is None:
            if kind is not int:
                return None
        else:
            ftype = field.type
            if ftype == "boolean":
                if right is not True:
                    return None
            elif ftype == "many2one":
                if kind is not int:
                    return None
            elif kind not in (str, int) or ftype in ("date", "datetime"):
                return None
        shape.append(left)
    return tuple(shape)


def _path_end(model: type, path: str) -> Any:
    """The field a path of stored links ends on (`user_id.token`: the user's token), or None."""
    *links, name = path.split(".")
    for link in links:
        field = model._fields.get(link)
        if field is None or field.type != "many2one" or not field.column:
            return None
        model = registry[field.comodel_name]
    return model._fields.get(name)


def _plain_key(domain: list | tuple) -> tuple | None:
    """The key of a domain's SQL, made in one pass: its operators, and each leaf's name,
    operator and kind of value (the type; True and False themselves; a list or tuple with
    its length), the values left out; None for a leaf that cannot be part of one."""
    key: list = []
    for token in domain:
        if type(token) is str:
            key.append(token)
            continue
        if type(token) not in (tuple, list) or len(token) != 3:
            return None
        left, operator, right = token
        if type(left) is not str or type(operator) is not str:
            return None
        kind: Any = type(right)
        if kind is bool:
            kind = right
        elif kind is list or kind is tuple:
            kind = (kind, len(right))
        key.append((left, operator, kind))
    return tuple(key)


def where_clause(model: type, alias: str, domain: Any, cr: Cursor) -> tuple[str, list]:
    """SQL condition for `domain` on `model` seen under `alias`, and its parameters."""
    key = _plain_key(domain) if domain and type(domain) in (list, tuple) else None
    if key is not None:
        key = (model, alias, cr.dialect.name, key)
        found = _PLAIN_SQL.get(key)
        if found is not None and found is not _NOT_PLAIN:
            sql, plan = found
            params = _plain_params(plan, domain, cr)
            if params is not None:
                return sql, params
    params = []
    sql = _Compiler(cr, params).compile(model, alias, domain)
    if key is not None and key not in _PLAIN_SQL and len(_PLAIN_SQL) < _PLAIN_SQL_MAX:
        shape = _plain_shape(model, domain)
        if shape is not None:
            _PLAIN_SQL[key] = (sql, _params_plan(model, domain))
        elif not any(type(part[2]) is tuple for part in key[3] if type(part) is tuple):
            # (whether a list holds only ids is seen in its values, not in the key)
            _PLAIN_SQL[key] = _NOT_PLAIN
    return sql, params


def _params_plan(model: type, domain: list | tuple) -> tuple:
    """(position, how its value becomes a parameter, field compared or None for `id`) of
    each leaf of a plain domain, for values of the kinds of this one's."""
    plan = []
    for position, token in enumerate(domain):
        if type(token) is str:
            continue
        left, operator, right = token
        field = None if left == "id" else _path_end(model, left)
        kind = type(right)
        if operator == "in":
            how = _IDS
        elif right is True and field is not None and field.type == "boolean":
            how = _TRUE
        elif kind is int and (field is None or field.type in _ID_TYPES) or (
                kind is str and field is not None and field.type in _TEXT_TYPES):
            how = _AS_IS
        else:
            how = _CONVERTED
        plan.append((position, how, field))
    return tuple(plan)


def _plain_params(plan: tuple, domain: list | tuple, cr: Cursor) -> list | None:
    """The parameters of a plain domain's cached SQL, or None when one of its lists does
    not hold only ids (it compiles then)."""
    params: list = []
    compiler = None
    for position, how, field in plan:
        right = domain[position][2]
        if how == _AS_IS:
            params.append(right)
        elif how == _IDS:
            if not _ids_only(right):
                return None
            params.extend(cr.dialect.in_ids("", right)[1])
        elif how == _TRUE:
            params.append(True)
        else:
            compiler = compiler or _Compiler(cr, [])
            params.append(compiler.value(field, right))
    return params
