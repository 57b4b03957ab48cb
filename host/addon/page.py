"""The customer's page at /h5/: its static files and its configuration script.

The files live in `static/h5/` beside this module (shipped in the wheel).
`/h5/config.js` tells the page, from the settings, what it cannot know by itself:
the WeChat app id, where WeChat's login page and JS-SDK script are, and the
business day in Shanghai (the phone's clock may be wrong).  Nothing secret is in it.
"""

from __future__ import annotations

import datetime
import json
from pathlib import Path
from typing import Any

import werkzeug.wrappers

from host.addon import settings
from host.framework import clock
from host.framework.static import StaticFiles

PAGE_PREFIX = "/h5/"
PAGE_DIRECTORY = Path(__file__).resolve().parent / "static" / "h5"
CONFIG_PATH = PAGE_PREFIX + "config.js"
# The OAuth scope that names the user (nickname): WeChat asks the user to confirm.
OAUTH_SCOPE = "snsapi_userinfo"
# Shanghai keeps UTC+8 all year.
SHANGHAI_OFFSET = datetime.timedelta(hours=8)


def static_files() -> list[StaticFiles]:
    return [StaticFiles(PAGE_PREFIX, str(PAGE_DIRECTORY))]


def page_config(current: settings.Settings, app_id: str) -> dict[str, Any]:
    return {
        "appId": app_id,
        "oauthUrl": current.wechat_oauth_url,
        "oauthScope": OAUTH_SCOPE,
        "jssdkUrl": current.jssdk_url,
        "pageUrl": current.frontend_page_url,
        "today": (clock.now() + SHANGHAI_OFFSET).date().isoformat(),
    }


def config_script(app_id: str) -> werkzeug.wrappers.Response:
    """`window.SORVANE_PAGE = {...};`, asked afresh at every visit."""
    config = json.dumps(page_config(settings.current, app_id), ensure_ascii=False)
    body = f"window.SORVANE_PAGE = Object.freeze({config});\n"
    response = werkzeug.wrappers.Response(body, content_type="text/javascript; charset=utf-8")
    response.headers["Cache-Control"] = "no-store"
    return response
