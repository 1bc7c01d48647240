#!/usr/bin/env python3
"""Print the first line each device sends as it arrives.

Watches the local kestd's device list; for every device that arrives, opens
it and prints "SERIAL: LINE", the bytes up to the first newline with
non-printable bytes escaped. Runs until interrupted, or for --seconds.
"""

from __future__ import annotations

import argparse
import queue
import socket
import sys
import threading
import time
from typing import Optional

import kest

LINE_LIMIT_S = 5.0
#: A device that never sends a newline must not grow the line without bound.
LINE_MAX_BYTES = 4096

_print_lock = threading.Lock()


def say(text: str, error: bool = False) -> None:
    with _print_lock:
        print(text, file=sys.stderr if error else sys.stdout, flush=True)


def printable(data: bytes) -> str:
    """Printable ASCII as it is, every other byte (and the backslash) as \\xHH."""
    return "".join(chr(b) if 32 <= b < 127 and b != 0x5C else f"\\x{b:02x}" for b in data)


def read_line(sock: socket.socket, limit_s: float) -> Optional[bytes]:
    """Bytes before the first b"\\n", or None if none came in time."""
    data = b""
    deadline = time.monotonic() + limit_s
    while b"\n" not in data and len(data) < LINE_MAX_BYTES:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            return None
        if not chunk:
            return None
        data += chunk
    return data.split(b"\n", 1)[0] if b"\n" in data else None


def first_line(device: kest.Device) -> None:
    # Serials may hold any bytes; escape those that are not UTF-8.
    serial = device.serial.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    try:
        with device.open() as sock:
            line = read_line(sock, LINE_LIMIT_S)
    except (kest.KestError, OSError) as err:
        say(f"{serial}: {err}", error=True)
        return
    if line is None:
        say(f"{serial}: no line within {LINE_LIMIT_S:g} s", error=True)
    else:
        say(f"{serial}: {printable(line)}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, help="stop after this long (default: run on)")
    parser.add_argument("--landing-port", type=int, default=26741, help="kestd's UDP port")
    args = parser.parse_args()
    client = kest.Client(port=args.landing_port)
    events: queue.Queue[kest.Event] = queue.Queue()
    stop = threading.Event()

    def watch() -> None:
        for event in client.watch():
            if stop.is_set():
                break
            events.put(event)

    # The watch only yields on changes, so it runs beside the main thread,
    # which keeps the clock and sees Ctrl-C.
    threading.Thread(target=watch, daemon=True).start()
    deadline = None if args.seconds is None else time.monotonic() + args.seconds
    try:
        while deadline is None or time.monotonic() < deadline:
            wait = 0.5 if deadline is None else min(0.5, max(deadline - time.monotonic(), 0))
            try:
                event = events.get(timeout=wait)
            except queue.Empty:
                continue
            if event.kind is kest.EventKind.ARRIVED and event.device is not None:
                threading.Thread(target=first_line, args=(event.device,), daemon=True).start()
            elif event.kind is not kest.EventKind.DEPARTED:
                say(f"kestd: {event.kind.name.lower()} {event.message}".rstrip(), error=True)
    except KeyboardInterrupt:
        pass
    stop.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
