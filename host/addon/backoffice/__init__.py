"""The operator's back office at /backoffice: server-rendered pages behind a sign-in.

One view module per area, each calling the operations of
`host.addon.operations` (the command line calls the same ones); `pages` holds
the session guard, CSRF check and templates every view shares.
"""

from host.addon.backoffice.api_log import BackofficeApiLog
from host.addon.backoffice.auth import BackofficeAuth
from host.addon.backoffice.catalogue import BackofficeCatalogue
from host.addon.backoffice.configuration import BackofficeSettings
from host.addon.backoffice.coupons import BackofficeCoupons
from host.addon.backoffice.orders import BackofficeOrders
from host.addon.backoffice.refunds import BackofficeRefunds

BACKOFFICE_CONTROLLERS = (BackofficeAuth, BackofficeOrders, BackofficeRefunds, BackofficeCoupons,
                          BackofficeCatalogue, BackofficeSettings, BackofficeApiLog)

__all__ = ["BACKOFFICE_CONTROLLERS"]
