"""Globals of the coupon back-office controller (loader slot 0).

Every name below is one that the script reads when its routes run; the
deployment names come from `deployment.bind`.
"""

import hashlib  # noqa: F401
import json  # noqa: F401

import sorvane
from host.addon.controllers import deployment
from host.addon.controllers.script_files import name_script
from host.addon.helpers import (  # noqa: F401
    NOT_FOLLOWING,
    count_refund,
    create_api_log,
    wechat_access_token,
    wx_api_refund,
)
from host.addon.helpers.outbound import requests  # noqa: F401
from host.framework import http  # noqa: F401
from host.framework.clock import datetime_module as datetime  # noqa: F401
from host.framework.clock import time_module as time  # noqa: F401

deployment.bind(globals())

CouponController = name_script(sorvane.load_coupon_controller_0({}), "coupon_controller")
