"""Globals of the order controller (loader slot 2): coupons, orders, follow-up."""

import json  # noqa: F401
from datetime import timedelta  # noqa: F401

import sorvane
from host.addon.controllers import deployment
from host.addon.controllers.script_files import name_script
from host.addon.helpers import (  # noqa: F401
    create_api_log,
    create_tamo_order,
    follow_up,
    get_error_message,
    order_fail_push,
    post_pick_message,
)
from host.addon.helpers.outbound import requests  # noqa: F401
from host.framework import http  # noqa: F401
from host.framework.clock import datetime_module as datetime  # noqa: F401
from host.framework.http import request  # noqa: F401

deployment.bind(globals())

OrderController = name_script(sorvane.load_order_controller_2({}), "order_controller")
