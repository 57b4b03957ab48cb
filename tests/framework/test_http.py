"""The web layer: dispatch, answers it gives by itself, one transaction per request."""

from __future__ import annotations

import functools
import json
import logging

import pytest
from werkzeug.test import Client

from host.framework import http
from host.framework.db import RetryableError
from host.framework.environment import Environment
from tests.framework import sample_models  # noqa: F401 - declares the fw.* models

SECRET = "sk-live-0123456789"


def stamp_user(method):
    """A decorator stacked above http.route, as the addon's validate_token is."""

    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        http.request.stamp = kwargs.get("who", "nobody")
        return method(self, *args, **kwargs)

    return wrapper


class Shop(http.Controller):
    calls: list[str] = []

    @http.route("/api/echo", auth="public", cors="*", csrf=False, methods=["POST"])
    def echo(self, **post):
        body = {"params": post, "raw": http.request.httprequest.data.decode()}
        return http.Response(json.dumps(body), content_type="application/json")

    @stamp_user
    @http.route("/api/stamped", auth="public", cors="*", csrf=False, methods=["POST"])
    def stamped(self, **post):
        return http.Response(http.request.stamp)

    @http.route("/api/named", auth="public", csrf=False, methods=["POST"])
    def named(self, code):
        return http.Response(code)

    @http.route("/api/nothing", auth="public", cors="*", csrf=False, methods=["POST"])
    def nothing(self, **post):
        return None

    @http.route("/api/create_then_fail", auth="public", cors="*", csrf=False, methods=["POST"])
    def create_then_fail(self, **post):
        env = http.request.env
        item = env["fw.item"].sudo().create({"name": "doomed"})
        item.write({"count": 5})
        env["ir.config_parameter"].sudo().set_param("doomed", "yes")
        raise RuntimeError(f"cannot reach the service with key {SECRET}")

    @http.route("/api/create_item", auth="public", cors="*", csrf=False, methods=["POST"])
    def create_item(self, **post):
        http.request.env["fw.item"].sudo().create({"code": post["code"]})
        return http.Response("created")

    @http.route("/api/create_nameless", auth="public", csrf=False, methods=["POST"])
    def create_nameless(self, **post):
        http.request.env["ir.config_parameter"].sudo().create({"value": "no key"})
        return http.Response("created")

    @http.route("/api/count_items", auth="public", csrf=False, methods=["POST"], readonly=True)
    def count_items(self, **post):
        env = http.request.env
        env.cr.after_end(lambda cr: Environment(cr)["fw.counter"].create({"name": "logged"}))
        if post.get("write"):
            env["fw.item"].sudo().create({"name": "sneaked in"})
        if post.get("lock"):
            env["fw.item"].sudo().search([]).lock_for_update()
        return http.Response(str(env["fw.item"].sudo().search_count([])))

    @http.route("/api/flaky", auth="public", cors="*", csrf=False, methods=["POST"])
    def flaky(self, **post):
        Shop.calls.append("flaky")
        http.request.env["fw.counter"].sudo().create({"name": "attempt"})
        if len(Shop.calls) <= int(post["failures"]):
            raise RetryableError("could not serialize access due to concurrent update")
        return http.Response("done")


@pytest.fixture
def client(db):
    Shop.calls = []
    return Client(http.Application(db, [Shop], max_body_bytes=1000))


def test_form_and_query_fields_arrive_as_keyword_arguments(client):
    reply = client.post("/api/echo?city=sh", data={"token": "t1", "num": "2"})
    assert reply.status_code == 200 and reply.mimetype == "application/json"
    assert reply.json == {"params": {"city": "sh", "token": "t1", "num": "2"},
                          "raw": "token=t1&num=2"}


def test_a_json_body_is_left_raw(client):
    reply = client.post("/api/echo", json={"token": "t1", "order_id": 3})
    assert reply.json == {"params": {}, "raw": '{"token": "t1", "order_id": 3}'}


def test_a_decorator_above_the_route_keeps_it(client):
    assert Shop.stamped.routing["routes"] == ["/api/stamped"]
    assert client.post("/api/stamped", data={"who": "u7"}).text == "u7"


def test_fields_a_route_does_not_take_are_left_out(client):
    assert client.post("/api/named", data={"code": "c1", "other": "x"}).text == "c1"


def test_a_route_returning_nothing_answers_an_empty_200(client):
    reply = client.post("/api/nothing")
    assert (reply.status_code, reply.data) == (200, b"")


@pytest.mark.parametrize(
    ("method", "path", "kwargs", "status"),
    [
        ("POST", "/api/unknown", {}, 404),
        ("GET", "/api/echo", {}, 405),
        ("PUT", "/api/echo", {}, 405),
        ("OPTIONS", "/api/named", {}, 405),  # no cors declared: no preflight
        ("POST", "/api/echo", {"data": "x" * 1001}, 413),
        ("POST", "/api/echo", {"data": {"f": "y" * 1200}}, 413),
        ("POST", "/api/named", {}, 500),  # a missing field is the route's error
        ("POST", "/api/create_then_fail", {}, 500),
    ],
)
def test_answers_without_internals(client, caplog, method, path, kwargs, status):
    with caplog.at_level(logging.ERROR):
        reply = client.open(path, method=method, **kwargs)
    assert reply.status_code == status
    body = reply.get_data(as_text=True)
    for internal in ("Traceback", SECRET, "fw_item", "sqlite", "psycopg", "RuntimeError"):
        assert internal not in body
    # A program reads the answer: JSON, its status repeated, and never an HTML page.
    assert reply.headers["Content-Type"] == "application/json"
    assert reply.json["code"] == status and reply.json["message"]
    if status == 405:
        assert reply.headers["Allow"] == "POST"


