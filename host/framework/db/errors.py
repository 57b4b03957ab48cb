"""Database errors, the same for both engines, so callers never import a driver."""

from __future__ import annotations


class DatabaseError(Exception):
    """Any failure reported by the database."""


class IntegrityError(DatabaseError):
    """A constraint refused the change (unique, not null, foreign key)."""


class UniqueViolation(IntegrityError):
    """A value that must be unique is already taken."""


class RetryableError(DatabaseError):
    """Serialization failure, deadlock, lock not available, or SQLite busy.

    The transaction was rolled back by the database (or must be); running the
    whole unit of work again is expected to succeed.
    """
