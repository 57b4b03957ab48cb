"""The web layer's own reading of form bodies and sending of replies: the same fields and
the same bytes on the wire as werkzeug's general parser and reply path."""

from __future__ import annotations

import io
import json
from typing import Any

import pytest
import werkzeug.wrappers
from werkzeug.test import Client, EnvironBuilder

from host.framework import http

FORM = "application/x-www-form-urlencoded"


class Forms(http.Controller):
    @http.route("/api/fields", auth="public", cors="*", csrf=False, methods=["POST"])
    def fields(self, **post):
        httprequest = http.request.httprequest
        body = {"params": {name: value if isinstance(value, str) else type(value).__name__
                           for name, value in post.items()},
                "form": httprequest.form.to_dict(),
                "files": list(httprequest.files), "data": httprequest.get_data().decode("latin-1")}
        return http.Response(json.dumps(body), content_type="application/json")


@pytest.fixture
def client(db):
    return Client(http.Application(db, [Forms], max_body_bytes=1000))


@pytest.mark.parametrize(
    ("content_type", "body", "expected"),
    [
        (FORM, b"token=t1&num=2", {"token": "t1", "num": "2"}),
        (FORM, b"a=1&a=2&b=", {"a": "1", "b": ""}),  # the first of repeated fields; blanks kept
        (FORM, b"&a&&b=1&=x&c==d;e=2&", {"a": "", "b": "1", "": "x", "c": "=d;e=2"}),
        (FORM, b"a=1+2&b=%41", {"a": "1 2", "b": "A"}),
        (FORM, b"name=%E5%BC%A0+%E4%B8%89&odd=%zz&bad=%FF", {"name": "张 三", "odd": "%zz",
                                                             "bad": "%FF"}),
        (FORM + "; charset=UTF-8", b"token=t2", {"token": "t2"}),
        ("Application/X-WWW-Form-Urlencoded", b"token=t3", {"token": "t3"}),
        (FORM, b"\xff\xfe=1", {}),  # not UTF-8: no fields, as werkzeug's parser gives
        (FORM, b"", {}),
        ("text/plain", b"token=t4", {}),
    ],
)
def test_form_fields_are_those_werkzeug_parses(client, content_type, body, expected):
    reply = client.post("/api/fields?from=query", data=body, content_type=content_type)
    answer = reply.json
    assert answer["params"] == {"from": "query", **expected}
    assert answer["form"] == expected  # the request's own form, parsed by werkzeug
    assert answer["data"] == body.decode("latin-1")  # the body stays readable


def test_form_fields_win_over_query_fields_and_multipart_still_parses(client):
    reply = client.post("/api/fields?token=query&city=sh", data={"token": "form"})
    assert reply.json["params"] == {"token": "form", "city": "sh"}
    upload = client.post("/api/fields", data={"name": "x", "file": (io.BytesIO(b"abc"), "a.txt")})
    assert upload.json["params"] == {"name": "x", "file": "FileStorage"}
    assert upload.json["files"] == ["file"]


def _reply(response: werkzeug.wrappers.Response, method: str = "POST",
           through_layer: bool = True) -> tuple[str, list, bytes]:
    environ = EnvironBuilder(path="/api/x", method=method).get_environ()
    started: list = []
    sent = (http.send if through_layer else response)(
        *([response] if through_layer else []), environ,
        lambda status, headers, exc_info=None: started.append((status, headers)))
    try:
        body = b"".join(sent)
    finally:
        if hasattr(sent, "close"):
            sent.close()
    return started[0][0], started[0][1], body


def _json() -> http.Response:
    response = http.Response(json.dumps({"code": 200}), content_type="application/json")
    response.headers["Access-Control-Allow-Origin"] = "*"
    return response


def _generated() -> http.Response:
    return http.Response((part for part in (b"a", b"b")), content_type="text/plain")


def _located() -> http.Response:
    response = http.Response("moved", status=200)
    response.headers["Content-Location"] = "/文件"
    return response


def _text_list() -> werkzeug.wrappers.Response:
    response = werkzeug.wrappers.Response()
    response.response = ["text, not bytes"]
    return response


@pytest.mark.parametrize(
    ("make", "method"),
    [
        (_json, "POST"),
        (_json, "HEAD"),
        (lambda: http.Response(status=204), "POST"),
        (lambda: http.json_error(400, "请求有误"), "POST"),
        (lambda: http.Response("created", status=201), "POST"),
        (_generated, "POST"),
        (_located, "POST"),
        (_text_list, "POST"),
    ],
)
def test_a_reply_goes_out_as_werkzeug_sends_it(make, method):
    assert _reply(make(), method) == _reply(make(), method, through_layer=False)


def test_code_to_run_at_the_end_of_a_reply_still_runs():
    closed: list[Any] = []
    response = _json()
    response.call_on_close(lambda: closed.append(True))
    assert _reply(response)[2] == b'{"code": 200}' and closed == [True]


class _Unmeasured(http.Response):
    automatically_set_content_length = False


@pytest.mark.parametrize(
    ("make", "args", "options"),
    [
        (http.Response, ('{"code": 200, "message": "成功"}',),
         {"content_type": "application/json"}),
        (http.Response, ("",), {"content_type": "text/plain; charset=utf-8"}),
        (http.Response, ("<p>页</p>",), {}),  # no content type: werkzeug's default
        (http.Response, (b"bytes",), {"content_type": "application/octet-stream"}),
        (http.Response, ("created",), {"status": 201, "content_type": "text/plain"}),
        (http.Response, ("x",), {"content_type": "text/plain", "headers": {"X-A": "1"}}),
        (http.Response, ("x",), {"mimetype": "text/plain"}),
        (_Unmeasured, ("x",), {"content_type": "text/plain"}),
    ],
)
def test_a_reply_is_made_as_werkzeug_makes_it(make, args, options):
    class Werkzeugs(werkzeug.wrappers.Response):
        default_mimetype = make.default_mimetype
        automatically_set_content_length = make.automatically_set_content_length

    ours, theirs = make(*args, **options), Werkzeugs(*args, **options)
    assert ours.headers.to_wsgi_list() == theirs.headers.to_wsgi_list()
    assert {**vars(ours), "headers": None} == {**vars(theirs), "headers": None}
    assert _reply(ours) == _reply(theirs, through_layer=False)


def test_a_content_type_that_would_split_the_headers_is_refused():
    with pytest.raises(ValueError, match="newline"):
        http.Response("{}", content_type="application/json\r\nX-Injected: 1")


@pytest.mark.parametrize("length", ["12", "0", " 12", "+12", "-3", "1_0", "١٢", "abc", "", None])
@pytest.mark.parametrize("transfer_encoding", [None, "chunked", "gzip, chunked", "gzip"])
def test_the_announced_length_is_read_as_werkzeug_reads_it(length, transfer_encoding):
    environ = {key: value for key, value in (("CONTENT_LENGTH", length),
                                             ("HTTP_TRANSFER_ENCODING", transfer_encoding))
               if value is not None}
    assert http._declared_length(environ) == werkzeug.sansio.utils.get_content_length(
        http_content_length=length, http_transfer_encoding=transfer_encoding)
