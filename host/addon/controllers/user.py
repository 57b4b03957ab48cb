"""Globals of the user controller (loader slot 3)."""

import json  # noqa: F401

import sorvane
from host.addon.controllers import deployment
from host.addon.controllers.script_files import name_script
from host.addon.helpers import generate_token, validate_token  # noqa: F401
from host.addon.helpers.outbound import requests  # noqa: F401
from host.framework import http  # noqa: F401

deployment.bind(globals())

UserController = name_script(sorvane.load_user_controller_3({}), "user_controller")
