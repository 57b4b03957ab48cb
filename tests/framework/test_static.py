"""Static files mounted on the application: only what lies in the folder, read-only, revalidated."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from werkzeug.test import Client

from host.framework import http
from host.framework.static import StaticFiles


class Api(http.Controller):
    @http.route("/api/ping", auth="public", csrf=False, methods=["POST"])
    def ping(self, **post):
        return http.Response("pong")


@pytest.fixture
def site(tmp_path: Path) -> Path:
    root = tmp_path / "site"
    (root / "js").mkdir(parents=True)
    (root / "index.html").write_text("<!doctype html><p>页面</p>", encoding="utf-8")
    (root / "app.css").write_text("p { color: red; }")
    (root / "js" / "app.js").write_text("export const x = 1;")
    (root / "logo.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    (root / ".env").write_text("SECRET=1")
    (tmp_path / "secret.txt").write_text("outside the folder")
    os.symlink(tmp_path / "secret.txt", root / "link.txt")
    return root


@pytest.fixture
def client(db, site: Path) -> Client:
    return Client(http.Application(db, [Api], static_files=[StaticFiles("/h5/", str(site))]))


@pytest.mark.parametrize(
    ("path", "content_type", "start"),
    [
        ("/h5/index.html", "text/html; charset=utf-8", b"<!doctype html>"),
        ("/h5/", "text/html; charset=utf-8", b"<!doctype html>"),
        ("/h5/app.css", "text/css; charset=utf-8", b"p {"),
        ("/h5/js/app.js", "text/javascript; charset=utf-8", b"export"),
        ("/h5/logo.png", "image/png", b"\x89PNG"),
    ],
)
def test_files_are_served_with_their_type_and_revalidated_each_time(client, path, content_type,
                                                                    start):
    reply = client.get(path)
    assert reply.status_code == 200
    assert reply.headers["Content-Type"] == content_type
    assert reply.get_data().startswith(start)
    assert reply.headers["Cache-Control"] == "no-cache"
    assert reply.headers["ETag"]


def test_an_unchanged_file_answers_304_and_a_changed_one_its_new_body(client, site):
    first = client.get("/h5/app.css")
    etag = first.headers["ETag"]
    again = client.get("/h5/app.css", headers={"If-None-Match": etag})
    assert again.status_code == 304 and again.get_data() == b""
    (site / "app.css").write_text("p { color: green; } /* longer */")
    changed = client.get("/h5/app.css", headers={"If-None-Match": etag})
    assert changed.status_code == 200 and b"green" in changed.get_data()
    assert changed.headers["ETag"] != etag


@pytest.mark.parametrize(
    "path",
    [
        "/h5/../secret.txt",
        "/h5/%2e%2e/secret.txt",
        "/h5/js/../../secret.txt",
        "/h5/..%5csecret.txt",
        "/h5/link.txt",         # a link leading out of the folder
        "/h5/.env",             # hidden files stay hidden
        "/h5/missing.js",
        "/h5/js/",              # a folder without index.html
        "/h5/app.css%00.png",
    ],
)
def test_nothing_outside_the_folder_or_hidden_is_served(client, path):
    reply = client.get(path)
    assert reply.status_code == 404
    assert reply.json == {"code": 404, "message": http.ERROR_MESSAGES[404]}
    assert b"outside the folder" not in reply.get_data()


def test_only_get_and_head_and_routes_still_answer(client):
    head = client.head("/h5/index.html")
    assert head.status_code == 200 and head.get_data() == b""
    assert int(head.headers["Content-Length"]) > 0
    refused = client.post("/h5/index.html", data={"x": "1"})
    assert refused.status_code == 405 and refused.headers["Allow"] == "GET, HEAD"
    assert client.get("/h5").headers["Location"].endswith("/h5/")
    assert client.post("/api/ping").get_data() == b"pong"


def test_a_prefix_must_be_a_folder_of_the_url():
    with pytest.raises(ValueError):
        StaticFiles("/h5", "/tmp")


def test_files_are_counted_under_their_mount_not_as_unknown_paths(db, site):
    app = http.Application(db, [Api], static_files=[StaticFiles("/h5/", str(site))])
    assert app.route_of("/h5/js/app.js") == app.route_of("/h5/nothing.js") == "/h5/"
    assert app.route_of("/api/ping") == "/api/ping"
    assert app.route_of("/elsewhere") == "<unknown>"
