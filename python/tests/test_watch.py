import itertools

import kest
from conftest import ECHO, STREAM
from kest import Event, EventKind as Kind


def test_watch_state_machine(responder):
    script = itertools.chain([
        b"B 127.0.0.1 1001\nA 127.0.0.1 1000",
        b"B 127.0.0.1 1001\nB 127.0.0.1 1001\nC 127.0.0.1 1002\nA 127.0.0.1 2000",
        None, None, b"garbage", b"x 1.2.3.4 0", b"B 127.0.0.1 1001", b"B 127.0.0.1 1001\n", b"",
    ], itertools.cycle([None, b""]))  # keeps events coming, so a wrong count cannot hang
    landing = responder(lambda request: next(script))
    device = lambda serial, port: kest.Device(serial, "127.0.0.1", port)  # noqa: E731
    watch = kest.Client(port=landing).watch(interval_ms=20, timeout_ms=100)
    bad = "unexpected line in the device list: '{}'".format
    assert list(itertools.islice(watch, 13)) == [
        Event(Kind.ARRIVED, device("A", 1000)), Event(Kind.ARRIVED, device("B", 1001)),
        Event(Kind.DEPARTED, device("A", 1000)), Event(Kind.ARRIVED, device("A", 2000)),
        Event(Kind.ARRIVED, device("C", 1002)),
        Event(Kind.SILENT),
        Event(Kind.ANSWERING), Event(Kind.BAD_LIST, message=bad("garbage")),
        Event(Kind.DEPARTED, device("A", 2000)), Event(Kind.DEPARTED, device("C", 1002)),
        Event(Kind.BAD_LIST, message=bad("")),
        Event(Kind.DEPARTED, device("B", 1001)),
        Event(Kind.SILENT),
    ]


def test_watch_sees_unplug_and_replug(lab, client):
    watch = client.watch(interval_ms=100)
    try:
        first = [next(watch), next(watch)]
        assert [(e.kind, e.device.serial) for e in first] == [(Kind.ARRIVED, ECHO),
                                                               (Kind.ARRIVED, STREAM)]
        lab.steer("unplug", ECHO)
        assert next(watch) == Event(Kind.DEPARTED, first[0].device)
        lab.steer("plug", ECHO)
        back = next(watch)
        assert (back.kind, back.device.serial) == (Kind.ARRIVED, ECHO)
    finally:
        watch.close()
