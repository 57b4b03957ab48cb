"""A controller class made by a sorvane loader is served by this layer.

The loader executes the stored script with this module's globals, so the names
the user controller's script needs at class creation (`http`, `validate_token`)
and in the two routes used here (`json`) are bound here.
"""

from __future__ import annotations

import functools
import json  # noqa: F401 - read by the loaded script
from typing import Any

import pytest
from werkzeug.test import Client

import host.addon.models  # noqa: F401 - the records the loaded routes read
import sorvane
from host.framework import http


def validate_token(method: Any) -> Any:
    """Stand-in of the addon's decorator: finds the user of the request's token."""

    @functools.wraps(method)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        users = http.request.env["tamo.user"].sudo().search([("token", "=", kwargs["token"])])
        http.request.tamo_user_id = users[:1]
        return method(self, *args, **kwargs)

    return wrapper


UserController = sorvane.load_user_controller_3({})


@pytest.fixture
def client(db):
    return Client(http.Application(db, [UserController]))


def test_the_loaded_class_lives_in_this_module_and_declares_its_routes():
    assert issubclass(UserController, http.Controller)
    assert UserController.__module__ == __name__
    assert UserController.post_user_token.routing["routes"] == ["/api/post_user_token"]


@pytest.mark.parametrize(("token", "state"), [("tok-1", True), ("tok-unknown", False)])
def test_a_loaded_route_answers_through_the_layer(client, env, token, state):
    env["tamo.user"].create({"token": "tok-1", "openid": "o1"})
    reply = client.post("/api/post_user_token", data={"token": token})
    assert reply.status_code == 200 and reply.mimetype == "application/json"
    assert reply.json == {"code": 200, "data": {"state": state}, "message": "success"}
    assert reply.headers["Access-Control-Allow-Origin"] == "*"


def test_a_loaded_route_reads_records_and_fails_like_the_framework(client, env):
    env["keyword.config"].create({"name": "hot", "keyword": "牛肉，鸡肉"})
    reply = client.post("/api/post_keyword_config", data={"type": "hot"})
    assert reply.json == {"code": 200, "data": ["牛肉", "鸡肉"], "message": "success"}
    assert client.post("/api/post_keyword_config").status_code == 500  # missing field
    assert client.get("/api/post_keyword_config").status_code == 405
