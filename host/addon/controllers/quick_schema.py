"""A fast yes/no check of a request against a part of the API document.

`compile_check(schema, resolve)` turns a schema into a plain Python predicate for
the keywords the request bodies use (type, properties, required, minimum, maximum,
pattern, maxLength, maxItems, items, enum, anyOf, `$ref`), with the meaning the
2020-12 validator gives them; it returns None when the schema uses any other
keyword the validator knows, and the caller then asks the validator itself.
A request that fails the predicate is checked again by the validator, which
names what is wrong: the predicate only spares the valid majority its cost.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Mapping
from typing import Any

import jsonschema

Check = Callable[[Any], bool]

# Keywords that only describe (the validator ignores them as well, as `format` is
# not asserted without a format checker).
_ANNOTATIONS = frozenset({"description", "example", "examples", "title", "default",
                          "format", "deprecated", "readOnly", "writeOnly", "$comment"})
_HANDLED = frozenset({"type", "properties", "required", "minimum", "maximum", "pattern",
                      "maxLength", "maxItems", "items", "enum", "anyOf", "$ref"})
_KNOWN = frozenset(jsonschema.Draft202012Validator.VALIDATORS) | {"$defs", "$schema", "$id"}


class Unsupported(Exception):
    """The schema needs a keyword this checker does not evaluate."""


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


_TYPES: dict[str, Check] = {
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: (isinstance(v, int) and not isinstance(v, bool))
    or (isinstance(v, float) and v.is_integer()),
    "number": _is_number,
    "boolean": lambda v: isinstance(v, bool),
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "null": lambda v: v is None,
}


def _equal(one: Any, two: Any) -> bool:
    """JSON equality: true is not 1, 1 is 1.0."""
    if isinstance(one, bool) or isinstance(two, bool):
        return isinstance(one, bool) and isinstance(two, bool) and one is two
    if isinstance(one, str) or isinstance(two, str):
        return one == two
    if isinstance(one, list) and isinstance(two, list):
        return len(one) == len(two) and all(map(_equal, one, two))
    if isinstance(one, dict) and isinstance(two, dict):
        return one.keys() == two.keys() and all(_equal(one[k], two[k]) for k in one)
    return one == two


def compile_check(schema: Any, resolve: Callable[[str], Any]) -> Check | None:
    """A predicate equal to "the validator finds no error" for `schema`, or None."""
    compiled: dict[str, Check] = {}
    try:
        return _compile(schema, resolve, compiled)
    except Unsupported:
        return None


def _compile(schema: Any, resolve: Callable[[str], Any], refs: dict[str, Check]) -> Check:
    if schema is True:
        return lambda value: True
    if schema is False:
        return lambda value: False
    if not isinstance(schema, Mapping):
        raise Unsupported(repr(schema))
    for key in schema:
        if key in _KNOWN and key not in _HANDLED and key not in _ANNOTATIONS:
            raise Unsupported(key)
    checks: list[Check] = []
    if "$ref" in schema:
        checks.append(_ref(schema["$ref"], resolve, refs))
    if "type" in schema:
        kinds = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        tests = [_TYPES[kind] for kind in kinds]
        checks.append(tests[0] if len(tests) == 1 else lambda v: any(test(v) for test in tests))
    if "enum" in schema:
        options = list(schema["enum"])
        checks.append(lambda v: any(_equal(v, option) for option in options))
    checks.extend(_number_checks(schema))
    checks.extend(_string_checks(schema))
    if "required" in schema:
        names = list(schema["required"])
        checks.append(lambda v: not isinstance(v, dict) or all(n in v for n in names))
    if "properties" in schema:
        fields = {name: _compile(sub, resolve, refs) for name, sub in schema["properties"].items()}
        checks.append(_properties(fields))
    if "maxItems" in schema:
        most = schema["maxItems"]
        checks.append(lambda v: not isinstance(v, list) or len(v) <= most)
    if "items" in schema:
        item = _compile(schema["items"], resolve, refs)
        checks.append(lambda v: not isinstance(v, list) or all(map(item, v)))
    if "anyOf" in schema:
        options_ = [_compile(sub, resolve, refs) for sub in schema["anyOf"]]
        checks.append(lambda v: any(option(v) for option in options_))
    if len(checks) == 1:
        return checks[0]
    return _all_of(checks)


def _all_of(checks: list[Check]) -> Check:
    # a plain loop: a generator per value costs more than the checks themselves
    def check_all(value: Any) -> bool:
        for check in checks:
            if not check(value):
                return False
        return True

    return check_all


def _properties(fields: dict[str, Check]) -> Check:
    pairs = list(fields.items())

    def check_properties(value: Any) -> bool:
        if not isinstance(value, dict):
            return True
        for name, check in pairs:
            if name in value and not check(value[name]):
                return False
        return True

    return check_properties


def _number_checks(schema: Mapping[str, Any]) -> list[Check]:
    checks: list[Check] = []
    if "minimum" in schema:
        least = schema["minimum"]
        checks.append(lambda v: not _is_number(v) or v >= least)
    if "maximum" in schema:
        most = schema["maximum"]
        checks.append(lambda v: not _is_number(v) or v <= most)
    return checks


def _string_checks(schema: Mapping[str, Any]) -> list[Check]:
    checks: list[Check] = []
    if "pattern" in schema:
        pattern = re.compile(schema["pattern"])
        checks.append(lambda v: not isinstance(v, str) or pattern.search(v) is not None)
    if "maxLength" in schema:
        longest = schema["maxLength"]
        checks.append(lambda v: not isinstance(v, str) or len(v) <= longest)
    return checks


def _ref(target: str, resolve: Callable[[str], Any], refs: dict[str, Check]) -> Check:
    if not isinstance(target, str) or not target.startswith("#"):
        raise Unsupported(f"$ref {target!r}")
    if target not in refs:
        # compiled once, looked up at call time: a schema may refer to itself
        refs[target] = lambda value: True
        refs[target] = _compile(resolve(target), resolve, refs)
    return lambda value: refs[target](value)
