"""The customer's page as the host serves it: its files and its configuration script."""

from __future__ import annotations

import datetime
import json
import re
from typing import Any

import pytest

from host.addon import page, settings

PAGE_FILES = sorted(page.PAGE_DIRECTORY.iterdir())


def _config(client: Any) -> tuple[Any, dict[str, Any]]:
    reply = client.request("GET", page.CONFIG_PATH)
    match = re.fullmatch(r"window\.SORVANE_PAGE = Object\.freeze\((.*)\);\n", reply.text, re.S)
    assert match, reply.text
    return reply, json.loads(match.group(1))


def test_the_configuration_names_wechat_and_the_business_day_and_no_secret(client, clock,
                                                                            sandbox) -> None:
    client.env["api.config"].create({"name": "wxapi", "app_id": "wx-app-1",
                                     "secret": "wx-secret-1"})
    # 23:30 in UTC is already the next day in Shanghai.
    clock.set(datetime.datetime(2026, 3, 2, 23, 30))
    reply, config = _config(client)
    assert reply.status == 200 and reply.headers["Content-Type"].startswith("text/javascript")
    assert reply.headers["Cache-Control"] == "no-store"
    assert config == {
        "appId": "wx-app-1",
        "oauthUrl": sandbox.url + "/wechat/connect/oauth2/authorize",
        "oauthScope": "snsapi_userinfo",
        "jssdkUrl": sandbox.url + "/wechat/open/js/jweixin-1.6.0.js",
        "pageUrl": settings.current.frontend_page_url,
        "today": "2026-03-03",
    }
    current = settings.current
    for secret in ("wx-secret-1", current.apiv3_key, current.wechat_app_secret,
                   current.middleware_password, *current.operator_tokens):
        assert secret not in reply.text


def test_without_the_wechat_record_the_settings_app_id_is_named(client, sandbox) -> None:
    _, config = _config(client)
    assert config["appId"] == settings.current.wechat_app_id


def test_the_page_loads_its_configuration_and_its_modules(client, sandbox) -> None:
    reply = client.request("GET", "/h5/index.html")
    assert reply.status == 200
    assert '<script src="config.js"></script>' in reply.text
    assert '<script type="module" src="app.js"></script>' in reply.text
    assert client.request("GET", "/h5/").text == reply.text


@pytest.mark.parametrize("script", [p for p in PAGE_FILES if p.suffix == ".js"],
                         ids=lambda p: p.name)
def test_every_module_the_page_imports_is_there_and_nothing_comes_from_outside(
        client, sandbox, script) -> None:
    source = script.read_text(encoding="utf-8")
    imported = re.findall(r'^import .* from "(.+)";$', source, re.M)
    for name in imported:
        assert name.startswith("./"), f"{script.name} imports {name} from outside"
        assert client.request("GET", "/h5/" + name[2:]).status == 200
    assert "http://" not in source and "https://" not in source
