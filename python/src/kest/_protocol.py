"""The wire format of kestd's UDP requests and the exchange that carries them."""

from __future__ import annotations

import ipaddress
import socket
import time
from typing import List, Optional, Tuple, Union

from .errors import BadReply, InvalidArgument, KestOSError

#: The API version this client speaks; it leads every request.
API_VERSION = "2"
DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_PORT = 26741
#: kestd reads requests into a buffer of this many bytes.
MAX_REQUEST = 2048
MAX_HOLD_MS = 2147483647
#: Largest UDP payload, so that a long device list is never cut short.
_RECEIVE_SIZE = 65535

Text = Union[str, bytes]
IPAddress = Union[ipaddress.IPv4Address, ipaddress.IPv6Address]


def encode(text: Text) -> bytes:
    """Turn a serial, name or value into bytes; surrogateescape keeps any byte."""
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    if not isinstance(text, str):
        raise InvalidArgument(f"expected str or bytes, got {type(text).__name__}")
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        raise InvalidArgument(f"cannot be encoded as UTF-8: {text!r}") from None


def decode(data: bytes) -> str:
    """Inverse of :func:`encode`: any bytes give a str that encodes back to them."""
    return data.decode("utf-8", "surrogateescape")


def shown(text: Text) -> str:
    """Printable form for messages: stray bytes appear as \\xHH escapes."""
    if isinstance(text, str):
        try:
            text = text.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:  # a lone surrogate that stands for no byte
            text = text.encode("utf-8", "backslashreplace")
    return bytes(text).decode("utf-8", "backslashreplace")


def check_ms(value: int, what: str, maximum: Optional[int] = None) -> int:
    """Validate a duration in milliseconds: a non-negative int, at most maximum."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise InvalidArgument(f"{what} must be an int of milliseconds, got {value!r}")
    if value < 0 or (maximum is not None and value > maximum):
        top = "" if maximum is None else f"..{maximum}"
        raise InvalidArgument(f"{what} must be in 0{top} ms, got {value}")
    return value


def check_port(value: int, what: str, lowest: int = 1) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not lowest <= value <= 65535:
        raise InvalidArgument(f"{what} must be a port number in {lowest}..65535, got {value!r}")
    return value


def ip_address(address: str) -> IPAddress:
    """Parse an IPv4 or IPv6 literal; host names are not looked up."""
    if not isinstance(address, str):
        raise InvalidArgument(f"address must be a str, got {address!r}")
    try:
        return ipaddress.ip_address(address)
    except ValueError:
        raise InvalidArgument(f"not an IPv4 or IPv6 address: {address!r}") from None


def build_request(command: str, *arguments: Text, last_may_be_empty: bool = False) -> bytes:
    """Join a request; kestd splits it at blanks, so no piece may hold one.

    Only the last argument of a store may be empty: "2 store key " is how an
    empty value is written.
    """
    pieces = [API_VERSION.encode(), encode(command)] + [encode(a) for a in arguments]
    for index, piece in enumerate(pieces):
        if b" " in piece:
            raise InvalidArgument(f"must not contain a blank: {shown(piece)!r}")
        last_argument = index >= 2 and index == len(pieces) - 1
        if not piece and not (last_may_be_empty and last_argument):
            raise InvalidArgument(f"empty argument in request '{shown(b' '.join(pieces))}'")
    request = b" ".join(pieces)
    if len(request) > MAX_REQUEST:
        raise InvalidArgument(f"request of {len(request)} bytes exceeds {MAX_REQUEST} bytes")
    return request


def _parse_endpoint(address: bytes, port: bytes) -> Optional[Tuple[str, int]]:
    # Strict on purpose: int() would also take "+1", " 1" or "1_0".
    if not port.isdigit() or not 1 <= int(port) <= 65535:
        return None
    try:
        text = address.decode("ascii")
        ipaddress.ip_address(text)
    except ValueError:
        return None
    return text, int(port)


def parse_endpoint(reply: bytes) -> Optional[Tuple[str, int]]:
    """Read "ADDRESS PORT" as open replies it; None when it is anything else."""
    pieces = reply.split(b" ")
    return _parse_endpoint(*pieces) if len(pieces) == 2 else None


def parse_device_list(reply: bytes) -> List[Tuple[str, str, int]]:
    """Read a find reply into (serial, address, port) entries in server order.

    An empty reply is an empty list. Raises BadReply naming the first line
    that is not "SERIAL ADDRESS PORT".
    """
    if not reply:
        return []
    entries = []
    for line in reply.split(b"\n"):
        pieces = line.split(b" ")
        endpoint = _parse_endpoint(pieces[1], pieces[2]) if len(pieces) == 3 else None
        if endpoint is None or not pieces[0]:
            raise BadReply(f"unexpected line in the device list: '{shown(line)}'")
        entries.append((decode(pieces[0]), endpoint[0], endpoint[1]))
    return entries


def _same_endpoint(sender: Tuple, address: IPAddress, port: int) -> bool:
    try:
        return sender[1] == port and ipaddress.ip_address(sender[0].split("%")[0]) == address
    except (ValueError, IndexError, AttributeError):
        return False


def exchange(address: str, port: int, request: bytes, timeout_ms: int) -> Optional[bytes]:
    """Send one request to address:port and return the reply.

    Returns None when no reply came within timeout_ms milliseconds, and at once
    when the receive fails (an ICMP port unreachable means nothing listens, so
    waiting longer cannot help). Datagrams from other senders are dropped. Each
    call uses a fresh socket so that a late reply to an earlier request can
    never be taken for this one. Raises KestOSError when the socket cannot be
    set up or the request cannot be sent.
    """
    target = ip_address(address)
    family = socket.AF_INET6 if target.version == 6 else socket.AF_INET
    # kestd only listens on loopback; binding there keeps the request off
    # other interfaces. Other targets get whatever address routes to them.
    if target.is_loopback:
        local = "::1" if target.version == 6 else "127.0.0.1"
    else:
        local = "::" if target.version == 6 else "0.0.0.0"
    try:
        sock = socket.socket(family, socket.SOCK_DGRAM)
    except OSError as err:
        raise KestOSError(f"cannot create a UDP socket: {err.strerror or err}", err.errno) from err
    with sock:
        try:
            sock.bind((local, 0))
            # Connecting makes the OS report ICMP errors on receive and drop
            # other senders' datagrams; the sender is checked below anyway.
            sock.connect((address, port))
            sock.send(request)
        except OSError as err:
            raise KestOSError(
                f"sending to kestd at {address}:{port} failed: {err.strerror or err}", err.errno
            ) from err
        deadline = time.monotonic() + timeout_ms / 1000
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            sock.settimeout(remaining)
            try:
                reply, sender = sock.recvfrom(_RECEIVE_SIZE)
            except OSError:
                return None
            if _same_endpoint(sender, target, port):
                return reply
