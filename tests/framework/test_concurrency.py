"""Concurrent requests: conflicts are run again, row locks make writers take turns."""

from __future__ import annotations

import threading
import time
from collections import Counter

import pytest
from werkzeug.test import Client

from host.framework import http
from host.framework.environment import Environment
from tests.framework import sample_models  # noqa: F401 - declares the fw.* models


class Race:
    """Shared state of one test's two requests."""

    def __init__(self) -> None:
        self.barrier = threading.Barrier(2, timeout=20)
        self.attempts: Counter[int] = Counter()
        self.sections: list[tuple[float, float]] = []
        self.lock = threading.Lock()


race = Race()


class Counters(http.Controller):
    @http.route("/api/bump_racy", auth="public", csrf=False, methods=["POST"])
    def bump_racy(self, **post):
        counter = http.request.env["fw.counter"].browse(int(post["id"]))
        value = counter.value  # both requests read before either writes
        race.attempts[threading.get_ident()] += 1
        if race.attempts[threading.get_ident()] == 1:
            race.barrier.wait()
        counter.value = value + 1
        return http.Response(str(value + 1))

    @http.route("/api/bump_swallowing", auth="public", csrf=False, methods=["POST"])
    def bump_swallowing(self, **post):
        counter = http.request.env["fw.counter"].browse(int(post["id"]))
        value = counter.value
        race.attempts[threading.get_ident()] += 1
        if race.attempts[threading.get_ident()] == 1:
            race.barrier.wait()
        try:  # a route that swallows every error, as guarded script parts do
            counter.value = value + 1
        except Exception:
            return http.Response("swallowed")
        return http.Response(str(value + 1))

    @http.route("/api/bump_locked", auth="public", csrf=False, methods=["POST"])
    def bump_locked(self, **post):
        env = http.request.env
        if post.get("read_first"):  # the transaction has read before it takes the lock
            env["fw.counter"].search_count([])
        counter = env["fw.counter"].browse(int(post["id"])).lock_for_update()
        started = time.monotonic()
        value = counter.value
        time.sleep(0.25)  # long enough for the other request to be waiting
        counter.value = value + 1
        with race.lock:
            race.sections.append((started, time.monotonic()))
        return http.Response(str(value + 1))

    @http.route("/api/number", auth="public", csrf=False, methods=["POST"])
    def number(self, **post):
        return http.Response(http.request.env["ir.sequence"].next_by_code("fw.race"))


@pytest.fixture
def app(db):
    global race
    race = Race()
    return http.Application(db, [Counters])


def _counter(db) -> int:
    with db.cursor() as cr:
        record = Environment(cr)["fw.counter"].create({"name": "hits", "value": 0})
        return record.id


def _value(db, record_id: int) -> int:
    with db.cursor() as cr:
        return Environment(cr)["fw.counter"].browse(record_id).value


def _post_together(app, path: str, data: dict, count: int = 2) -> list:
    replies: list = [None] * count

    def send(index: int) -> None:
        replies[index] = Client(app).post(path, data=data)

    threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    return replies


def test_two_writers_of_one_row_conflict_and_the_loser_runs_again(app, db):
    record_id = _counter(db)
    replies = _post_together(app, "/api/bump_racy", {"id": record_id})
    assert [r.status_code for r in replies] == [200, 200]
    assert sorted(r.text for r in replies) == ["1", "2"]  # no lost update
    assert _value(db, record_id) == 2
    assert sum(race.attempts.values()) == 3  # one request ran twice


def test_a_conflict_the_route_swallowed_still_runs_the_request_again(app, db):
    record_id = _counter(db)
    replies = _post_together(app, "/api/bump_swallowing", {"id": record_id})
    assert sorted(r.text for r in replies) == ["1", "2"]
    assert _value(db, record_id) == 2


@pytest.mark.parametrize("read_first", ["", "1"], ids=["lock-first", "read-then-lock"])
def test_a_row_lock_makes_two_requests_take_turns(app, db, read_first):
    record_id = _counter(db)
    replies = _post_together(app, "/api/bump_locked", {"id": record_id, "read_first": read_first})
    assert [r.status_code for r in replies] == [200, 200]
    assert _value(db, record_id) == 2
    first, second = sorted(race.sections)
    assert second[0] >= first[1]  # the second began after the first had finished


def test_sequence_numbers_stay_unique_under_concurrency(app, db):
    with db.cursor() as cr:
        Environment(cr)["ir.sequence"].create({"name": "race", "code": "fw.race", "padding": 3})
    replies = _post_together(app, "/api/number", {}, count=4)
    numbers = [r.text for r in replies]
    assert all(r.status_code == 200 for r in replies)
    assert len(set(numbers)) == 4
