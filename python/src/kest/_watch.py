"""Watching the device list: a find per interval, reported as changes."""

from __future__ import annotations

import enum
import ipaddress
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Iterator, List, Optional, Set

from .errors import BadReply

if TYPE_CHECKING:
    from ._client import Device

__all__ = ["EventKind", "Event"]


class EventKind(enum.IntEnum):
    """What an :class:`Event` reports; the numbers are the C library's."""

    ARRIVED = 1
    DEPARTED = 2
    SILENT = 3
    ANSWERING = 4
    BAD_LIST = 5


@dataclass(frozen=True)
class Event:
    """One change seen by :meth:`kest.Client.watch`.

    ``device`` is set for ARRIVED and DEPARTED, ``message`` (the parse error)
    for BAD_LIST only.
    """

    kind: EventKind
    device: Optional[Device] = None
    message: str = ""


class _State(enum.Enum):
    NONE = 0
    SILENT = 1
    BAD_LIST = 2


def _order(device: Device) -> tuple:
    # As the C library sorts: serials by their bytes (str order differs once
    # escaped bytes mix with characters beyond U+DCFF), addresses as numbers
    # with IPv4 first, then ports.
    address = ipaddress.ip_address(device.address)
    return (device.serial.encode("utf-8", "surrogateescape"), address.version, address.packed, device.port)


def watch(
    ask: Callable[[], Optional[bytes]],
    parse: Callable[[bytes], List[Device]],
    interval_ms: int,
) -> Iterator[Event]:
    """Run find rounds every interval_ms milliseconds and yield the changes.

    ``ask`` performs one find and returns the reply, or None for no reply.
    Each round closes its socket before any event is yielded, so a caller
    that stops iterating leaves nothing open.
    """
    state = _State.NONE
    known: Set[Device] = set()
    while True:
        round_start = time.monotonic()
        reply = ask()
        if reply is None:
            if state is not _State.SILENT:
                state = _State.SILENT
                yield Event(EventKind.SILENT)
        else:
            if state is _State.SILENT:
                yield Event(EventKind.ANSWERING)
            try:
                current = set(parse(reply))
            except BadReply as err:
                # The last good list stays, so the devices that survive a
                # garbled reply are not reported as departed and back.
                if state is not _State.BAD_LIST:
                    state = _State.BAD_LIST
                    yield Event(EventKind.BAD_LIST, message=str(err))
            else:
                state = _State.NONE
                departed, arrived = known - current, current - known
                known = current
                for device in sorted(departed, key=_order):
                    yield Event(EventKind.DEPARTED, device)
                for device in sorted(arrived, key=_order):
                    yield Event(EventKind.ARRIVED, device)
        delay = round_start + interval_ms / 1000 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
