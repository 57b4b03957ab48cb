"""Turning any payload into log text, with every secret blanked out.

Secrets are found three ways: by key (a mapping's key or a header name), by
query parameter or `key="value"` pair inside a text, and by value (the
deployment's own keys and any extra secret value that the caller knows).
"""

from __future__ import annotations

import json
import re
from collections.abc import Iterable, Mapping
from typing import Any

import requests

MASK = "***"
MAX_LOG_CHARS = 64_000

# Keys whose values are credentials, compared in lower case without - or _.
SECRET_KEYS = frozenset(
    {
        "secret",
        "appsecret",
        "accesstoken",
        "refreshtoken",
        "token",
        "ticket",
        "jsapiticket",
        "password",
        "passwd",
        "paysign",
        "signature",
        "sign",
        "authorization",
        "wechatpaysignature",
        "apiv3key",
        "privatekey",
    }
)

_QUERY_SECRET = re.compile(
    r"(?i)\b(access_token|secret|appsecret|token|ticket|password|paysign|signature|sign)"
    r"=(\"[^\"]*\"|[^&\s\"',}]+)"
)
# An authorization value runs to the end of its line.
_AUTH_HEADER = re.compile(r"(?i)\b(WECHATPAY2-SHA256-RSA2048|Bearer|Basic) +[^\r\n]*")


def _normal_key(key: Any) -> str:
    return str(key).lower().replace("-", "").replace("_", "")


def scrub_text(text: str, secret_values: Iterable[str] = ()) -> str:
    for value in secret_values:
        if value and len(value) >= 4:
            text = text.replace(value, MASK)
    # the patterns need a space and an "=": most values of a payload have neither
    if " " in text:
        text = _AUTH_HEADER.sub(lambda m: f"{m.group(1)} {MASK}", text)
    if "=" in text:
        text = _QUERY_SECRET.sub(lambda m: f"{m.group(1)}={MASK}", text)
    return text


def redact(value: Any, secret_values: Iterable[str] = ()) -> Any:
    """A copy of `value` (JSON-like data) with secret members masked."""
    secret_values = tuple(secret_values)
    if isinstance(value, Mapping):
        return {
            str(key): MASK
            if _normal_key(key) in SECRET_KEYS and item not in (None, "", False)
            else redact(item, secret_values)
            for key, item in value.items()
        }
    if isinstance(value, (list, tuple, set, frozenset)):
        return [redact(item, secret_values) for item in value]
    if isinstance(value, str):
        return scrub_text(value, secret_values)
    if isinstance(value, (bytes, bytearray)):
        return scrub_text(bytes(value).decode("utf-8", "replace"), secret_values)
    if value is None or isinstance(value, (bool, int, float)):
        return value
    return scrub_text(str(value), secret_values)


def _response_form(response: requests.Response) -> dict[str, Any]:
    try:
        body: Any = response.json()
    except ValueError:
        body = response.text
    return {"status": response.status_code, "url": response.url, "body": body}


def _exception_form(exc: BaseException) -> dict[str, Any]:
    return {"type": type(exc).__name__, "message": str(exc)}


def payload_text(payload: Any, secret_values: Iterable[str] = ()) -> str:
    """Log text of a dict, list, text, HTTP response or exception, secrets masked."""
    secret_values = tuple(secret_values)
    if isinstance(payload, requests.Response):
        payload = _response_form(payload)
    elif isinstance(payload, BaseException):
        payload = _exception_form(payload)
    if isinstance(payload, str):
        text = scrub_text(payload, secret_values)
    elif isinstance(payload, (bytes, bytearray)):
        text = scrub_text(bytes(payload).decode("utf-8", "replace"), secret_values)
    else:
        clean = redact(payload, secret_values)
        text = json.dumps(clean, ensure_ascii=False, default=str)
    if len(text) > MAX_LOG_CHARS:
        text = text[:MAX_LOG_CHARS] + f"... [{len(text) - MAX_LOG_CHARS} more characters]"
    return text
