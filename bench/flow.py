"""Complete typical orders per second on PostgreSQL behind gunicorn, two workers and four.

The sandbox and the host run as processes (as in production, host/demo.py
starts them); several front ends walk the typical order of `make demo` at the
same time (log in, coupons, city, stores, menu, an order paid half by coupon
and half by WeChat Pay, the payment notice, the follow-up until the pick-up
codes; then an order paid by coupon alone, the list, the details).  Printed:
walks and orders per second for each worker count (the two server sets run
side by side, batches interleaved), their ratio, and the p50
and p99 latency of each route in that run.  Then the CPU time each component spent
per order (host workers, PostgreSQL, sandbox, this process's front ends), read from
/proc around every batch; PostgreSQL runs with its own durability settings (fsync,
synchronous commit), as deployed.  Target: the host at most 25 ms of CPU per order.

    .venv/bin/python bench/flow.py
"""

from __future__ import annotations

import math
import os
import resource
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack
from typing import Any

from _common import database_url, percentile, postgres_server, say, tree_cpu_seconds

import host.addon.models  # noqa: F401 - the record layer must know the addon's models
from host.demo import walk
from host.framework.db import open_database
from host.framework.environment import Environment
from host.processes import local_servers

WORKER_COUNTS = (2, 4)
CLIENTS = 6
WALKS = 36
WARM_UP_WALKS = 2
ROUNDS = 3
HOST_CPU_TARGET_MS = 25.0
COMPONENTS = ("host workers", "PostgreSQL", "sandbox", "front ends")


def add_coupons(db_url: str, count: int) -> list[str]:
    """Coupons enough for every walk (two each), on demo products that are on the menu."""
    database = open_database(db_url)
    try:
        with database.cursor() as cr:
            env = Environment(cr)
            products = env["tamo.product"].sudo().search(
                [("link_id", "in", ["M104", "M105", "M106", "M108"])])
            codes = [f"FLOW-{n:05d}" for n in range(count)]
            env["tamo.coupon"].sudo().create([
                {"code": code, "name": "压测券", "state": "draft",
                 "product_id": products[n % len(products)].id}
                for n, code in enumerate(codes)
            ])
        return codes
    finally:
        database.close()


def _batch(servers: Any, pairs: list[list[str]]) -> tuple[float, list[Any]]:
    def one(pair: list[str]) -> Any:
        return walk(servers.host_url, servers.sandbox_url, coupon_codes=pair)

    started = time.perf_counter()
    with ThreadPoolExecutor(CLIENTS) as pool:
        results = list(pool.map(one, pairs))
    return time.perf_counter() - started, results


def _cpu(servers: Any, postgres_pid: int | None) -> dict[str, float]:
    """CPU seconds so far of each component (PostgreSQL: nan on an external server)."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    return {
        "host workers": tree_cpu_seconds(servers.processes[-1].pid),
        "PostgreSQL": tree_cpu_seconds(postgres_pid) if postgres_pid else float("nan"),
        "sandbox": tree_cpu_seconds(servers.processes[0].pid),
        "front ends": own.ru_utime + own.ru_stime,
    }


def main() -> int:
    say(f"typical orders on PostgreSQL behind gunicorn: {WALKS} walks per worker count by "
        f"{CLIENTS} front ends at once, in {ROUNDS} interleaved rounds; each walk two orders "
        "(coupon + WeChat Pay, then coupon only)")
    per_round = WALKS // ROUNDS
    postgres_pids: list[int] = []
    cpu = {workers: dict.fromkeys(COMPONENTS, 0.0) for workers in WORKER_COUNTS}
    with postgres_server(durable=True, pids=postgres_pids) as server_url, ExitStack() as stack:
        postgres_pid = postgres_pids[0] if postgres_pids else None
        running = {}
        pairs = {}
        for workers in WORKER_COUNTS:
            url = stack.enter_context(database_url("postgresql", server_url))
            running[workers] = stack.enter_context(local_servers(
                url, workers=workers, log_dir=tempfile.mkdtemp(prefix="sorvane-flow-")))
            codes = add_coupons(url, 2 * (WALKS + WARM_UP_WALKS))
            pairs[workers] = [codes[i:i + 2] for i in range(0, len(codes), 2)]
            # one walk alone first: the fresh database's first rows (tokens, sequences)
            # are written once, then the others warm up side by side
            _batch(running[workers], pairs[workers][:1])
            _batch(running[workers], pairs[workers][1:WARM_UP_WALKS])
            pairs[workers] = pairs[workers][WARM_UP_WALKS:]
        elapsed = dict.fromkeys(WORKER_COUNTS, 0.0)
        results: dict[int, list[Any]] = {workers: [] for workers in WORKER_COUNTS}
        for round_number in range(ROUNDS):
            order = WORKER_COUNTS if round_number % 2 == 0 else WORKER_COUNTS[::-1]
            for workers in order:
                batch = pairs[workers][round_number * per_round:(round_number + 1) * per_round]
                before = _cpu(running[workers], postgres_pid)
                seconds, done = _batch(running[workers], batch)
                after = _cpu(running[workers], postgres_pid)
                for name in COMPONENTS:
                    cpu[workers][name] += after[name] - before[name]
                elapsed[workers] += seconds
                results[workers] += done
    rates = {}
    for workers in WORKER_COUNTS:
        rate = rates[workers] = len(results[workers]) / elapsed[workers]
        say(f"  {workers} workers: {rate:5.2f} walks/s = {2 * rate:5.2f} orders/s")
        timings: dict[str, list[float]] = {}
        for result in results[workers]:
            for path, seconds in result.timings:
                timings.setdefault(path, []).append(seconds)
        for path in sorted(timings, key=lambda p: -percentile(timings[p], 0.5)):
            values = timings[path]
            say(f"      {path:<40} p50 {percentile(values, 0.5) * 1000:7.1f} ms   "
                f"p99 {percentile(values, 0.99) * 1000:7.1f} ms   ({len(values)} calls)")
    say("  CPU per order (ms), by component:")
    for workers in WORKER_COUNTS:
        orders = 2 * len(results[workers])
        shares = "  ".join(f"{name} {cpu[workers][name] * 1000 / orders:6.1f}"
                           for name in COMPONENTS)
        host_ms = cpu[workers]["host workers"] * 1000 / orders
        verdict = "ok" if host_ms <= HOST_CPU_TARGET_MS else f"ABOVE {HOST_CPU_TARGET_MS:.0f}"
        # the share moves less with the machine's load than the milliseconds do
        measured = sum(seconds for seconds in cpu[workers].values() if not math.isnan(seconds))
        share = cpu[workers]["host workers"] / measured
        say(f"  {workers} workers: {shares}   (host {verdict}; {share:.2f} of the CPU measured)")
    low, high = WORKER_COUNTS
    say(f"  {high} workers against {low}: x{rates[high] / rates[low]:.2f} orders per second "
        f"({os.cpu_count()} CPU cores for the clients, the sandbox, PostgreSQL and the workers)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
