"""Errors raised by the record layer, named as in the mature framework."""

from __future__ import annotations


class UserError(Exception):
    """A refused operation whose message may be shown to the caller."""


class ValidationError(UserError):
    """A value breaks a rule of the model (a required field left empty, ...)."""


class MissingError(UserError):
    """The record does not exist or has been deleted."""


class AccessError(UserError):
    """Kept for callers written against the mature framework; no access rules exist here."""
