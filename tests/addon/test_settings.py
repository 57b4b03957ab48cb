"""Deployment values come from the environment, read in one place, and reach the framework."""

from __future__ import annotations

import pytest

from host.addon import settings
from host.addon.application import make_app


def test_body_limit_comes_from_the_environment(monkeypatch, db):
    monkeypatch.setenv("SORVANE_MAX_BODY_BYTES", "10")
    assert settings.from_environ().max_body_bytes == 10
    monkeypatch.setenv("SORVANE_MAX_BODY_BYTES", "lots")
    with pytest.raises(ValueError, match="SORVANE_MAX_BODY_BYTES"):
        settings.from_environ()
    monkeypatch.delenv("SORVANE_MAX_BODY_BYTES")
    assert settings.from_environ().max_body_bytes == 1024 * 1024
    saved = settings.current
    try:
        settings.configure(max_body_bytes=10)
        assert make_app(db).max_body_bytes == 10  # the framework takes it as an argument
    finally:
        settings.configure(max_body_bytes=saved.max_body_bytes)


def test_service_addresses_derive_from_one_sandbox_base(monkeypatch):
    monkeypatch.setenv("SORVANE_SANDBOX_URL", "http://sandbox.test:9000/")
    monkeypatch.setenv("SORVANE_MAP_API_URL", "http://maps.test")
    current = settings.from_environ()
    assert (current.sandbox_url, current.middleware_url, current.map_api_url) == (
        "http://sandbox.test:9000", "http://sandbox.test:9000/middleware", "http://maps.test")
    moved = settings.sandbox_services("http://127.0.0.1:1", keep_environment=True)
    assert moved["wechat_api_url"] == "http://127.0.0.1:1/wechat" and "map_api_url" not in moved
    assert settings.sandbox_services("http://127.0.0.1:1")["map_api_url"] == "http://127.0.0.1:1/map"
