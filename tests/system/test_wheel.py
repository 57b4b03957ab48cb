"""The wheel as a user installs it: a fresh virtual environment outside the checkout, and the
`sorvane` command run from a folder of its own, with nothing of the checkout on its path.

`make test` builds the wheel first (`make wheel`, into dist/); the versions installed beside
it are the deployment's lock, as a deployment would take them.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import zipfile
from collections.abc import Callable
from pathlib import Path

import pytest
import requests

from host.processes import free_port, pair_platform_key, stop_process, wait_until_answers

REPO = Path(__file__).resolve().parents[2]
LOCK = REPO / "requirements" / "deploy.txt"
WHEELS = sorted((REPO / "dist").glob("sorvane-*-manylinux_*.whl"))
INSTALL_TIMEOUT = 600

pytestmark = [
    pytest.mark.skipif(not WHEELS, reason="no wheel in dist/: `make wheel` builds it"),
    pytest.mark.timeout(INSTALL_TIMEOUT + 120),
]


class Installed:
    """A virtual environment holding the wheel, and a clean environment to run it in."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self.venv = root / "venv"
        self.elsewhere = root / "elsewhere"  # the working folder of every command
        self.elsewhere.mkdir()
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("SORVANE_", "SANDBOX_", "PYTHON", "VIRTUAL_ENV"))}
        self.env["HOME"] = str(root / "home")
        self.env["XDG_DATA_HOME"] = str(root / "home" / "share")
        self.env["PATH"] = f"{self.venv / 'bin'}{os.pathsep}{self.env.get('PATH', '')}"

    @property
    def python(self) -> str:
        return str(self.venv / "bin" / "python")

    @property
    def command(self) -> str:
        return str(self.venv / "bin" / "sorvane")

    def pip_install(self, requirement: str) -> None:
        # The checkout's pip installs into the new environment: one pip, one wheel cache
        # (psycopg's C build is compiled once, by `make test`'s own install).
        subprocess.run([sys.executable, "-m", "pip", "--python", self.python, "install", "-q",
                        "--disable-pip-version-check", "-c", str(LOCK), requirement],
                       env=self.env, cwd=self.elsewhere, check=True, timeout=INSTALL_TIMEOUT)

    def distributions(self) -> set[str]:
        names = self.run_python(
            "import importlib.metadata as m, json; "
            "print(json.dumps([d.metadata['Name'] for d in m.distributions()]))")
        return {name.lower() for name in json.loads(names)}

    def run_python(self, code: str) -> str:
        return subprocess.run([self.python, "-c", code], env=self.env, cwd=self.elsewhere,
                              check=True, capture_output=True, text=True, timeout=60).stdout

    def sorvane(self, *args: str, env: dict[str, str] | None = None,
                timeout: float = 120) -> subprocess.CompletedProcess:
        return subprocess.run([self.command, *args], env={**self.env, **(env or {})},
                              cwd=self.elsewhere, capture_output=True, text=True,
                              timeout=timeout, check=False)

    def start(self, command: list[str], log: str, env: dict[str, str]) -> subprocess.Popen:
        with open(self.root / log, "wb") as handle:  # the process keeps its own copy
            return subprocess.Popen(command, env={**self.env, **env}, cwd=self.elsewhere,
                                    stdout=handle, stderr=subprocess.STDOUT,
                                    start_new_session=True)

    def log(self, name: str) -> str:
        path = self.root / name
        return path.read_text(errors="replace") if path.exists() else ""


@pytest.fixture(scope="module")
def core(tmp_path_factory: pytest.TempPathFactory) -> Installed:
    """The wheel without extras."""
    installed = Installed(tmp_path_factory.mktemp("installed"))
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(installed.venv)],
                   check=True, timeout=120)
    installed.pip_install(str(WHEELS[-1]))
    return installed


@pytest.fixture(scope="module")
def with_extras(core: Installed) -> Installed:
    core.pip_install(f"sorvane[postgres,server] @ {WHEELS[-1].as_uri()}")
    return core


def test_the_wheel_holds_the_module_its_stub_and_every_file_of_host_and_sandbox():
    tracked = subprocess.run(["git", "ls-files", "host", "sandbox"], cwd=REPO, check=True,
                             capture_output=True, text=True).stdout.split()
    with zipfile.ZipFile(WHEELS[-1]) as wheel:
        names = set(wheel.namelist())
        entry_points = wheel.read("sorvane-16.0.0.9.dist-info/entry_points.txt").decode()
    assert set(tracked) <= names  # templates, data and the like ride along with the code
    top = {name.split("/")[0] for name in names}
    assert {"host", "sandbox", "sorvane.pyi"} <= top
    assert any(name.startswith("sorvane.cpython-312-") for name in top)
    assert not any(name.startswith(("_sorvane_testing", "tests", "scripts")) for name in top)
    assert not any("__pycache__" in name for name in names)
    assert "sorvane = host.__main__:main" in entry_points


