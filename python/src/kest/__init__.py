"""Client for kestd, the local device server.

kestd lists the devices this machine reaches and serves each device's byte
stream over loopback TCP. This package speaks its UDP requests in pure
Python::

    import kest

    device = kest.locate("1A2B3C")
    with device.open() as sock:
        sock.sendall(b"hello\\n")
        print(sock.recv(100))

Durations are int milliseconds, in parameters ending in ``_ms``. Failures
raise subclasses of :class:`KestError` whose ``status`` matches the C
library's.
"""

from __future__ import annotations

from typing import Iterator, List

from ._client import Client, Device
from ._watch import Event, EventKind
from .errors import (
    BadReply,
    InvalidArgument,
    KestError,
    KestOSError,
    LockHeld,
    NoAnswer,
    NoSuchDevice,
    NotOpened,
    Status,
)

__version__ = "1.0.0"

__all__ = [
    "BadReply",
    "Client",
    "Device",
    "Event",
    "EventKind",
    "InvalidArgument",
    "KestError",
    "KestOSError",
    "LockHeld",
    "NoAnswer",
    "NoSuchDevice",
    "NotOpened",
    "Status",
    "find",
    "locate",
    "version",
    "watch",
]


def version(timeout_ms: int = 2000) -> str:
    """The local kestd's API version; see :meth:`Client.version`."""
    return Client().version(timeout_ms)


def find(timeout_ms: int = 2000) -> List[Device]:
    """The devices the local kestd reaches; see :meth:`Client.find`."""
    return Client().find(timeout_ms)


def locate(serial: str, timeout_ms: int = 2000) -> Device:
    """The local device with this serial; see :meth:`Client.locate`."""
    return Client().locate(serial, timeout_ms)


def watch(interval_ms: int = 1000, timeout_ms: int = 2000) -> Iterator[Event]:
    """Changes in the local device list; see :meth:`Client.watch`."""
    return Client().watch(interval_ms, timeout_ms)
