"""`python -m host` (the `sorvane` command): seeding once, a reconciliation pass, and `run`
starting and stopping the sandbox and the host, with their files in the data directory."""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest
import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from host.processes import free_port, wait_until_answers

REPO = Path(__file__).resolve().parents[2]


def _host_command(*args: str, cwd: Path, extra_env: dict[str, str] | None = None,
                  **popen) -> subprocess.Popen:
    env = {**os.environ, "PYTHONPATH": str(REPO)}
    for name in list(env):
        if name.startswith(("SORVANE_", "SANDBOX_")):
            del env[name]
    # Keys and tokens a command makes stay in the test's folder, not in the checkout's var/.
    env["SORVANE_DATA_DIR"] = str(cwd / "data")
    env.update(extra_env or {})
    # The tests stop the command with Ctrl-C as at a terminal, even when the test run itself
    # was started in the background (which passes SIGINT on ignored).
    return subprocess.Popen([sys.executable, "-m", "host", *args], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                            **popen)


def test_seed_writes_the_demo_data_once(tmp_path):
    url = f"sqlite:///{tmp_path}/seed.db"
    outputs = []
    for _ in range(2):
        process = _host_command("seed", "--db", url, cwd=tmp_path)
        outputs.append(process.communicate(timeout=60)[0])
        assert process.returncode == 0
    assert "written to" in outputs[0]
    assert "already in" in outputs[1]


def test_reconcile_makes_one_pass_and_says_what_it_did(tmp_path):
    process = _host_command("reconcile", "--db", f"sqlite:///{tmp_path}/r.db", cwd=tmp_path)
    output = process.communicate(timeout=60)[0]
    assert process.returncode == 0, output
    assert ("payments asked 0, applied 0, placed 0; refunds asked 0, settled 0, retried 0"
            in output)


def test_run_serves_the_demo_and_stops_both_on_ctrl_c(tmp_path):
    port, sandbox_port = free_port(), free_port()
    data = tmp_path / "data"
    (tmp_path / "elsewhere").mkdir()
    process = _host_command("run", "--port", str(port), "--sandbox-port", str(sandbox_port),
                            cwd=tmp_path / "elsewhere", extra_env={"SORVANE_DATA_DIR": str(data)})
    host = f"http://127.0.0.1:{port}"
    try:
        if not wait_until_answers(host + "/api/post_user_token", process, timeout=30):
            pytest.fail("nothing answered on " + host)
        reply = requests.post(host + "/api/post_user_token", data={"token": "x"}, timeout=10)
        assert reply.json() == {"code": 200, "data": {"state": False}, "message": "success"}
        assert requests.post(host + "/api/no_such_route", timeout=10).status_code == 404
        login = requests.post(host + "/api/post_user_login", data={"code": "c1"}, timeout=10)
        assert login.json()["code"] == 200
        # Every file of the host and the sandbox is in the data directory, none where we ran.
        for name in ("sorvane.db", "keys/merchant_key.pem", "keys/platform_public_key.pem",
                     "keys/sandbox_platform_key.pem"):
            assert (data / name).exists(), name
        assert list((tmp_path / "elsewhere").iterdir()) == []
        # The operator token made on first start opens the back office, and only it.
        operator = (data / "operator_token").read_text().strip()
        assert len(operator) >= 32
        assert (data / "operator_token").stat().st_mode & 0o077 == 0
        back_office = host + "/api/tamo_test"
        assert requests.post(back_office, timeout=10).status_code == 401
        assert requests.post(back_office, headers={"Authorization": f"Bearer {operator}"},
                             timeout=10).status_code == 200
        assert requests.get(host + "/backoffice/login", timeout=10).status_code == 200
    finally:
        process.send_signal(signal.SIGINT)
        output = process.communicate(timeout=30)[0]
    assert process.returncode == 0, output
    # The banner is a two-column table: each label, then its value.
    assert re.search(rf"^  operator token +{re.escape(operator)}$", output, re.M)
    assert re.search(rf"^  back office +{re.escape(host)}/backoffice ", output, re.M)
    assert f"curl -X POST -d token=x {host}/api/post_user_token" in output
    assert "stopped the host and the sandbox" in output
    with pytest.raises(requests.ConnectionError):
        requests.get(f"http://127.0.0.1:{sandbox_port}/sandbox", timeout=2)


