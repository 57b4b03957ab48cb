"""Small helpers for building and reading sandbox answers."""

from __future__ import annotations

import json
from typing import Any

from werkzeug.wrappers import Request, Response

# No charset parameter: clients then read the body as UTF-8 JSON.
JSON_TYPE = "application/json"


def json_reply(obj: Any, status: int = 200) -> Response:
    body = json.dumps(obj, ensure_ascii=False)
    return Response(body.encode("utf-8"), status=status, content_type=JSON_TYPE)


def text_reply(text: str, status: int = 200, content_type: str = "text/plain") -> Response:
    return Response(text.encode("utf-8"), status=status, content_type=content_type)


def error_reply(message: str, status: int = 400) -> Response:
    return json_reply({"error": message}, status=status)


class BadRequest(Exception):
    """Raised by handlers for a request they cannot read; answered with its reply."""

    def __init__(self, reply: Response) -> None:
        super().__init__(reply.status)
        self.reply = reply


def json_body(request: Request, refusal: Response | None = None) -> Any:
    """The request's JSON body; raises BadRequest with `refusal` when it is not JSON."""
    try:
        return json.loads(request.get_data(as_text=True) or "null")
    except ValueError:
        raise BadRequest(refusal or error_reply("body is not JSON")) from None


def json_object(request: Request, refusal: Response | None = None) -> dict[str, Any]:
    body = json_body(request, refusal)
    if not isinstance(body, dict):
        raise BadRequest(refusal or error_reply("body is not a JSON object"))
    return body
