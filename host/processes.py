"""Processes on this machine: free ports, waiting for a server, stopping one, the pair of
servers of a local run, and a private PostgreSQL server.

`python -m host run` and `demo`, the system tests and the benchmarks start and
stop their processes through here.
"""

from __future__ import annotations

import glob
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import urlsplit

import requests

# The folder holding host/ and sandbox/: a checkout, or an installation's site-packages.
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
START_TIMEOUT = 60.0
PG_BINARIES = ("initdb", "pg_ctl")


# --- ports and answers ----------------------------------------------------------------


def free_port(host: str = "127.0.0.1") -> int:
    """A port nothing listens on right now."""
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def port_taken(host: str, port: int) -> bool:
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((host, port))
        except OSError:
            return True
    return False


def answers(url: str) -> bool:
    """Whether a server answers at `url` (any HTTP status)."""
    try:
        requests.get(url, timeout=(0.5, 2))
        return True
    except requests.RequestException:
        return False


def wait_until_answers(url: str, process: subprocess.Popen | None = None,
                       timeout: float = START_TIMEOUT) -> bool:
    """Wait until `url` answers; False when `process` ended first or the time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        if answers(url):
            return True
        time.sleep(0.1)
    return False


def stop_process(process: subprocess.Popen, grace: float = 10.0) -> None:
    """SIGTERM, then SIGKILL if it has not ended within `grace` seconds."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=grace)


# --- the sandbox and the host as processes ----------------------------------------------


def python_path(environ: dict[str, str]) -> str:
    """PYTHONPATH that finds the host and the sandbox, wherever we were started from."""
    return os.pathsep.join(p for p in (REPO_ROOT, environ.get("PYTHONPATH")) if p)


def start_sandbox(host: str, port: int, env: dict[str, str], **popen: Any) -> subprocess.Popen:
    """`python -m sandbox` in its own process group, so that Ctrl-C reaches it only through us."""
    command = [sys.executable, "-m", "sandbox", "--host", host, "--port", str(port), "--quiet"]
    return subprocess.Popen(command, env={**env, "PYTHONPATH": python_path(env)},
                            start_new_session=True, **popen)


def pair_platform_key(sandbox_url: str, public_key_path: str) -> str:
    """Write the sandbox's platform public key where the host reads it; returns its serial."""
    answer = requests.get(sandbox_url.rstrip("/") + "/sandbox/platform_key", timeout=(3.05, 10))
    answer.raise_for_status()
    published = answer.json()
    os.makedirs(os.path.dirname(os.path.abspath(public_key_path)), exist_ok=True)
    with open(public_key_path, "w", encoding="ascii") as handle:
        handle.write(published["public_key"])
    return published["serial_no"]



@dataclass
class Servers:
    host_url: str
    sandbox_url: str
    db_url: str
    log_dir: str
    operator_token: str = ""
    processes: list[subprocess.Popen] = field(default_factory=list)
    # every host process on the one database (the first is `host_url`)
    host_urls: list[str] = field(default_factory=list)

    def logs(self) -> str:
        """The servers' output so far (for a failing test's report)."""
        texts = []
        for name in sorted(os.listdir(self.log_dir)):
            if name.endswith(".log"):
                with open(os.path.join(self.log_dir, name), encoding="utf-8",
                          errors="replace") as handle:
                    texts.append(f"--- {name}\n{handle.read()[-6000:]}")
        return "\n".join(texts)


def _wait_for(process: subprocess.Popen, url: str, what: str, log_path: str) -> None:
    if wait_until_answers(url, process):
        return
    with open(log_path, encoding="utf-8", errors="replace") as handle:
        tail = handle.read()[-3000:]
    raise RuntimeError(f"the {what} did not start on {url}:\n{tail}")