def test_run_refuses_a_taken_port(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        process = _host_command("run", "--port", str(port), "--sandbox-port",
                                str(free_port()), cwd=tmp_path)
        output = process.communicate(timeout=60)[0]
    assert process.returncode == 1
    assert f"127.0.0.1:{port} for the host is taken" in output


# -- serve and its secrets ---------------------------------------------------------------------
@pytest.fixture(scope="module")
def production_env(tmp_path_factory) -> dict[str, str]:
    """Settings a deployment could serve with: none of them the sandbox's."""
    keys = tmp_path_factory.mktemp("keys")
    merchant = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    (keys / "merchant.pem").write_bytes(merchant.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    platform = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key()
    (keys / "platform.pem").write_bytes(platform.public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    services = "https://services.example.invalid"
    return {
        "SORVANE_APIV3_KEY": "Prod0ApiV3Key0123456789abcdefXYZ",
        "SORVANE_WECHATPAY_MCHID": "1612345678",
        "SORVANE_WECHATPAY_SERIAL_NO": "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567",
        "SORVANE_WECHATPAY_PRIVATE_KEY": str(keys / "merchant.pem"),
        "SORVANE_WECHATPAY_PLATFORM_KEY": str(keys / "platform.pem"),
        "SORVANE_WECHATPAY_PLATFORM_SERIAL": "7F6E5D4C3B2A19080706050403020100FFEEDDCC",
        "SORVANE_MIDDLEWARE_PASSWORD": "a-real-middleware-password",
        "SORVANE_OPERATOR_TOKENS": "operator-token-0123456789abcdef",
        **{f"SORVANE_{name}_URL": f"{services}/{name.lower()}" for name in
           ("MIDDLEWARE", "AUTO_ORDER", "WECHAT_API", "WECHATPAY_API", "MAP_API", "IMAGE_HOST")},
    }


def _serve(tmp_path: Path, env: dict[str, str], *args: str) -> subprocess.Popen:
    return _host_command("serve", "--db", f"sqlite:///{tmp_path}/serve.db", "--port",
                         str(free_port()), *args, cwd=tmp_path, extra_env=env)


@pytest.mark.parametrize(
    ("change", "setting", "reason"),
    [
        ({"SORVANE_APIV3_KEY": None}, "SORVANE_APIV3_KEY", "sandbox's published key"),
        ({"SORVANE_APIV3_KEY": "too-short"}, "SORVANE_APIV3_KEY", "must be 32 bytes"),
        ({"SORVANE_WECHATPAY_PRIVATE_KEY": "/nowhere/merchant.pem"},
         "SORVANE_WECHATPAY_PRIVATE_KEY", "serve creates none"),
        ({"SORVANE_WECHATPAY_PLATFORM_KEY": "/nowhere/platform.pem"},
         "SORVANE_WECHATPAY_PLATFORM_KEY", "no platform public key"),
        ({"SORVANE_WECHATPAY_MCHID": None}, "SORVANE_WECHATPAY_MCHID", "sandbox's value"),
        ({"SORVANE_WECHATPAY_SERIAL_NO": None}, "SORVANE_WECHATPAY_SERIAL_NO",
         "sandbox's value"),
        ({"SORVANE_WECHATPAY_PLATFORM_SERIAL": None}, "SORVANE_WECHATPAY_PLATFORM_SERIAL",
         "sandbox's value"),
        ({"SORVANE_MIDDLEWARE_PASSWORD": None}, "SORVANE_MIDDLEWARE_PASSWORD",
         "sandbox's value"),
        ({"SORVANE_MAP_API_URL": None}, "SORVANE_MAP_API_URL", "points at the sandbox"),
        ({"SORVANE_OPERATOR_TOKENS": "short"}, "SORVANE_OPERATOR_TOKENS", "shorter than"),
    ],
)
def test_serve_refuses_each_bad_secret(tmp_path, production_env, change, setting, reason):
    env = {k: v for k, v in {**production_env, **change}.items() if v is not None}
    process = _serve(tmp_path, env)
    output = process.communicate(timeout=60)[0]
    assert process.returncode != 0
    errors = [line for line in output.splitlines() if line.startswith("error: ")]
    assert errors == [line for line in errors if line.startswith(f"error: {setting}: ")]
    assert len(errors) == 1 and reason in errors[0], output
    assert not (tmp_path / "serve.db").exists()


def test_serve_on_sandbox_defaults_names_every_problem(tmp_path):
    process = _serve(tmp_path, {})
    output = process.communicate(timeout=60)[0]
    assert process.returncode != 0
    named = {line.split(":")[1].strip() for line in output.splitlines()
             if line.startswith("error: ")}
    assert {"SORVANE_APIV3_KEY", "SORVANE_WECHATPAY_MCHID", "SORVANE_WECHATPAY_PRIVATE_KEY",
            "SORVANE_MIDDLEWARE_URL", "SORVANE_WECHATPAY_API_URL"} <= named
    assert "--allow-sandbox-secrets" in output


@pytest.mark.parametrize("allow", [None, "--allow-sandbox-secrets"])
def test_serve_starts_on_good_secrets_or_when_told_loudly(tmp_path, production_env, allow):
    env = production_env if allow is None else {}
    port = free_port()
    process = _host_command("serve", "--db", f"sqlite:///{tmp_path}/serve.db", "--port",
                            str(port), *([allow] if allow else []), cwd=tmp_path, extra_env=env)
    try:
        if not wait_until_answers(f"http://127.0.0.1:{port}/api/post_user_token", process,
                                  timeout=30):
            pytest.fail(f"nothing answered on port {port}")
    finally:
        process.send_signal(signal.SIGINT)
        output = process.communicate(timeout=30)[0]
    assert "error:" not in output
    assert ("WARNING: serving with sandbox" in output) == (allow is not None)
