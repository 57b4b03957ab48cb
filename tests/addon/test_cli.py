"""`python -m host`: seeding once, and `run` starting and stopping the sandbox and the host."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests

REPO = Path(__file__).resolve().parents[2]


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _host_command(*args: str, cwd: Path, **popen) -> subprocess.Popen:
    env = {**os.environ, "PYTHONPATH": str(REPO)}
    for name in list(env):
        if name.startswith(("SORVANE_", "SANDBOX_")):
            del env[name]
    return subprocess.Popen([sys.executable, "-m", "host", *args], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **popen)


def test_seed_writes_the_demo_data_once(tmp_path):
    url = f"sqlite:///{tmp_path}/seed.db"
    outputs = []
    for _ in range(2):
        process = _host_command("seed", "--db", url, cwd=tmp_path)
        outputs.append(process.communicate(timeout=60)[0])
        assert process.returncode == 0
    assert "written to" in outputs[0]
    assert "already in" in outputs[1]


def _wait_for(url: str, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            requests.post(url, timeout=1)
            return
        except requests.RequestException:
            time.sleep(0.1)
    pytest.fail(f"nothing answered on {url}")


def test_run_serves_the_demo_and_stops_both_on_ctrl_c(tmp_path):
    port, sandbox_port = _free_port(), _free_port()
    process = _host_command("run", "--port", str(port), "--sandbox-port", str(sandbox_port),
                            cwd=tmp_path)
    host = f"http://127.0.0.1:{port}"
    try:
        _wait_for(host + "/api/post_user_token")
        reply = requests.post(host + "/api/post_user_token", data={"token": "x"}, timeout=10)
        assert reply.json() == {"code": 200, "data": {"state": False}, "message": "success"}
        assert requests.post(host + "/api/no_such_route", timeout=10).status_code == 404
        login = requests.post(host + "/api/post_user_login", data={"code": "c1"}, timeout=10)
        assert login.json()["code"] == 200
        assert (tmp_path / "var" / "sorvane.db").exists()
        assert (tmp_path / "var" / "keys" / "merchant_key.pem").exists()
    finally:
        process.send_signal(signal.SIGINT)
        output = process.communicate(timeout=30)[0]
    assert process.returncode == 0, output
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
                                str(_free_port()), cwd=tmp_path)
        output = process.communicate(timeout=60)[0]
    assert process.returncode == 1
    assert f"127.0.0.1:{port} for the host is taken" in output
