"""The two ways of serving: Werkzeug's threaded server, and gunicorn worker processes."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

import requests

from host.framework import http
from host.framework.db import open_database
from host.framework.server import start_in_thread
from host.processes import free_port

WORKER_URL_VARIABLE = "SORVANE_TEST_SERVER_DB_URL"


class Pid(http.Controller):
    @http.route("/api/pid", auth="public", cors="*", csrf=False, methods=["POST"])
    def pid(self, **post):
        count = http.request.env["ir.config_parameter"].search_count([])
        return http.Response(f"{os.getpid()} {count}")


def make_app() -> http.Application:
    """App factory of the gunicorn test: every worker opens its own database."""
    return http.Application(open_database(os.environ[WORKER_URL_VARIABLE]), [Pid])


def test_threaded_server_serves_over_http(db):
    server = start_in_thread(http.Application(db, [Pid]))
    try:
        reply = requests.post(server.url + "/api/pid", data={"a": "1"}, timeout=10)
        assert reply.status_code == 200 and reply.text == f"{os.getpid()} 0"
        assert requests.get(server.url + "/api/pid", timeout=10).status_code == 405
    finally:
        server.stop()


def test_gunicorn_workers_serve_with_their_own_connections(pg_db):
    port = free_port()
    code = (
        "from host.framework.server import serve_prod\n"
        "from tests.framework.test_server import make_app\n"
        f"serve_prod(make_app, '127.0.0.1', {port}, workers=2, threads=2)\n"
    )
    environ = dict(os.environ, **{WORKER_URL_VARIABLE: pg_db.url})
    process = subprocess.Popen([sys.executable, "-c", code], env=environ,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        url = f"http://127.0.0.1:{port}/api/pid"
        deadline = time.monotonic() + 30
        pids: set[int] = set()
        answers = 0
        while time.monotonic() < deadline and answers < 40 and len(pids) < 2:
            try:
                reply = requests.post(url, timeout=5)
            except requests.ConnectionError:
                time.sleep(0.1)
                continue
            assert reply.status_code == 200
            pid, count = reply.text.split()
            assert count == "0"
            pids.add(int(pid))
            answers += 1
        assert process.poll() is None
        assert len(pids) >= 1 and process.pid not in pids  # answered by worker processes
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
