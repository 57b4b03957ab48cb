"""The API's description (`openapi.yaml` beside this module) and what the host does with it.

- `document()`: the OpenAPI document, parsed once; served at /api/openapi.json.
- `docs_page()`, `docs_asset(name)`: the reference page at /api/docs, from the assets of
  the `swagger-ui-py` package (nothing fetched from elsewhere).
- `check_request(path, content_type, form, body)`: the reason a request cannot be served
  (a body that is not JSON, a missing field, an id that is not a number), or None.
  The routes' own refusals stay theirs: the document leaves open what a route checks.
"""

from __future__ import annotations

import functools
import importlib.util
import json
import mimetypes
import os
from collections.abc import Mapping
from typing import Any

import jsonschema
import referencing
import yaml

from host.addon.controllers.quick_schema import Check, compile_check

DOCUMENT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "openapi.yaml")
FORM_TYPES = ("application/x-www-form-urlencoded", "multipart/form-data")


@functools.cache
def document() -> dict[str, Any]:
    with open(DOCUMENT_PATH, encoding="utf-8") as handle:
        return yaml.safe_load(handle)


@functools.cache
def document_json() -> bytes:
    return json.dumps(document(), ensure_ascii=False).encode("utf-8")


DOCUMENT_URI = "urn:sorvane:api"


@functools.cache
def _registry() -> referencing.Registry:
    resource = referencing.Resource.from_contents(
        document(), default_specification=referencing.jsonschema.DRAFT202012)
    return referencing.Registry().with_resource(DOCUMENT_URI, resource)


def _anchored(node: Any) -> Any:
    """A part of the document whose local `$ref`s name the whole document."""
    if isinstance(node, dict):
        return {key: (DOCUMENT_URI + value if key == "$ref" and isinstance(value, str)
                      and value.startswith("#") else _anchored(value))
                for key, value in node.items()}
    if isinstance(node, list):
        return [_anchored(item) for item in node]
    return node


_validators: dict[int, jsonschema.Draft202012Validator] = {}


def validator(schema: Mapping[str, Any]) -> jsonschema.Draft202012Validator:
    """A validator of `schema`, a part of the document (its `$ref`s resolve in the document)."""
    found = _validators.get(id(schema))
    if found is None:
        found = jsonschema.Draft202012Validator(_anchored(schema), registry=_registry())
        _validators[id(schema)] = found
    return found


def _pointer(target: str) -> Any:
    node: Any = document()
    for part in target.lstrip("#/").split("/"):
        node = node[part]
    return node


_quick: dict[int, Check | None] = {}


def quick_check(schema: Mapping[str, Any]) -> Check | None:
    """A fast predicate for `schema` (see quick_schema), or None where it has none."""
    key = id(schema)
    if key not in _quick:
        _quick[key] = compile_check(schema, _pointer)
    return _quick[key]


def operation(path: str, method: str = "post") -> dict[str, Any] | None:
    return (document()["paths"].get(path) or {}).get(method.lower())


def _resolve(node: Mapping[str, Any]) -> Mapping[str, Any]:
    while "$ref" in node:
        node = _pointer(node["$ref"])
    return node


@functools.cache
def _request_schemas(path: str) -> tuple[str, dict[str, Any] | None]:
    """('json' or 'form', the body's schema) of a route of the document."""
    op = operation(path)
    body = _resolve(op.get("requestBody") or {}) if op else {}
    content = body.get("content") or {}
    if "application/json" in content:
        return "json", content["application/json"].get("schema")
    for kind in FORM_TYPES:
        if kind in content:
            return "form", content[kind].get("schema")
    return "form", None


_integer_names: dict[int, frozenset[str]] = {}


def _integer_fields(schema: Mapping[str, Any]) -> frozenset[str]:
    found = _integer_names.get(id(schema))
    if found is None:
        found = _integer_names[id(schema)] = _find_integer_fields(schema)
    return found


def _find_integer_fields(schema: Mapping[str, Any]) -> frozenset[str]:
    return frozenset(name for name, field in (schema.get("properties") or {}).items()
                     if _resolve(field).get("type") == "integer")


def _field_name(error: jsonschema.ValidationError) -> str:
    path = [str(part) for part in error.absolute_path]
    if error.validator == "required":
        missing = error.message.split("'")[1] if "'" in error.message else "?"
        path.append(missing)
    return ".".join(path)


def _reason(error: jsonschema.ValidationError) -> str:
    """What was wrong, naming the field but never echoing the value sent."""
    name = _field_name(error)
    if error.validator == "required":
        return f"缺少字段：{name}"
    if not name:
        return "请求体应为 JSON 对象"
    if error.validator == "type":
        expected = error.validator_value
        kinds = expected if isinstance(expected, list) else [expected]
        return f"字段 {name} 的类型应为 {' 或 '.join(map(str, kinds))}"
    return f"字段 {name} 的值不合要求（{error.validator}）"


def check_request(path: str, form: Mapping[str, Any], body: bytes) -> str | None:
    """Why this request of a documented route cannot be served, or None."""
    op = operation(path)
    if op is None or op.get("x-sorvane-route-checks"):
        return None
    kind, schema = _request_schemas(path)
    if kind == "json":
        try:
            value = json.loads(body)
        except (ValueError, RecursionError):
            return "请求体不是 JSON"
    else:
        value = dict(form)
        # the document's schemas live as long as the process: known by their id
        for name in (_integer_fields(schema) if schema else frozenset()) & set(value):
            text = str(value[name]).strip()
            if not (text.isascii() and text.lstrip("-").isdigit()):
                return f"字段 {name} 应为整数"
            value[name] = int(text)
    if schema is None:
        return None
    quick = quick_check(schema)
    if quick is not None and quick(value):
        return None
    error = jsonschema.exceptions.best_match(validator(schema).iter_errors(value))
    return _reason(error) if error is not None else None


def _swagger_static() -> str:
    package = importlib.util.find_spec("swagger_ui")
    if package is None or not package.submodule_search_locations:
        raise RuntimeError("the swagger-ui-py package is not installed")
    return os.path.join(list(package.submodule_search_locations)[0], "static")


DOCS_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>sorvane API</title>
<link rel="stylesheet" href="/api/docs/swagger-ui.css">
</head>
<body>
<div id="api"></div>
<script src="/api/docs/swagger-ui-bundle.js"></script>
<script>
window.ui = SwaggerUIBundle({url: "/api/openapi.json", dom_id: "#api", deepLinking: true,
                             validatorUrl: null});
</script>
</body>
</html>
"""

DOCS_ASSETS = ("swagger-ui.css", "swagger-ui-bundle.js")


@functools.cache
def docs_asset(name: str) -> tuple[bytes, str] | None:
    """(content, type) of one of the page's assets; None for any other name."""
    if name not in DOCS_ASSETS:
        return None
    with open(os.path.join(_swagger_static(), name), "rb") as handle:
        content = handle.read()
    return content, mimetypes.guess_type(name)[0] or "application/octet-stream"