@contextmanager
def local_servers(db_url: str, workers: int = 0, log_dir: str | None = None,
                  extra_env: dict[str, str] | None = None, hosts: int = 1) -> Iterator[Servers]:
    """The sandbox and the host as two processes on free loopback ports (with `hosts`
    more than one, that many host processes on the same database, `servers.host_urls`).

    `workers` 0 serves with Werkzeug's threaded server, more with gunicorn
    worker processes.  The host writes its tables (and the demo data when they
    are new) into `db_url`.  Both are stopped when the block ends.  The host
    serves on the sandbox's secrets (said loudly in its log), holds the public
    half of the sandbox's platform key and knows one operator,
    `servers.operator_token`.
    """
    log_dir = log_dir or tempfile.mkdtemp(prefix="sorvane-servers-")
    os.makedirs(log_dir, exist_ok=True)
    sandbox_port, host_ports = free_port(), [free_port() for _ in range(hosts)]
    sandbox_url = f"http://127.0.0.1:{sandbox_port}"
    host_url = f"http://127.0.0.1:{host_ports[0]}"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SORVANE_", "SANDBOX_"))}
    env.update({
        "SORVANE_DATA_DIR": log_dir,
        "SORVANE_SANDBOX_URL": sandbox_url,
        "SORVANE_PUBLIC_URL": host_url,
        "SORVANE_WECHATPAY_PRIVATE_KEY": os.path.join(log_dir, "merchant_key.pem"),
        "SORVANE_WECHATPAY_PLATFORM_KEY": os.path.join(log_dir, "platform_public_key.pem"),
        "SORVANE_OPERATOR_TOKENS": secrets.token_urlsafe(24),
        "SANDBOX_PLATFORM_KEY": os.path.join(log_dir, "sandbox_platform_key.pem"),
        "SANDBOX_REFUND_NOTIFY_DELAY": "0.2",
        **(extra_env or {}),
    })
    servers = Servers(host_url, sandbox_url, db_url, log_dir, env["SORVANE_OPERATOR_TOKENS"],
                      host_urls=[f"http://127.0.0.1:{port}" for port in host_ports])
    logs: list[Any] = []

    def log_file(name: str) -> tuple[str, Any]:
        path = os.path.join(log_dir, name)
        logs.append(open(path, "wb"))
        return path, logs[-1]

    try:
        log_path, handle = log_file("sandbox.log")
        servers.processes.append(start_sandbox("127.0.0.1", sandbox_port, env, cwd=log_dir,
                                               stdout=handle, stderr=subprocess.STDOUT))
        _wait_for(servers.processes[-1], sandbox_url + "/sandbox", "sandbox", log_path)
        env["SORVANE_WECHATPAY_PLATFORM_SERIAL"] = pair_platform_key(
            sandbox_url, env["SORVANE_WECHATPAY_PLATFORM_KEY"])
        # one after the other: the first writes the tables and the demo data
        for number, (port, url) in enumerate(zip(host_ports, servers.host_urls, strict=True)):
            log_path, handle = log_file(f"host-{number}.log" if number else "host.log")
            servers.processes.append(subprocess.Popen(
                [sys.executable, "-m", "host", "serve", "--db", db_url, "--host", "127.0.0.1",
                 "--port", str(port), "--workers", str(workers), "--seed",
                 "--allow-sandbox-secrets"],
                env={**env, "PYTHONPATH": python_path(env)}, cwd=log_dir, stdout=handle,
                stderr=subprocess.STDOUT, start_new_session=True))
            _wait_for(servers.processes[-1], url + "/api/post_user_token", "host", log_path)
        yield servers
    finally:
        for process in reversed(servers.processes):
            stop_process(process)
        for handle in logs:
            handle.close()


# --- a private PostgreSQL server (tests, benchmarks) ------------------------------------


def pg_bin_dir() -> str | None:
    """The folder of PostgreSQL's server programs, or None when it is not installed."""
    found = [shutil.which(name) for name in PG_BINARIES]
    if all(found):
        return os.path.dirname(os.path.realpath(found[0]))

    def version(path: str) -> float:
        try:
            return float(path.split("/")[-2])
        except ValueError:
            return 0.0

    for folder in sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=version, reverse=True):
        if all(os.access(os.path.join(folder, name), os.X_OK) for name in PG_BINARIES):
            return folder
    return None


def _has_user(name: str) -> bool:
    try:
        pwd.getpwnam(name)
    except KeyError:
        return False
    return True


