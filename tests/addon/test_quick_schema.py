"""The fast request check says "valid" exactly when the 2020-12 validator finds no error."""

from __future__ import annotations

from typing import Any

import jsonschema
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from host.addon.controllers import api_document
from host.addon.controllers.quick_schema import compile_check


def _validator_says(schema: Any, value: Any) -> bool:
    return not any(jsonschema.Draft202012Validator(schema).iter_errors(value))


def _no_refs(target: str) -> Any:
    raise AssertionError(f"unexpected $ref {target}")


@pytest.mark.parametrize("schema, value", [
    ({"type": "integer"}, 1.0),
    ({"type": "integer"}, True),
    ({"type": "number"}, False),
    ({"type": ["string", "null"]}, None),
    ({"enum": [1, "a"]}, True),
    ({"enum": [True]}, 1),
    ({"enum": [[1, 2]]}, [1.0, 2]),
    ({"pattern": "^[0-9]+$"}, "12a"),
    ({"pattern": "[0-9]"}, "a1b"),
    ({"pattern": "x"}, 5),
    ({"maxLength": 2}, "中文"),
    ({"maxLength": 2}, "中文字"),
    ({"minimum": 1, "maximum": 3}, 3.5),
    ({"minimum": 1}, "0"),
    ({"required": ["a"]}, []),
    ({"required": ["a"], "properties": {"a": {"type": "string"}}}, {"a": 1}),
    ({"properties": {"a": {"type": "string"}}}, {"b": 1}),
    ({"maxItems": 1, "items": {"type": "integer"}}, [1, 2]),
    ({"items": {"type": "integer"}}, [1, "2"]),
    ({"anyOf": [{"type": "string"}, {"type": "integer", "minimum": 0}]}, -1),
    ({"anyOf": [{"type": "string"}, {"type": "integer", "minimum": 0}]}, 0),
    ({"type": "string", "format": "date", "description": "a day"}, "not a day"),
])
def test_each_keyword_means_what_the_validator_means(schema: dict, value: Any) -> None:
    check = compile_check(schema, _no_refs)
    assert check is not None
    assert check(value) is _validator_says(schema, value)


@pytest.mark.parametrize("schema", [
    {"type": "object", "additionalProperties": False},
    {"properties": {"a": {"minLength": 1}}},
    {"$ref": "https://elsewhere.example/schema.json"},
])
def test_a_keyword_it_does_not_evaluate_leaves_the_check_to_the_validator(
        schema: dict) -> None:
    assert compile_check(schema, _no_refs) is None


def _request_schemas() -> list[tuple[str, dict]]:
    found = []
    for path in api_document.document()["paths"]:
        op = api_document.operation(path)
        if op is None or op.get("x-sorvane-route-checks"):
            continue  # not checked against the document
        kind, schema = api_document._request_schemas(path)
        if schema is not None:
            found.append((path, schema))
    return found


_SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(-10**6, 10**6),
    st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=8),
    st.from_regex(r"\A-?[0-9]{1,6}\Z"), st.sampled_from(["", "1", "QG1298", "2026-03-02"]))
_VALUES = st.recursive(_SCALARS, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=4), inner, max_size=3)),
    max_leaves=8)


@pytest.mark.parametrize("path, schema", _request_schemas(),
                         ids=[path for path, _ in _request_schemas()])
@settings(max_examples=40, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_every_documented_request_is_judged_as_the_validator_judges_it(
        path: str, schema: dict, data: Any) -> None:
    check = api_document.quick_check(schema)
    assert check is not None, f"{path}: no fast check"
    names = sorted(api_document._resolve(schema).get("properties") or {})
    value = data.draw(st.one_of(
        _VALUES,
        st.dictionaries(st.sampled_from(names), _VALUES) if names else _VALUES,
        st.fixed_dictionaries({}, optional={name: _VALUES for name in names})))
    assert check(value) is (api_document.validator(schema).is_valid(value))
