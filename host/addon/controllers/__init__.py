"""The five controller classes, each loaded from the `sorvane` store by its own module.

Each module's globals are its script's world: the loader executes the script there.
"""

from host.addon.controllers.coupon import CouponController
from host.addon.controllers.order import OrderController
from host.addon.controllers.tamo import TamoController
from host.addon.controllers.user import UserController
from host.addon.controllers.wx_api import WxApiController

CONTROLLERS = (CouponController, TamoController, OrderController, UserController, WxApiController)

__all__ = [
    "CONTROLLERS",
    "CouponController",
    "OrderController",
    "TamoController",
    "UserController",
    "WxApiController",
]
