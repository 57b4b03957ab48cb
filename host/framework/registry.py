"""The declared models by name, and what is derived from all of them together.

The bottom of the record layer: it imports nothing of the framework, so every
other module may look a model up here.  Declaring a model (subclassing
`models.Model`) calls `register`.
"""

from __future__ import annotations

from collections import defaultdict
from typing import Any

# model name -> its final class
registry: dict[str, Any] = {}
_version = [0]


def register(name: str, cls: Any) -> None:
    registry[name] = cls
    _version[0] += 1


class Dependencies:
    """Derived from every declared model; computed again after a model is added."""

    version = -1
    # (model, field name) -> list of (model to recompute, computed field, how to find records)
    triggers: dict[tuple[str, str], list[tuple[str, str, tuple]]] = {}
    # (model, many2one field) -> one2many fields (model, field) of other models pointing at it
    inverses: dict[tuple[str, str], list[tuple[str, str]]] = {}


def dependencies() -> type[Dependencies]:
    if Dependencies.version == _version[0]:
        return Dependencies
    triggers: dict[tuple[str, str], list[tuple[str, str, tuple]]] = defaultdict(list)
    inverses: dict[tuple[str, str], list[tuple[str, str]]] = defaultdict(list)
    for name, cls in registry.items():
        for field in cls._fields.values():
            if field.type == "one2many":
                inverses[(field.comodel_name, field.inverse_name)].append((name, field.name))
            if not (field.compute and field.store):
                continue
            for path in field.depends:
                parts = path.split(".")
                head = cls._fields.get(parts[0])
                if head is None:
                    raise ValueError(f"{name}.{field.name} depends on unknown field {path!r}")
                triggers[(name, parts[0])].append((name, field.name, ("self",)))
                if len(parts) == 1 and head.type == "one2many":
                    # adding or moving a line changes the set of lines
                    how = ("inverse", head.inverse_name)
                    triggers[(head.comodel_name, head.inverse_name)].append(
                        (name, field.name, how))
                if len(parts) == 1:
                    continue
                if len(parts) > 2 or not head.relational:
                    raise ValueError(f"{name}.{field.name}: dependency {path!r} is too deep")
                comodel = head.comodel_name
                if head.type == "one2many":
                    how = ("inverse", head.inverse_name)
                    triggers[(comodel, head.inverse_name)].append((name, field.name, how))
                else:
                    how = ("search", head.name)
                triggers[(comodel, parts[1])].append((name, field.name, how))
    Dependencies.triggers = dict(triggers)
    Dependencies.inverses = dict(inverses)
    Dependencies.version = _version[0]
    return Dependencies
