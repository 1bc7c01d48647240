import time

import pytest

import kest
from conftest import ECHO, STREAM


def test_version(sim):
    assert kest.version() == "2"


def test_find_lists_the_simulated_devices(client):
    devices = client.find()
    assert {ECHO, STREAM} <= {device.serial for device in devices}
    assert all(device.client is client for device in devices)


def test_locate_unknown_serial(client):
    with pytest.raises(kest.NoSuchDevice, match=r"^no such device: NOPE$") as caught:
        client.locate("NOPE")
    assert caught.value.status == 3


def test_no_server_is_reported_at_once(free_port):
    started = time.monotonic()
    with pytest.raises(kest.NoAnswer) as caught:
        kest.Client(port=free_port).version()
    assert time.monotonic() - started < 0.5 and caught.value.status == 1
    assert str(caught.value) == (
        f"no answer from kestd at 127.0.0.1:{free_port} within 2000 ms; is the server running?")


@pytest.mark.parametrize("line", [b"A  127.0.0.1 1", b"A localhost 1", b"A 127.0.0.1 +1"])
def test_bad_device_list_names_the_line(responder, line):
    landing = responder(lambda request: b"OK 127.0.0.1 1\n" + line)
    with pytest.raises(kest.BadReply) as caught:
        kest.Client(port=landing).find()
    assert str(caught.value) == f"unexpected line in the device list: '{line.decode()}'"