class PgServer:
    """A PostgreSQL server in a temporary folder, on a free loopback port."""

    def __init__(self, bin_dir: str, durable: bool = False) -> None:
        # durable: PostgreSQL's own defaults (fsync, synchronous commit), as deployed;
        # otherwise the quick settings of a throwaway test server
        self.durable = durable
        self.bin_dir = bin_dir
        self.root = tempfile.mkdtemp(prefix="sorvane-pg-")
        self.data = os.path.join(self.root, "data")
        self.port = free_port()
        self.prefix: list[str] = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres") if _has_user("postgres") else None
            if user is None:
                raise RuntimeError("running as root needs the 'postgres' system user for the"
                                   " private PostgreSQL server (apt-get install postgresql)")
            os.chown(self.root, user.pw_uid, user.pw_gid)
            self.prefix = ["runuser", "-u", "postgres", "--"]

    def _run(self, *args: str) -> None:
        result = subprocess.run(self.prefix + list(args), capture_output=True, text=True,
                                timeout=120, check=False)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(args[:2])} failed:\n{result.stdout}\n{result.stderr}")

    def start(self) -> None:
        self._run(os.path.join(self.bin_dir, "initdb"), "-D", self.data, "-U", "postgres",
                  "-A", "trust", "-E", "UTF8", "--no-locale")
        options = (f"-p {self.port} -k {self.root} -c listen_addresses=127.0.0.1"
                   " -c max_connections=200")
        if not self.durable:
            options += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
        self._run(os.path.join(self.bin_dir, "pg_ctl"), "-D", self.data, "-l",
                  os.path.join(self.root, "server.log"), "-o", options, "-w", "-t", "60", "start")

    def postmaster_pid(self) -> int:
        with open(os.path.join(self.data, "postmaster.pid"), encoding="ascii") as handle:
            return int(handle.readline())

    def stop(self) -> None:
        try:
            self._run(os.path.join(self.bin_dir, "pg_ctl"), "-D", self.data, "-m", "immediate",
                      "-w", "stop")
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def url(self, name: str) -> str:
        return f"postgresql://postgres@127.0.0.1:{self.port}/{name}"


class PgBouncer:
    """pgbouncer in transaction mode on a free loopback port, in front of one PostgreSQL
    server: every transaction may get another server connection (tests of many hosts)."""

    @staticmethod
    def binary_path() -> str | None:
        found = shutil.which("pgbouncer") or "/usr/sbin/pgbouncer"
        return found if os.access(found, os.X_OK) else None

    @classmethod
    def installed(cls) -> bool:
        return cls.binary_path() is not None

    def __init__(self, server_url: str, pool_size: int = 3) -> None:
        binary = self.binary_path()
        if binary is None:
            raise RuntimeError("pgbouncer is not installed (apt-get install pgbouncer)")
        target = urlsplit(server_url)
        self.binary = binary
        self.port = free_port()
        self.root = tempfile.mkdtemp(prefix="sorvane-pgbouncer-")
        password = f" password={target.password}" if target.password else ""
        config = f"""[databases]
* = host={target.hostname} port={target.port or 5432} user={target.username}{password}
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {self.port}
unix_socket_dir =
auth_type = any
pool_mode = transaction
default_pool_size = {pool_size}
max_client_conn = 500
ignore_startup_parameters = extra_float_digits,options
"""
        self.config = os.path.join(self.root, "pgbouncer.ini")
        with open(self.config, "w", encoding="ascii") as handle:
            handle.write(config)
        self.prefix: list[str] = []
        if os.geteuid() == 0:  # pgbouncer refuses to run as root
            user = pwd.getpwnam("postgres")
            os.chown(self.root, user.pw_uid, user.pw_gid)
            os.chown(self.config, user.pw_uid, user.pw_gid)
            self.prefix = ["runuser", "-u", "postgres", "--"]
        self.process: subprocess.Popen | None = None

    def url(self, name: str) -> str:
        return f"postgresql://pooler@127.0.0.1:{self.port}/{name}"

    def start(self) -> PgBouncer:
        log = open(os.path.join(self.root, "pgbouncer.log"), "wb")
        self.process = subprocess.Popen(self.prefix + [self.binary, self.config], stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and self.process.poll() is None:
            if port_taken("127.0.0.1", self.port):
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"pgbouncer did not start:\n{self.log()}")

    def log(self) -> str:
        with open(os.path.join(self.root, "pgbouncer.log"), encoding="utf-8",
                  errors="replace") as handle:
            return handle.read()[-3000:]

    def stop(self) -> None:
        if self.process is not None:
            stop_process(self.process)
        shutil.rmtree(self.root, ignore_errors=True)
