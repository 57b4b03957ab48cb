"""The outbound calls send what `requests` would send, and answer as its responses do."""

from __future__ import annotations

import gzip
import json
from collections.abc import Iterator
from typing import Any

import pytest
import requests
from werkzeug.wrappers import Request, Response

from host.addon.helpers import outbound
from host.framework.server import start_in_thread


@Request.application
def echo(request: Request) -> Response:
    """Says what it was sent; /moved redirects, /gzip answers compressed, /gbk in GBK."""
    if request.path == "/moved":
        return Response(status=302, headers={"Location": "/landed?from=moved"})
    if request.path == "/gzip":
        return Response(gzip.compress(b'{"packed": true}'),
                        headers={"Content-Encoding": "gzip", "Content-Type": "application/json"})
    if request.path == "/gbk":
        return Response("门店".encode("gbk"), content_type="text/plain; charset=gbk")
    seen = {
        "method": request.method,
        "path": request.environ["RAW_URI"],  # as it came on the wire
        "headers": {name.lower(): value for name, value in request.headers.items()},
        "body": request.get_data(as_text=True),
    }
    return Response(json.dumps(seen), content_type="application/json")


@pytest.fixture(scope="module")
def echo_url() -> Iterator[str]:
    server = start_in_thread(echo, name="echo")
    try:
        yield server.url
    finally:
        server.stop()


@pytest.mark.parametrize(("call", "expected"), [
    # json: UTF-8 JSON and its content type
    (lambda url: outbound.post(url + "/a", json={"门店": 1}),
     {"method": "POST", "path": "/a", "body": '{"\\u95e8\\u5e97": 1}',
      "content-type": "application/json"}),
    # a mapping as data: a form
    (lambda url: outbound.post(url + "/a", data={"token": "t 1", "ids": [1, 2]}),
     {"body": "token=t+1&ids=1&ids=2", "content-type": "application/x-www-form-urlencoded"}),
    # bytes as data go as they are, with the caller's content type
    (lambda url: outbound.post(url + "/a", data=b"raw", headers={"content-type": "text/x"}),
     {"body": "raw", "content-type": "text/x"}),
    # params join the address's own query; unsafe characters are quoted
    (lambda url: outbound.get(url + "/a?x=1", params={"city": "上海", "skip": None}),
     {"method": "GET", "path": "/a?x=1&city=%E4%B8%8A%E6%B5%B7", "body": ""}),
    (lambda url: outbound.get(url + "/地图?q=a b"),
     {"path": "/%E5%9C%B0%E5%9B%BE?q=a%20b"}),
    # a caller's header replaces the default of the same name, whatever its case
    (lambda url: outbound.get(url + "/a", headers={"user-agent": "mine", "X-Extra": "1"}),
     {"user-agent": "mine", "x-extra": "1", "accept": "*/*"}),
    # a POST without a body says so
    (lambda url: outbound.post(url + "/a"), {"body": "", "content-length": "0"}),
])
def test_what_is_sent(echo_url: str, call: Any, expected: dict[str, str]) -> None:
    seen = call(echo_url).json()
    flat = {**seen, **seen.pop("headers")}
    assert {key: flat.get(key) for key in expected} == expected


def test_answers_read_as_requests_responses(echo_url: str) -> None:
    moved = outbound.get(echo_url + "/moved")
    assert isinstance(moved, requests.Response)
    assert (moved.status_code, moved.json()["path"]) == (200, "/landed?from=moved")
    assert moved.url == echo_url + "/landed?from=moved"
    assert outbound.get(echo_url + "/a", params={"x": 1}).url == echo_url + "/a?x=1"
    assert outbound.get(echo_url + "/gzip").json() == {"packed": True}
    gbk = outbound.get(echo_url + "/gbk")
    assert (gbk.encoding, gbk.text, gbk.headers["content-type"]) == (
        "gbk", "门店", "text/plain; charset=gbk")
    kept = outbound.get(echo_url + "/moved", allow_redirects=False)
    assert (kept.status_code, kept.headers["Location"]) == (302, "/landed?from=moved")


@pytest.mark.parametrize(("url", "error"), [
    ("ftp://example.invalid/x", requests.exceptions.InvalidSchema),
    ("example.invalid/x", requests.exceptions.MissingSchema),
    ("http://", requests.exceptions.InvalidURL),
])
def test_addresses_that_cannot_be_called_raise_request_errors(url: str, error: type) -> None:
    with pytest.raises(error):
        outbound.get(url)


def test_what_cannot_be_sent_safely_is_refused_as_a_request_error(echo_url: str) -> None:
    with pytest.raises(requests.exceptions.InvalidJSONError):
        outbound.post(echo_url + "/a", json={"total": float("nan")})
    with pytest.raises(requests.exceptions.InvalidHeader):
        outbound.get(echo_url + "/a", headers={"X-Token": "t\r\nX-Injected: 1"})
