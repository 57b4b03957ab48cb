"""The helper functions that the controller scripts call by name.

One family per file; the controller modules import the names from here (the
deployment constants, `APIV3_KEY` among them, come from `controllers/deployment.py`).
"""

from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.auto_order import create_tamo_order, get_error_message, order_fail_push
from host.addon.helpers.fulfilment import follow_up
from host.addon.helpers.middleware import tamo_login
from host.addon.helpers.page_url import page_url_to_sign
from host.addon.helpers.payments import apply_payment
from host.addon.helpers.refunds import settle_refund, wx_api_refund
from host.addon.helpers.tokens import generate_token, validate_token
from host.addon.helpers.wechat import (
    NOT_FOLLOWING,
    STALE_TOKEN_CODES,
    AccessTokenRefused,
    post_pick_message,
    wechat_access_token,
)
from host.addon.helpers.wechatpay import count_refund, wx_api_payment

__all__ = [
    "AccessTokenRefused",
    "NOT_FOLLOWING",
    "STALE_TOKEN_CODES",
    "wechat_access_token",
    "count_refund",
    "apply_payment",
    "create_api_log",
    "create_tamo_order",
    "follow_up",
    "generate_token",
    "get_error_message",
    "order_fail_push",
    "page_url_to_sign",
    "post_pick_message",
    "settle_refund",
    "tamo_login",
    "validate_token",
    "wx_api_payment",
    "wx_api_refund",
]
