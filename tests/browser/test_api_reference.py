"""The API's reference page renders in a browser from the host alone (no CDN)."""

from __future__ import annotations

import json
from typing import Any

import pytest
import requests
from playwright.sync_api import Page, expect

# The page is the same whatever the engine.
pytestmark = pytest.mark.parametrize("db", ["sqlite"], indirect=True)


def test_reference_page_lists_every_route_and_loads_nothing_from_outside(
        live_host: Any, desktop_page: Page, screenshot: Any) -> None:
    document = requests.get(live_host.url + "/api/openapi.json", timeout=10).json()
    outside: list[str] = []
    desktop_page.on("request", lambda req: None if req.url.startswith(live_host.url)
                    else outside.append(req.url))
    failed: list[str] = []
    desktop_page.on("requestfailed", lambda req: failed.append(req.url))

    desktop_page.goto(live_host.url + "/api/docs")
    expect(desktop_page.locator(".opblock").first).to_be_visible()
    shown = desktop_page.locator(".opblock-summary-path").all_inner_texts()
    screenshot(desktop_page, "reference")

    assert sorted(path.replace("\u200b", "") for path in shown) == sorted(document["paths"])
    assert outside == [] and failed == [], json.dumps({"outside": outside, "failed": failed})
