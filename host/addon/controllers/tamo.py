"""Globals of the store and menu controller (loader slot 1).

This script alone takes `datetime` and `time` as the classes of the datetime
module, not as modules, which is why it is loaded from a module of its own.
"""

import json  # noqa: F401
import re  # noqa: F401
from collections import defaultdict  # noqa: F401
from datetime import time  # noqa: F401

import pytz  # noqa: F401
from geopy.distance import geodesic  # noqa: F401

import sorvane
from host.addon.controllers import deployment
from host.addon.controllers.script_files import name_script
from host.addon.helpers import create_api_log, tamo_login  # noqa: F401
from host.addon.helpers.outbound import requests  # noqa: F401
from host.framework import http  # noqa: F401
from host.framework.clock import datetime_class as datetime  # noqa: F401

# Not one of the names the script's own logic needs: its guards let a database
# concurrency failure through, so the request runs again instead of answering a fallback.

deployment.bind(globals())

TamoController = name_script(sorvane.load_tamo_controller_1({}), "tamo_controller")
