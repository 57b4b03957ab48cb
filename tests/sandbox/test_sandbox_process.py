"""`python -m sandbox` serves the sandbox as its own process."""

from __future__ import annotations

import os
import subprocess
import sys
import time

import requests

from tests.fixtures.sandbox import SandboxHandle


def test_the_command_serves_the_sandbox_and_creates_the_merchant_key(tmp_path) -> None:
    """It also logs each request, with credentials in the query masked."""
    url = SandboxHandle.unused_url()
    port = url.rsplit(":", 1)[1]
    key = tmp_path / "keys" / "merchant.pem"
    env = {**os.environ, "SANDBOX_MERCHANT_KEY": str(key)}
    process = subprocess.Popen(
        [sys.executable, "-m", "sandbox", "--port", port],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    try:
        deadline, answer = time.monotonic() + 20, None
        while answer is None and time.monotonic() < deadline:
            try:
                answer = requests.get(url + "/sandbox", timeout=1)
            except requests.ConnectionError:
                time.sleep(0.1)
        assert answer is not None and answer.status_code == 200
        assert key.exists() and (key.stat().st_mode & 0o777) == 0o600
        cities = requests.post(
            url + "/middleware/TAMOCore.asmx/TAMO_GetCity", json={"token": "t"}, timeout=5
        )
        assert cities.json()["d"]["code"] == 0
        token_path = "/wechat/cgi-bin/token?grant_type=client_credential&appid=a&secret=TOPSECRET"
        assert requests.get(url + token_path, timeout=5).json()["expires_in"] == 7200
    finally:
        process.terminate()
        output, _ = process.communicate(timeout=10)
    assert f"http://127.0.0.1:{port}/" in output
    assert "/wechat/cgi-bin/token?" in output and "secret=***" in output
    assert "TOPSECRET" not in output


def test_the_command_refuses_to_listen_beyond_this_machine() -> None:
    result = subprocess.run(
        [sys.executable, "-m", "sandbox", "--host", "0.0.0.0"],
        capture_output=True,
        text=True,
        timeout=20,
    )
    assert result.returncode != 0 and "127.0.0.1" in result.stderr