def test_a_failing_route_is_logged_with_its_traceback(client, caplog):
    with caplog.at_level(logging.ERROR, logger="host.framework.http"):
        client.post("/api/create_then_fail")
    assert any("Traceback" in r.getMessage() or r.exc_info for r in caplog.records)


def test_cors_preflight_is_answered_before_any_route(client):
    reply = client.options("/api/create_then_fail")
    assert reply.status_code == 204
    assert reply.headers["Access-Control-Allow-Origin"] == "*"
    assert reply.headers["Access-Control-Allow-Methods"] == "POST"
    assert reply.headers["Access-Control-Max-Age"] == "86400"
    assert reply.headers["Access-Control-Allow-Headers"] == (
        "Origin, X-Requested-With, Content-Type, Accept, Authorization"
    )
    assert client.post("/api/echo").headers["Access-Control-Allow-Origin"] == "*"


def test_every_change_of_a_failing_request_is_rolled_back(client, db):
    assert client.post("/api/create_then_fail").status_code == 500
    with db.cursor() as cr:
        env = Environment(cr)
        assert env["fw.item"].search_count([]) == 0
        assert env["ir.config_parameter"].get_param("doomed") is False


@pytest.mark.parametrize("form, status, items", [
    ({}, 200, 1), ({"write": "1"}, 500, 1), ({"lock": "1"}, 500, 1)])
def test_a_readonly_route_reads_without_a_transaction_and_cannot_write(
        client, db, caplog, form, status, items):
    with db.cursor() as cr:
        Environment(cr)["fw.item"].create({"name": "there"})
    before = db.statement_count
    reply = client.post("/api/count_items", data=form)
    assert reply.status_code == status
    if status == 200:
        assert reply.get_data(as_text=True) == "1"
        # the count alone, then the after-end work's INSERT, COMMIT (and SQLite's BEGIN)
        sent = db.statement_count - before
        assert sent == 3 + (db.dialect.name == "sqlite")
    else:
        assert "read-only" in caplog.text
    with db.cursor() as cr:
        env = Environment(cr)
        assert env["fw.item"].search_count([]) == items
        assert env["fw.counter"].search_count([]) == 1  # written even when the route failed


def test_a_missing_required_value_answers_400(client, db):
    assert client.post("/api/create_nameless").status_code == 400
    with db.cursor() as cr:
        assert Environment(cr)["ir.config_parameter"].search_count([]) == 0


def test_a_unique_violation_answers_400_and_keeps_the_first(client, db):
    assert client.post("/api/create_item", data={"code": "A"}).status_code == 200
    reply = client.post("/api/create_item", data={"code": "A"})
    body = reply.get_data(as_text=True)
    assert reply.status_code == 400 and "fw_item" not in body and "constraint" not in body
    with db.cursor() as cr:
        assert Environment(cr)["fw.item"].search_count([("code", "=", "A")]) == 1


@pytest.mark.parametrize(("failures", "status", "tries"), [(1, 200, 2), (4, 200, 5), (5, 500, 5)])
def test_concurrency_failures_run_the_request_again(client, db, failures, status, tries):
    reply = client.post("/api/flaky", data={"failures": str(failures)})
    assert reply.status_code == status and len(Shop.calls) == tries
    with db.cursor() as cr:  # the failed tries left nothing behind
        assert Environment(cr)["fw.counter"].search_count([]) == (1 if status == 200 else 0)


def test_hooks_see_every_rerun_and_one_end_per_request(db, caplog):
    seen = []

    class Counting(http.Application):
        def on_conflict_retry(self, httprequest):
            seen.append("retry")

        def after_request(self, httprequest, response, seconds):
            super().after_request(httprequest, response, seconds)
            seen.append(response.status_code)

    Shop.calls = []
    client = Client(Counting(db, [Shop], max_body_bytes=1000))
    with caplog.at_level(logging.INFO, logger="sorvane.access"):
        reply = client.post("/api/flaky", data={"failures": "2"},
                            headers={"X-Request-Id": "rid-9"})
    assert seen == ["retry", "retry", 200]
    (line,) = [r for r in caplog.records if r.name == "sorvane.access"]
    assert (line.route, line.status, line.request_id) == ("/api/flaky", 200, "rid-9")
    assert reply.headers["X-Request-Id"] == "rid-9"


def test_the_request_proxy_outside_a_request():
    assert not http.request
    with pytest.raises(RuntimeError, match="no request"):
        _ = http.request.env


class ShopOverride(Shop):
    def named(self, code):  # no route of its own: keeps /api/named
        return http.Response(code.upper())


def test_an_override_without_a_route_keeps_the_parent_route(db):
    client = Client(http.Application(db, [ShopOverride]))
    reply = client.post("/api/named", data={"code": "c1", "other": "x"})
    assert reply.text == "C1"


def test_an_unreachable_database_answers_503_without_internals(caplog):
    from host.framework.db import open_database

    database = open_database("postgresql://sorvane:pw-secret@127.0.0.1:1/nowhere")
    reply = Client(http.Application(database, [Shop])).post("/api/echo")
    assert reply.status_code == 503
    assert "pw-secret" not in reply.get_data(as_text=True) and "pw-secret" not in caplog.text
