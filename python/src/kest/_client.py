"""The landing client and the devices it finds."""

from __future__ import annotations

import contextlib
import socket
import time
from dataclasses import dataclass, field
from typing import Iterator, List, Optional

from . import _protocol as wire
from . import _watch
from .errors import BadReply, InvalidArgument, KestError, KestOSError, LockHeld, NoAnswer
from .errors import NoSuchDevice, NotOpened

__all__ = ["Client", "Device"]

#: Pause between two tries of a waiting lock.
_LOCK_RETRY_MS = 20


class Client:
    """Asks one kestd landing (UDP, by default 127.0.0.1:26741) for devices.

    A Client holds no socket: every request opens and closes its own, so one
    Client may be shared between threads.
    """

    def __init__(self, address: str = wire.DEFAULT_ADDRESS, port: int = wire.DEFAULT_PORT) -> None:
        wire.ip_address(address)
        self._address = address
        self._port = wire.check_port(port, "port")

    @property
    def address(self) -> str:
        """IP address of the landing."""
        return self._address

    @property
    def port(self) -> int:
        """UDP port of the landing."""
        return self._port

    def __repr__(self) -> str:
        return f"Client({self._address!r}, {self._port})"

    def _ask(self, request: bytes, timeout_ms: int) -> bytes:
        wire.check_ms(timeout_ms, "timeout_ms")
        reply = wire.exchange(self._address, self._port, request, timeout_ms)
        if reply is None:
            raise NoAnswer(
                f"no answer from kestd at {self._address}:{self._port} within {timeout_ms} ms;"
                " is the server running?"
            )
        return reply

    def version(self, timeout_ms: int = 2000) -> str:
        """Return the API version kestd speaks ("2"), waiting up to timeout_ms milliseconds."""
        return wire.decode(self._ask(wire.build_request("version"), timeout_ms))

    def find_raw(self, timeout_ms: int = 2000) -> bytes:
        """Return the find reply unparsed, waiting up to timeout_ms milliseconds.

        kestd runs a discovery before answering, so this may take 100 ms and more.
        """
        return self._ask(wire.build_request("find"), timeout_ms)

    def find(self, timeout_ms: int = 2000) -> List[Device]:
        """Return the devices kestd reaches, in its order, waiting up to timeout_ms milliseconds."""
        return self._devices(self.find_raw(timeout_ms))

    def locate(self, serial: str, timeout_ms: int = 2000) -> Device:
        """Return the first listed device with this serial; raises NoSuchDevice otherwise."""
        for device in self.find(timeout_ms):
            if device.serial == serial:
                return device
        raise NoSuchDevice(f"no such device: {wire.shown(serial)}")

    def watch(self, interval_ms: int = 1000, timeout_ms: int = 2000) -> Iterator[_watch.Event]:
        """Yield an Event per change in the device list, checking every interval_ms milliseconds.

        Each check is a find that waits up to timeout_ms milliseconds. The first
        list reports every device as ARRIVED; a landing that stops answering
        gives SILENT once, and ANSWERING when it is back. Leaving the loop stops
        the watch. Both durations are checked before the generator is returned.
        """
        wire.check_ms(interval_ms, "interval_ms")
        wire.check_ms(timeout_ms, "timeout_ms")
        request = wire.build_request("find")

        def ask() -> Optional[bytes]:
            try:
                return wire.exchange(self._address, self._port, request, timeout_ms)
            except KestOSError:
                return None

        return _watch.watch(ask, self._devices, interval_ms)

    def _devices(self, reply: bytes) -> List[Device]:
        return [Device(s, a, p, self) for s, a, p in wire.parse_device_list(reply)]


