"""What an operator does in the back office, as plain functions on an environment.

No HTTP and no printing: the back office's views and the command line
(`python -m host orders|refund|coupons|catalogue`) call these and show the
results their own way.  A refusal raises `OperationRefused` with the message
to show (Chinese, as the routes' own), and changes nothing.

Functions that change records commit their own work in short steps (they end
the caller's transaction first), so that nothing is held locked while an
outside service answers: call them with nothing uncommitted.  Outside a
request, run them inside `host.framework.http.job_request(env)` (the command
line does) so that helpers reaching for the current request find `env`.
"""

from host.addon.operations.common import OperationRefused, Page

__all__ = ["OperationRefused", "Page"]
