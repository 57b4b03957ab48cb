"""Loader call against plain `exec(compile(...))` of the identical script text.

For each slot the two are timed interleaved, call by call, and the medians
compared (target: ratio at most 1.10).  Then the resident memory is read
before and after 20,000 loader calls, after a warm-up (target: growth under
1 MiB, i.e. nothing leaks per call).
"""

from __future__ import annotations

import gc
import os
import statistics
import sys
import time
import types
from pathlib import Path

import sorvane

ROOT = Path(__file__).resolve().parents[1]
SLOTS = [
    ("load_coupon_controller_0", "coupon_controller.py"),
    ("load_tamo_controller_1", "tamo_controller.py"),
    ("load_order_controller_2", "order_controller.py"),
    ("load_user_controller_3", "user_controller.py"),
    ("load_wx_api_controller_4", "wx_api_controller.py"),
]
CALLS = 300
LEAK_CALLS = 20_000


class Controller:
    pass


def _route(*_args, **_options):
    return lambda method: method


# What the class statements read from the caller's globals; method bodies never run here.
http = types.SimpleNamespace(Controller=Controller, route=_route)
validate_token = _route()


def rss_kib() -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def compare(loader_name: str, script: str) -> tuple[float, float]:
    load = getattr(sorvane, loader_name)
    text = "# -*- coding: utf-8 -*-\n" + (ROOT / "scripts" / script).read_text(encoding="utf-8")
    scope = globals()
    native, plain = [], []
    for _ in range(CALLS):
        start = time.perf_counter()
        load({})
        native.append(time.perf_counter() - start)
        start = time.perf_counter()
        exec(compile(text, script, "exec"), scope, {})
        plain.append(time.perf_counter() - start)
    return statistics.median(native), statistics.median(plain)


def main() -> int:
    print(f"{'slot':<28}{'loader µs':>12}{'exec µs':>12}{'ratio':>8}")
    worst = 0.0
    for loader_name, script in SLOTS:
        native, plain = compare(loader_name, script)
        ratio = native / plain
        worst = max(worst, ratio)
        print(f"{loader_name:<28}{native * 1e6:>12.1f}{plain * 1e6:>12.1f}{ratio:>8.3f}")
    print(f"worst ratio {worst:.3f} (target <= 1.10)")

    load = sorvane.load_user_controller_3
    for _ in range(2_000):  # warm-up: allocator pools and interned names settle
        load({})
    gc.collect()
    before = rss_kib()
    for _ in range(LEAK_CALLS):
        load({})
    gc.collect()
    after = rss_kib()
    growth = after - before
    print(f"resident memory: {before} KiB before, {after} KiB after {LEAK_CALLS} loader calls")
    print(f"growth {growth} KiB (target < 1024 KiB)")
    return 0 if worst <= 1.10 and growth < 1024 else 1


if __name__ == "__main__":
    os.chdir(ROOT)
    sys.exit(main())
