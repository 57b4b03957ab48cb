"""What an API log entry's text keeps and what it masks."""

from __future__ import annotations

import json

import pytest
import requests

from host.addon.helpers.redaction import MASK, MAX_LOG_CHARS, payload_text

APP_SECRET = "3f9c2b7a1e6d4c8b9a0f5e2d7c1b6a43"
APIV3_KEY = "sandboxApiV3Key0123456789abcdef0"


def _response(status: int, body: bytes, url: str) -> requests.Response:
    response = requests.Response()
    response.status_code = status
    response._content = body
    response.url = url
    response.encoding = "utf-8"
    return response


@pytest.mark.parametrize(
    ("payload", "kept", "hidden"),
    [
        (
            {"appid": "wx1", "secret": APP_SECRET, "nested": [{"access_token": "AT-123456"}]},
            ['"appid": "wx1"'],
            [APP_SECRET, "AT-123456"],
        ),
        (
            ["兑换券", {"paySign": "c2lnbmF0dXJl", "package": "prepay_id=wx1"}],
            ["兑换券"],
            ["c2lnbmF0dXJl"],
        ),
        (
            "GET /cgi-bin/token?grant_type=client_credential&appid=wx1&secret=" + APP_SECRET,
            ["appid=wx1", "secret=" + MASK],
            [APP_SECRET],
        ),
        (
            'Authorization: WECHATPAY2-SHA256-RSA2048 mchid="1900000001",signature="QUJD"',
            ["Authorization: WECHATPAY2-SHA256-RSA2048 " + MASK],
            ["QUJD", "1900000001"],
        ),
        (
            _response(
                200,
                json.dumps({"access_token": "AT-99999", "expires_in": 7200}).encode(),
                "http://127.0.0.1/wechat/cgi-bin/token?appid=wx1&secret=" + APP_SECRET,
            ),
            ['"status": 200', '"expires_in": 7200'],
            ["AT-99999", APP_SECRET],
        ),
        (_response(500, b"<html>oops</html>", "http://x/y"), ['"status": 500', "<html>oops"], []),
        (
            requests.ConnectionError("refused: /cgi-bin/message?access_token=AT-77777"),
            ['"type": "ConnectionError"', "refused"],
            ["AT-77777"],
        ),
        ({"key": "the key is " + APIV3_KEY}, ["the key is " + MASK], [APIV3_KEY]),
    ],
    ids=[
        "dict", "list", "text", "auth-header", "response-json", "response-html", "exception",
        "v3-key",
    ],
)
def test_payload_kinds_are_kept_and_secrets_masked(payload, kept, hidden):
    text = payload_text(payload, [APP_SECRET, APIV3_KEY])
    for piece in kept:
        assert piece in text
    for secret in hidden:
        assert secret not in text


def test_huge_payload_is_cut():
    text = payload_text("x" * (MAX_LOG_CHARS + 500))
    assert len(text) < MAX_LOG_CHARS + 100
    assert text.endswith("[500 more characters]")
