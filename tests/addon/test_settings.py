"""Deployment values come from the environment, read in one place, and reach the framework."""

from __future__ import annotations

import sys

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


@pytest.mark.parametrize(
    ("environ", "data_dir"),
    [
        ({}, settings.SOURCE_ROOT / "var"),  # the checkout's var/, as before
        ({"SORVANE_DATA_DIR": "{tmp}/data"}, "{tmp}/data"),
        ({"SORVANE_DATA_DIR": "relative/data"}, "{cwd}/relative/data"),
    ],
)
def test_the_hosts_files_live_in_one_data_directory(monkeypatch, tmp_path, environ, data_dir):
    for name, value in environ.items():
        monkeypatch.setenv(name, value.format(tmp=tmp_path))
    monkeypatch.delenv("SORVANE_DB_URL", raising=False)
    current = settings.from_environ()
    data = settings.Path(str(data_dir).format(tmp=tmp_path, cwd=settings.Path.cwd()))
    assert current.data_dir == str(data) and data.is_absolute()
    assert current.db_url == f"sqlite:///{data / 'sorvane.db'}"
    assert current.wechatpay_private_key_path == str(data / "keys" / "merchant_key.pem")
    assert current.wechatpay_platform_key_path == str(
        data / "keys" / "platform_public_key.pem")
    assert current.operator_token_path == str(data / "operator_token")


def test_outside_a_checkout_the_data_goes_to_the_users_folder(monkeypatch, tmp_path):
    monkeypatch.setattr(settings, "SOURCE_ROOT", tmp_path / "site-packages")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "share"))
    monkeypatch.delenv("SORVANE_DATA_DIR", raising=False)
    assert not settings.in_checkout()
    expected = tmp_path / "share" / "sorvane"
    if sys.platform in ("win32", "darwin"):
        expected = settings.user_data_dir()
    assert settings.from_environ().data_dir == str(expected)
