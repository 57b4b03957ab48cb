"""The response envelope of the ordering services' `.asmx` methods.

Every answer reads `{"d": {"code": <int>, "data": <text>}}`, where `data` is
itself JSON text (or, for a refusal, sometimes a plain message).
"""

from __future__ import annotations

import json
from typing import Any

CODE_OK = 0
CODE_TOKEN_EXPIRED = -2


class EnvelopeError(ValueError):
    """The answer does not carry a usable envelope."""


def wrap(code: int, data: Any) -> dict[str, Any]:
    """Build an envelope; `data` is serialised unless it is text already."""
    text = data if isinstance(data, str) else json.dumps(data, ensure_ascii=False)
    return {"d": {"code": code, "data": text}}


def has_envelope(answer: Any) -> bool:
    return isinstance(answer, dict) and isinstance(answer.get("d"), dict)


def code_of(answer: Any) -> int:
    """The envelope's code; raises EnvelopeError when there is none."""
    if not has_envelope(answer) or "code" not in answer["d"]:
        raise EnvelopeError(f"answer has no envelope: {_short(answer)}")
    return answer["d"]["code"]


def unwrap(answer: Any) -> Any:
    """Parse the data of a successful envelope; raises EnvelopeError otherwise."""
    code = code_of(answer)
    if code != CODE_OK:
        raise EnvelopeError(f"service answered code {code}: {_short(answer['d'].get('data'))}")
    try:
        return json.loads(answer["d"]["data"])
    except (KeyError, TypeError, ValueError) as exc:
        raise EnvelopeError(f"envelope data is not JSON text: {exc}") from exc


def _short(value: Any, limit: int = 200) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."
