"""Globals of the WeChat controller (loader slot 4): JS-SDK, payment, notifications."""

import base64  # noqa: F401
import hashlib  # noqa: F401
import json  # noqa: F401

from cryptography.exceptions import InvalidTag  # noqa: F401
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: F401

import sorvane
from host.addon.controllers import deployment
from host.addon.helpers import (  # noqa: F401
    count_refund,
    create_api_log,
    create_tamo_order,
    wx_api_payment,
    wx_api_refund,
)
from host.addon.helpers.outbound import requests  # noqa: F401
from host.framework import http  # noqa: F401
from host.framework.clock import datetime_module as datetime  # noqa: F401
from host.framework.clock import time_module as time  # noqa: F401
from host.framework.http import request  # noqa: F401

# APIV3_KEY follows the deployment like the addresses do.
deployment.bind(globals(), with_apiv3_key=True)

WxApiController = sorvane.load_wx_api_controller_4({})
