"""Stored computed fields: which records to recompute after a change, and constraints.

The triggers come from the `@api.depends` paths of every model (`registry.dependencies`).
"""

from __future__ import annotations

from collections import defaultdict
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from host.framework import fields
from host.framework.recordset import Recordset
from host.framework.registry import dependencies

# A field recomputed this often in one batch of changes depends on itself.
MAX_RECOMPUTE_ROUNDS = 100


class Computing(Recordset):
    """The recompute side of `Model`: triggers, recomputation, `@api.constrains` checks."""

    __slots__ = ()

    def _collect_dependents(self, changed: set[str]) -> dict[tuple[str, str], set[int]]:
        """Records of other models that a change of `changed` on self will recompute."""
        found: dict[tuple[str, str], set[int]] = defaultdict(set)
        triggers = dependencies().triggers
        for name in changed:
            for model_name, field_name, how in triggers.get((self._name, name), ()):
                if how[0] == "inverse":
                    for record in self:
                        owner = record[how[1]]
                        found[(model_name, field_name)].update(owner._ids)
        return found

    def _after_change(self, changed: set[str], before: dict, created: bool = False) -> None:
        todo: dict[tuple[str, str], set[int]] = defaultdict(set)
        for key, ids in before.items():
            todo[key].update(ids)
        triggers = dependencies().triggers
        for name in changed:
            for model_name, field_name, how in triggers.get((self._name, name), ()):
                if (model_name, field_name) in self.env.computing:
                    continue
                if how[0] == "self":
                    if not created:
                        todo[(model_name, field_name)].update(self._ids)
                elif how[0] == "inverse":
                    for record in self:
                        todo[(model_name, field_name)].update(record[how[1]]._ids)
                else:
                    owners = self.env[model_name].search([(how[1], "in", list(self._ids))])
                    todo[(model_name, field_name)].update(owners._ids)
        with self._recompute_batch() as pending:
            for key, ids in todo.items():
                if ids and key not in self.env.computing:
                    pending[key].update(ids)

    @contextmanager
    def _recompute_batch(self) -> Iterator[dict[tuple[str, str], set[int]]]:
        """Collect the stored computed fields to recompute; run them when the outermost
        batch ends, each field once over all its records.

        Without it a field depending on lines (an order's total) would be recomputed,
        reading every line, after each line written: N lines would cost N squared.
        """
        env = self.env
        if env.pending_recompute is not None:
            yield env.pending_recompute
            return
        pending: dict[tuple[str, str], set[int]] = defaultdict(set)
        env.pending_recompute = pending
        runs: dict[tuple[str, str], int] = defaultdict(int)
        try:
            yield pending
            # Recomputing may write fields that others depend on: those join the batch.
            while pending:
                (model_name, field_name), ids = next(iter(pending.items()))
                del pending[(model_name, field_name)]
                runs[(model_name, field_name)] += 1
                if runs[(model_name, field_name)] > MAX_RECOMPUTE_ROUNDS:
                    raise RecursionError(f"{model_name}.{field_name} keeps being recomputed:"
                                         " do its dependencies form a cycle?")
                field = env[model_name]._fields[field_name]
                # one call of the method sets every field it computes: theirs join in
                siblings = computed_together(env[model_name], field)
                for name in siblings:
                    ids |= pending.pop((model_name, name), set())
                records = env[model_name].browse(sorted(ids)).exists()
                if records:
                    records._recompute(field, siblings)
        finally:
            env.pending_recompute = None

    def _recompute(self, field: fields.Field, siblings: tuple[str, ...] = ()) -> None:
        """Run `field`'s method on self; `siblings`: the other fields it sets.

        The method assigns the fields on each record; what it assigned to a record is
        written with one UPDATE when it returns (records given the same values share
        one), not one UPDATE per field assigned.
        """
        env = self.env
        keys = {(self._name, name) for name in (field.name, *siblings)}
        env.computing.update(keys)
        outer, env.computed_values = env.computed_values, {}
        try:
            getattr(self, field.compute)()
            assigned, env.computed_values = env.computed_values, outer
            for model_name, vals, ids in _grouped(assigned):
                env[model_name].browse(ids).write(vals)
        finally:
            env.computed_values = outer
            env.computing.difference_update(keys)

    def _defer_computed(self, field: fields.Field, value: Any) -> bool:
        """Keep a stored field assigned by the running compute method for its one write
        (see `_recompute`); reads meanwhile see the value.  False: none is running."""
        assigned = self.env.computed_values
        if assigned is None:
            return False
        columns, _ = self._convert_values({field.name: value})
        cache = self.env.model_cache(self._name)
        for record_id in self._ids:
            assigned.setdefault((self._name, record_id), {})[field.name] = value
            row = cache.get(record_id)
            if row is not None:
                row.update(columns)
        return True

    def _check_constraints(self, changed: set[str]) -> None:
        for method, names in type(self)._constraint_methods:
            if changed.intersection(names):
                method(self)


def _grouped(assigned: dict[tuple[str, int], dict[str, Any]]
             ) -> list[tuple[str, dict[str, Any], list[int]]]:
    """(model, values, ids): the records given the same values together."""
    groups: dict[tuple[str, tuple], list[int]] = {}
    alone = []
    for (model_name, record_id), vals in assigned.items():
        try:
            key = (model_name, tuple((name, type(value), value) for name, value in vals.items()))
            groups.setdefault(key, []).append(record_id)
        except TypeError:  # a value that cannot be a key (a recordset, a list): on its own
            alone.append((model_name, vals, [record_id]))
    return [(model_name, {name: value for name, _, value in items}, ids)
            for (model_name, items), ids in groups.items()] + alone


def computed_together(model: Recordset, field: fields.Field) -> tuple[str, ...]:
    """The other stored fields computed by `field`'s method."""
    return tuple(name for name, other in model._fields.items()
                 if other is not field and other.compute == field.compute and other.store)
