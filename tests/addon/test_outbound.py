"""The bounded `requests` that the scripts call: every wait ends, as a refused call does."""

from __future__ import annotations

import time

import pytest

from host.addon import settings
from host.addon.helpers.outbound import requests

LATE_BY = 6.0  # seconds the slow service takes: far past the 0.2 s read time-out


def _token_url() -> str:
    query = "grant_type=client_credential&appid=a&secret=s"
    return f"{settings.current.wechat_api_url}/cgi-bin/token?{query}"


@pytest.mark.parametrize("outage", ["slow", "refused"])
def test_slow_and_refused_services_raise_the_same_error(sandbox, outage):
    if outage == "slow":
        settings.configure(read_timeout=0.2)
        sandbox.switch(wechat_delay=LATE_BY)
    else:
        settings.configure(wechat_api_url=sandbox.unused_url())
    started = time.monotonic()
    with pytest.raises(requests.ConnectionError):
        requests.get(_token_url())
    # Well before the late answer: the call gave up at its time-out, not when the service spoke.
    assert time.monotonic() - started < LATE_BY - 1.0


def test_a_caller_given_timeout_wins(sandbox):
    settings.configure(read_timeout=0.1)
    sandbox.switch(wechat_delay=0.3)
    assert requests.get(_token_url(), timeout=5).json()["expires_in"] == 7200


def test_failed_call_does_not_carry_the_query(sandbox):
    settings.configure(wechat_api_url=sandbox.unused_url())
    with pytest.raises(requests.ConnectionError) as caught:
        requests.get(_token_url())
    assert "secret=s" not in str(caught.value)
