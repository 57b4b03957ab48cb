"""Deployment values that the controller scripts read as module globals.

The scripts name these values as plain globals of the module that loaded
them.  `bind(namespace)` fills them in that module and refreshes them
whenever `settings.configure` changes the deployment (tests, the server).
"""

from __future__ import annotations

from typing import Any

from host.addon import settings


def script_names(current: settings.Settings) -> dict[str, Any]:
    return {
        "MIDDLEWARE_URL": current.middleware_url,
        "AUTO_ORDER_URL": current.auto_order_url,
        "WECHAT_API_URL": current.wechat_api_url,
        "MAP_API_URL": current.map_api_url,
        "IMAGE_HOST_URL": current.image_host_url,
        "FRONTEND_PAGE_URL": current.frontend_page_url,
        "PICK_TEMPLATE_ID": current.pick_template_id,
        "TEST_STORE_NAME": current.test_store_name,
        "TEST_STORE_ADDRESS": current.test_store_address,
        "MAX_ORDER_UNITS": current.max_order_units,
    }


def bind(namespace: dict[str, Any]) -> None:
    """Fill the deployment names into `namespace` now and after every change."""

    def refresh(current: settings.Settings) -> None:
        namespace.update(script_names(current))

    settings.on_change(refresh)
