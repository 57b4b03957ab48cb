"""Globals of the WeChat controller (loader slot 4): JS-SDK, payment, notifications."""

import hashlib  # noqa: F401
import json  # noqa: F401

import sorvane
from host.addon.controllers import deployment
from host.addon.controllers.script_files import name_script
from host.addon.helpers import (  # noqa: F401
    STALE_TOKEN_CODES,
    AccessTokenRefused,
    apply_payment,
    count_refund,
    create_api_log,
    create_tamo_order,
    page_url_to_sign,
    settle_refund,
    wechat_access_token,
    wx_api_payment,
    wx_api_refund,
)
from host.addon.helpers.outbound import requests  # noqa: F401
from host.addon.helpers.wechatpay_verify import (  # noqa: F401
    NotificationRefused,
    open_notification,
    payment_mismatch,
)
from host.framework import http  # noqa: F401
from host.framework.clock import datetime_module as datetime  # noqa: F401
from host.framework.clock import time_module as time  # noqa: F401
from host.framework.http import request  # noqa: F401

deployment.bind(globals())

WxApiController = name_script(sorvane.load_wx_api_controller_4({}), "wx_api_controller")
