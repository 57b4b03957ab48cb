"""The bounded `requests` that the scripts call: every wait ends, as a refused call does."""

from __future__ import annotations

import time
from urllib.parse import urlsplit

import pytest
import requests as _requests

from host.addon import settings
from host.addon.helpers import outbound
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


@pytest.fixture
def proxy_environment(monkeypatch):
    """Sets proxy variables (none of the machine's own) and has them read afresh."""
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                 "http_proxy", "https_proxy", "all_proxy", "no_proxy"):
        monkeypatch.delenv(name, raising=False)

    def set_environment(**values: str) -> None:
        for name, value in values.items():
            monkeypatch.setenv(name, value)
        outbound.reload_proxy_settings()

    yield set_environment
    outbound.reload_proxy_settings()


@pytest.mark.parametrize(("environment", "through_proxy"), [
    ({"HTTP_PROXY": "{proxy}"}, True),
    ({"http_proxy": "{proxy}"}, True),
    ({"ALL_PROXY": "{proxy}"}, True),
    ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "wechat.invalid"}, False),
    ({"HTTP_PROXY": "{proxy}", "NO_PROXY": ".invalid,other.example"}, False),
    ({"HTTPS_PROXY": "{proxy}"}, False),  # only for https addresses
    ({}, False),
])
def test_the_environments_proxy_is_honoured(sandbox, proxy_environment, environment,
                                            through_proxy):
    # The sandbox stands in for the proxy: an address it is asked for by absolute URL is
    # answered as its own.  A host outside any DNS is reached through the proxy only.
    proxy_environment(**{name: value.format(proxy=sandbox.url)
                         for name, value in environment.items()})
    path = urlsplit(_token_url())
    url = f"http://wechat.invalid{path.path}?{path.query}"
    for _ in range(2):  # the second call takes the proxy chosen at the first
        if through_proxy:
            assert requests.get(url).json()["expires_in"] == 7200
        else:
            with pytest.raises(requests.ConnectionError):
                requests.get(url)


def test_https_goes_through_the_https_proxy(sandbox, proxy_environment):
    proxy_environment(HTTPS_PROXY=sandbox.unused_url(), NO_PROXY="direct.invalid")
    with pytest.raises(_requests.exceptions.ProxyError):
        requests.get("https://wechat.invalid/cgi-bin/token")
    with pytest.raises(requests.ConnectionError) as direct:
        requests.get("https://direct.invalid/cgi-bin/token")
    assert not isinstance(direct.value, _requests.exceptions.ProxyError)


def test_the_proxy_environment_is_read_once(sandbox, proxy_environment, monkeypatch):
    proxy_environment(HTTP_PROXY=sandbox.url)
    requests.get(_token_url())
    # Neither the environment nor ~/.netrc is read again for a further call.
    monkeypatch.setattr(_requests.utils, "get_environ_proxies",
                        lambda *args, **kwargs: pytest.fail("environment read again"))
    monkeypatch.setattr(_requests.sessions, "get_netrc_auth",
                        lambda *args, **kwargs: pytest.fail(".netrc read"))
    assert requests.get(_token_url()).json()["expires_in"] == 7200
