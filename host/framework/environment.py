"""The environment: a transaction (cursor) plus a record cache, `env['model']` gives models.

In a test (see tests/fixtures/db.py) or a script::

    with database.cursor() as cr:
        env = Environment(cr)
        order = env['sale.order'].sudo().create({'phone': '13800000000'})

There are no access rules: `sudo()` gives the same thing back.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

# The layer's own models (settings store, sequences) exist wherever records are reached.
from host.framework import ir  # noqa: F401
from host.framework.registry import registry

if TYPE_CHECKING:
    from host.framework.db.base import Cursor
    from host.framework.models import Model


class Environment:
    """Records of one transaction.  The cache lives as long as the environment."""

    def __init__(self, cr: Cursor, uid: int = 1, context: dict | None = None,
                 su: bool = True) -> None:
        self.cr = cr
        self.uid = uid
        self.context = dict(context or {})
        self.su = su
        # model name -> record id -> field name -> cached value
        self.cache: dict[str, dict[int, dict[str, Any]]] = {}
        # (model name, field name) computed right now: assignments write straight through
        self.computing: set[tuple[str, str]] = set()
        # (model name, field name) -> ids whose stored computed field waits for the end of
        # the current batch of changes (None: no batch open); see Computing._recompute_batch
        self.pending_recompute: dict[tuple[str, str], set[int]] | None = None
        # while a compute method runs: (model name, id) -> the stored fields it assigned,
        # written when it returns (see Computing._recompute)
        self.computed_values: dict[tuple[str, int], dict[str, Any]] | None = None
        # an autocommit cursor sees other transactions' commits at once: drop the cache then
        self._watch_commits = cr.autocommit
        self._seen_commits = cr.database.commit_count

    def __getitem__(self, model_name: str) -> Model:
        try:
            cls = registry[model_name]
        except KeyError:
            raise KeyError(f"no model named {model_name!r}") from None
        return cls(self, (), ())

    def __contains__(self, model_name: str) -> bool:
        return model_name in registry

    def __repr__(self) -> str:
        return f"<Environment {self.cr.database!r}>"

    @property
    def registry(self) -> dict[str, type]:
        return registry

    def model_cache(self, model_name: str) -> dict[int, dict[str, Any]]:
        if self._watch_commits:
            commits = self.cr.database.commit_count
            if commits != self._seen_commits:
                self._seen_commits = commits
                # Empty the dicts in place: a caller may hold one while it fetches.
                for rows in self.cache.values():
                    rows.clear()
        cache = self.cache.get(model_name)
        if cache is None:
            cache = self.cache[model_name] = {}
        return cache

    def invalidate_all(self) -> None:
        """Forget every cached value (after raw SQL, or when another transaction wrote)."""
        self.cache.clear()

    def flush_all(self) -> None:
        """Nothing to do: every write goes to the database at once."""

    def invalidate_field(self, model_name: str, field_name: str) -> None:
        for row in self.cache.get(model_name, {}).values():
            row.pop(field_name, None)

    def sudo(self, flag: bool = True) -> Environment:
        return self

    @property
    def lang(self) -> str | None:
        return self.context.get("lang")

    def ref(self, xml_id: str, raise_if_not_found: bool = True) -> Any:
        if raise_if_not_found:
            raise ValueError(f"External ID not found in the system: {xml_id}")
        return None