def test_without_extras_it_runs_on_sqlite_from_the_users_data_folder(core):
    assert {"sorvane", "requests", "werkzeug", "cryptography"} <= core.distributions()
    assert not {"psycopg", "psycopg-c", "psycopg-binary", "gunicorn"} & core.distributions()
    where = core.run_python("import host, sandbox, sorvane; "
                            "print(host.__file__, sandbox.__file__, sorvane.__version__)")
    assert str(REPO) not in where and where.split()[-1] == "16.0.0.9"
    assert core.sorvane("--version").stdout.strip() == "sorvane 16.0.0.9"
    as_module = subprocess.run([core.python, "-m", "host", "--version"], env=core.env,
                               cwd=core.elsewhere, capture_output=True, text=True, timeout=60)
    assert as_module.stdout.strip() == "sorvane 16.0.0.9"

    seeded = core.sorvane("seed")
    assert seeded.returncode == 0, seeded.stdout + seeded.stderr
    data = Path(core.env["XDG_DATA_HOME"]) / "sorvane"
    assert (data / "sorvane.db").is_file()
    assert str(data / "sorvane.db") in seeded.stdout
    assert list(core.elsewhere.iterdir()) == []

    # Without the driver or the server, the command names the extra to install.
    for extra, command in (
        ("postgres", ["seed", "--db", "postgresql://nobody@127.0.0.1:1/none"]),
        ("server", ["serve", "--workers", "2", "--port", str(free_port()),
                    "--allow-sandbox-secrets"]),
    ):
        refused = core.sorvane(*command)
        assert refused.returncode == 2, refused.stdout + refused.stderr
        assert f"pip install 'sorvane[{extra}]'" in refused.stdout


def test_with_extras_seed_serve_and_demo_walk_an_order_end_to_end(
        with_extras: Installed, fresh_db_url: Callable[[str], str]):
    installed = with_extras
    assert {"psycopg", "psycopg-c", "gunicorn"} <= installed.distributions()
    assert installed.run_python("import psycopg; print(psycopg.pq.__impl__)").strip() == "c"

    data = installed.root / "data"
    sandbox_url = f"http://127.0.0.1:{free_port()}"
    host_port = free_port()
    host_url = f"http://127.0.0.1:{host_port}"
    env = {"SORVANE_DATA_DIR": str(data), "SORVANE_DB_URL": fresh_db_url("postgresql"),
           "SORVANE_SANDBOX_URL": sandbox_url, "SORVANE_PUBLIC_URL": host_url,
           "SORVANE_OPERATOR_TOKENS": "operator-token-of-the-wheel-test"}
    sandbox = installed.start([installed.python, "-m", "sandbox", "--port",
                               sandbox_url.rsplit(":", 1)[1], "--quiet"], "sandbox.log", env)
    host = None
    try:
        assert wait_until_answers(sandbox_url + "/sandbox", sandbox), installed.log("sandbox.log")
        env["SORVANE_WECHATPAY_PLATFORM_SERIAL"] = pair_platform_key(
            sandbox_url, str(data / "keys" / "platform_public_key.pem"))

        seeded = installed.sorvane("seed", env=env)
        assert seeded.returncode == 0 and "written to" in seeded.stdout, seeded.stdout

        host = installed.start([installed.command, "serve", "--port", str(host_port),
                                "--workers", "2", "--allow-sandbox-secrets"], "host.log", env)
        assert wait_until_answers(host_url + "/api/post_user_token", host), \
            installed.log("host.log")

        walked = installed.sorvane("demo", "--host-url", host_url, "--sandbox-url",
                                   sandbox_url, env=env, timeout=180)
        assert walked.returncode == 0, walked.stdout + installed.log("host.log")
        assert "pick-up codes: " in walked.stdout
        # The customer's page and WeChat's stand-ins come from the installed packages.
        for url, marker in ((host_url + "/h5/", "app.js"), (host_url + "/h5/app.js", "payOrder"),
                            (host_url + "/h5/config.js", "SORVANE_PAGE"),
                            (sandbox_url + "/wechat/open/js/jweixin-1.6.0.js", "WeixinJSBridge")):
            answer = requests.get(url, timeout=10)
            assert answer.status_code == 200 and marker in answer.text, url
    finally:
        for process in (host, sandbox):
            if process is not None:
                stop_process(process)
    assert "gunicorn, 2 workers" in installed.log("host.log")
    # The host's and the sandbox's keys are in the data directory; the working folder is empty.
    assert {path.name for path in (data / "keys").iterdir()} >= {
        "merchant_key.pem", "platform_public_key.pem", "sandbox_platform_key.pem"}
    assert list(installed.elsewhere.iterdir()) == []
