"""Record models of the addon, one family per file."""

from host.addon.models import (
    api_log,
    backoffice_session,
    config,
    coupon,
    order,
    product,
    refund,
    user,
)

__all__ = ["api_log", "backoffice_session", "config", "coupon", "order", "product", "refund",
           "user"]
