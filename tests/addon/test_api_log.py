"""`create_api_log` inside requests: entries outlive a rollback and hold no secret."""

from __future__ import annotations

import pytest

from host.addon import settings
from host.addon.helpers import create_api_log
from host.addon.helpers.outbound import requests
from host.framework import http

APP_SECRET = "app-secret-3f9c2b7a1e6d4c8b"


@pytest.fixture
def wxapi(addon_env):
    from host.addon.helpers.api_log import forget_secrets

    forget_secrets()
    addon_env["api.config"].create({"name": "wxapi", "app_id": "wx1", "secret": APP_SECRET})
    yield
    forget_secrets()


def _log_every_kind_then_fail() -> None:
    current = settings.current
    token_url = (f"{current.wechat_api_url}/cgi-bin/token?grant_type=client_credential"
                 f"&appid=wx1&secret={APP_SECRET}")
    response = requests.get(token_url)
    kinds = {
        "dict": {"appid": "wx1", "secret": APP_SECRET, "apiv3": current.apiv3_key},
        "list": [{"access_token": response.json()["access_token"]}, "第二项"],
        "text": f"calling {token_url}",
        "response": response,
        "exception": requests.ConnectionError(f"refused: {token_url}"),
    }
    for title, payload in kinds.items():
        create_api_log(log_title=title, log_role="测试", log=payload)
    raise RuntimeError("the route fails after logging")


def test_entries_survive_the_failed_request_without_secrets(client, in_request, sandbox, wxapi):
    run = in_request(_log_every_kind_then_fail)
    assert run.status == 500

    entries = client.logs(role="测试")
    assert entries.mapped("name") == ["dict", "list", "text", "response", "exception"]
    access_token = sandbox.calls("/cgi-bin/token")  # the token the sandbox handed out
    assert access_token
    texts = entries.mapped("log")
    for text in texts:
        assert APP_SECRET not in text
        assert settings.current.apiv3_key not in text
        assert "SBXAT_" not in text  # the sandbox's access tokens
    by_title = dict(zip(entries.mapped("name"), texts, strict=True))
    assert '"appid": "wx1"' in by_title["dict"]
    assert "第二项" in by_title["list"]
    assert '"status": 200' in by_title["response"] and "expires_in" in by_title["response"]
    assert '"type": "ConnectionError"' in by_title["exception"]
    assert all(entries.mapped("log_time"))


def test_logging_does_not_make_the_request_run_again(client, in_request):
    # On SQLite a commit from another connection in the middle of a request would
    # make its next write fail as stale and the framework run it again.
    runs = []

    def action():
        runs.append(1)
        env = http.request.env
        env["tamo.user"].search([])
        create_api_log(log_title="a", log_role="测试", log={"n": 1})
        env["tamo.user"].create({"name": "甲"})
        create_api_log(log_title="b", log_role="测试", log=[1, 2])
        env["tamo.user"].create({"name": "乙"})

    assert in_request(action).status == 200
    assert len(runs) == 1
    assert client.logs(role="测试").mapped("name") == ["a", "b"]
    assert client.env["tamo.user"].search_count([]) == 2


@pytest.mark.parametrize("payload", [object(), b"\xff\xfe bytes", {"set": {1, 2}}, None])
def test_odd_payloads_are_logged_not_raised(client, in_request, payload):
    run = in_request(lambda: create_api_log(log_title="odd", log_role="测试", log=payload))
    assert run.value is True
    assert len(client.logs(title="odd")) == 1


def test_outside_a_request_nothing_is_raised():
    assert create_api_log(log_title="x", log_role="y", log={"a": 1}) is False