@dataclass(frozen=True)
class Device:
    """A device as the landing lists it: its serial and its RPC endpoint.

    Devices compare and hash by (serial, address, port) only. After the
    device is unplugged and plugged back, kestd lists it at a new endpoint,
    so keep looking it up rather than holding on to an old Device.
    """

    serial: str
    address: str
    port: int
    client: Client = field(default_factory=Client, compare=False, repr=False)

    def __post_init__(self) -> None:
        if not isinstance(self.serial, str):
            raise InvalidArgument(f"serial must be a str, got {self.serial!r}")
        wire.ip_address(self.address)
        wire.check_port(self.port, "port")

    def _ask(self, request: bytes, timeout_ms: int) -> bytes:
        wire.check_ms(timeout_ms, "timeout_ms")
        reply = wire.exchange(self.address, self.port, request, timeout_ms)
        if reply is None:
            raise NoAnswer(
                f"no answer from kestd for device {wire.shown(self.serial)} at"
                f" {self.address}:{self.port} within {timeout_ms} ms; is the server running?"
            )
        return reply

    def _ask_flag(self, request: bytes, timeout_ms: int) -> bool:
        reply = self._ask(request, timeout_ms)
        if reply not in (b"1", b"0"):
            raise BadReply(
                f"unexpected reply to '{wire.shown(request)}' from kestd: '{wire.shown(reply)}'"
            )
        return reply == b"1"

    def request(self, command: str, *arguments: wire.Text, timeout_ms: int = 2000) -> bytes:
        """Send "2 COMMAND ARGUMENTS..." and return the raw reply, for commands without a method.

        Waits up to timeout_ms milliseconds. Only the last argument may be empty.
        """
        return self._ask(wire.build_request(command, *arguments, last_may_be_empty=True), timeout_ms)

    def open(self, timeout_ms: int = 10000) -> socket.socket:
        """Open the device and return a connected, blocking TCP socket to its byte stream.

        kestd may search for the device first, hence the long default:
        timeout_ms milliseconds bound the wait for its answer, and again the
        TCP connect. Every opener gets the whole stream. Closing the socket
        ends the connection; wrap it with ``asyncio.open_connection(sock=...)``
        for asyncio.
        """
        request = wire.build_request("open")
        reply = self._ask(request, timeout_ms)
        serial = wire.shown(self.serial)
        if reply == b"0":
            raise NotOpened(f"device {serial} could not be opened")
        endpoint = wire.parse_endpoint(reply)
        if endpoint is None:
            raise BadReply(
                f"unexpected reply to '{wire.shown(request)}' from kestd: '{wire.shown(reply)}'"
            )
        address, port = endpoint
        try:
            # The listener takes one connection and lives about a second.
            sock = socket.create_connection(endpoint, timeout=max(timeout_ms, 1) / 1000)
        except OSError as err:
            raise NotOpened(
                f"device {serial} could not be opened: connecting to {address}:{port}"
                f" failed: {err.strerror or err}"
            ) from err
        sock.settimeout(None)
        return sock

    def detach(self, address: str, port: int, timeout_ms: int = 2000) -> bool:
        """Have kestd drop the data connection whose client end is address:port.

        Pass the opened socket's ``getsockname()[:2]``. Returns False when kestd
        holds no such connection. Waits up to timeout_ms milliseconds.
        """
        wire.check_port(port, "port", lowest=0)
        return self._ask_flag(wire.build_request("close", address, str(port)), timeout_ms)

    def try_lock(self, name: str, hold_ms: int, timeout_ms: int = 2000) -> bool:
        """Take the named lock for hold_ms milliseconds; False if someone holds it.

        Locks are advisory, shared by all clients of the device, and expire on
        their own; waits up to timeout_ms milliseconds for the answer.
        """
        wire.check_ms(hold_ms, "hold_ms", wire.MAX_HOLD_MS)
        return self._ask_flag(wire.build_request("lock", name, str(hold_ms)), timeout_ms)

    def unlock(self, name: str, timeout_ms: int = 2000) -> bool:
        """Release the named lock; False if it was not held (or had expired)."""
        return self._ask_flag(wire.build_request("unlock", name), timeout_ms)

    @contextlib.contextmanager
    def lock(
        self, name: str, hold_ms: int, wait_ms: int = 0, timeout_ms: int = 2000
    ) -> Iterator[None]:
        """Hold the named lock for the ``with`` block and release it after.

        Tries every 20 ms for up to wait_ms milliseconds, then raises LockHeld.
        The lock still expires after hold_ms milliseconds, block or not; a
        release that finds it gone is not an error. timeout_ms bounds each
        request.
        """
        wire.check_ms(wait_ms, "wait_ms")
        deadline = time.monotonic() + wait_ms / 1000
        while not self.try_lock(name, hold_ms, timeout_ms):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise LockHeld(
                    f"lock {wire.shown(name)} on device {wire.shown(self.serial)}"
                    f" still held after {wait_ms} ms"
                )
            time.sleep(min(_LOCK_RETRY_MS / 1000, remaining))
        try:
            yield
        except BaseException:
            # The block's own error matters more than a failed release.
            with contextlib.suppress(KestError):
                self.unlock(name, timeout_ms)
            raise
        self.unlock(name, timeout_ms)

    def store(self, key: str, value: wire.Text, timeout_ms: int = 2000) -> bool:
        """Store value (bytes, or str as UTF-8) under key; False when kestd has no room.

        The value may be empty but, like the key, must not contain a blank.
        Waits up to timeout_ms milliseconds.
        """
        request = wire.build_request("store", key, value, last_may_be_empty=True)
        return self._ask_flag(request, timeout_ms)

    def load(self, key: str, timeout_ms: int = 2000) -> bytes:
        """Return the value stored under key, empty when there is none."""
        return self._ask(wire.build_request("load", key), timeout_ms)
