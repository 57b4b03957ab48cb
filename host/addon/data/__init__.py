"""Demo data: `seed(env)` fills an empty database once (see demo.py)."""

from host.addon.data.demo import SEED_MARK, seed

__all__ = ["SEED_MARK", "seed"]
