"""Errors raised by the kest client.

Every error carries a ``status`` equal to the numeric status that the C
library ``libkest`` reports for the same failure, so programs mixing both
can compare them directly.
"""

from __future__ import annotations

import enum
from typing import Optional

__all__ = [
    "Status",
    "KestError",
    "NoAnswer",
    "BadReply",
    "NoSuchDevice",
    "NotOpened",
    "InvalidArgument",
    "KestOSError",
    "LockHeld",
]


class Status(enum.IntEnum):
    """Numeric statuses shared with the C library."""

    OK = 0
    NO_ANSWER = 1
    BAD_REPLY = 2
    NO_SUCH_DEVICE = 3
    NOT_OPENED = 4
    INVALID_ARGUMENT = 5
    SYSTEM_ERROR = 6


class KestError(Exception):
    """Base class of everything the package raises on purpose.

    ``status`` is a :class:`Status`; ``str(error)`` is the message alone.
    """

    status: Optional[int] = None

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class NoAnswer(KestError):
    """kestd did not answer in time, or nothing listens at the address asked."""

    status = Status.NO_ANSWER


class BadReply(KestError):
    """kestd answered with something this client cannot read."""

    status = Status.BAD_REPLY


class NoSuchDevice(KestError):
    """The device list holds no device with the serial asked for."""

    status = Status.NO_SUCH_DEVICE


class NotOpened(KestError):
    """kestd could not open the device, or its data connection failed."""

    status = Status.NOT_OPENED


class InvalidArgument(KestError, ValueError):
    """An argument cannot be sent; raised before anything goes out."""

    status = Status.INVALID_ARGUMENT


class KestOSError(KestError, OSError):
    """The operating system refused a socket operation; ``errno`` is kept."""

    status = Status.SYSTEM_ERROR

    def __init__(self, message: str, errno: Optional[int] = None) -> None:
        super().__init__(message)
        self.errno = errno
        self.strerror = message


class LockHeld(KestError):
    """:meth:`kest.Device.lock` waited ``wait_ms`` and the lock stayed taken.

    The C library has no such status, as it only offers single tries, so
    ``status`` is ``None``.
    """

    status = None
