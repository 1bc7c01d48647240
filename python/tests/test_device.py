import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import kest
from conftest import ECHO, STREAM


def read_exactly(sock, size):
    sock.settimeout(10)
    with sock.makefile("rb") as reader:
        return reader.read(size)


@pytest.fixture
def pair(client):
    """The stream device reached through two Clients."""
    return client.locate(STREAM), kest.Client().locate(STREAM)


@pytest.fixture
def fake(responder):
    """A device whose endpoint answers every request with the reply given."""
    return lambda reply, **options: kest.Device(
        "FAKE", "127.0.0.1", responder(lambda request: reply, **options))


def test_echo_is_byte_exact(client):
    payload = bytes(range(256)) * 16
    with client.locate(ECHO).open() as sock:
        assert sock.gettimeout() is None  # blocking, as plain code and asyncio expect
        sock.sendall(payload)
        assert read_exactly(sock, len(payload)) == payload


def test_every_opener_gets_the_whole_stream(pair):
    with pair[0].open() as one, pair[1].open() as two, ThreadPoolExecutor() as pool:
        for data in pool.map(lambda sock: read_exactly(sock, 50000), (one, two)):
            assert data == bytes((data[0] + i) % 251 for i in range(len(data)))


def test_try_lock_contention(pair, name):
    a, b = pair
    assert a.try_lock(name, 5000) and not b.try_lock(name, 5000)
    assert a.unlock(name) and not a.unlock(name)
    assert b.try_lock(name, 5000) and b.unlock(name)


def test_lock_context_releases_on_exit_and_on_error(pair, name):
    a, b = pair
    with a.lock(name, 5000):
        assert not b.try_lock(name, 5000)
    with pytest.raises(ZeroDivisionError), a.lock(name, 5000):
        1 / 0
    assert b.try_lock(name, 5000) and b.unlock(name)


def test_lock_waits_for_wait_ms_only(pair, name):
    a, b = pair
    assert a.try_lock(name, 100)
    with b.lock(name, 100, wait_ms=2000):  # waits a's hold out, then outlives its own
        time.sleep(0.3)
    assert a.try_lock(name, 5000)
    started = time.monotonic()
    with pytest.raises(kest.LockHeld) as caught, b.lock(name, 1000, wait_ms=200):
        pass
    assert 0.2 <= time.monotonic() - started < 1 and caught.value.status is None


def test_store_and_load(client, name):
    echo = client.locate(ECHO)
    every_byte_but_blank = bytes(b for b in range(256) if b != 0x20)
    assert echo.store(name, every_byte_but_blank) and echo.load(name) == every_byte_but_blank
    assert echo.store(name, "") and echo.load(name) == b""
    longest = b"v" * (2048 - len(f"2 store {name} "))
    assert echo.store(name, longest) and echo.load(name) == longest
    assert echo.load(name + "-unset") == b""


@pytest.mark.parametrize("method, arguments", [
    ("store", ("a b", "v")), ("store", ("k", "v w")), ("store", ("", "v")),
    ("load", ("k" * 2042,)), ("try_lock", ("n", -1)), ("try_lock", ("n", 2**31)),
])
def test_invalid_arguments_are_refused_before_sending(free_port, method, arguments):
    with pytest.raises(kest.InvalidArgument) as caught:  # not NoAnswer: nothing listens there
        getattr(kest.Device("FAKE", "127.0.0.1", free_port), method)(*arguments)
    assert isinstance(caught.value, ValueError) and caught.value.status == 5


def test_stale_device_after_unplug(lab, client):
    echo = client.locate(ECHO)
    lab.steer("unplug", ECHO)
    with pytest.raises(kest.NotOpened, match=rf"^device {ECHO} could not be opened$"):
        echo.open()
    lab.wait_listed({ECHO}, present=False)  # this find makes kestd close the device's endpoint
    time.sleep(0.2)
    started = time.monotonic()
    with pytest.raises(kest.NoAnswer):
        echo.open()
    assert time.monotonic() - started < 1


def test_answers_from_other_senders_are_ignored_until_timeout(fake):
    device = fake(b"1", stranger=True)
    started = time.monotonic()
    with pytest.raises(kest.NoAnswer) as caught:
        device.try_lock("n", 10, timeout_ms=300)
    assert 0.3 <= time.monotonic() - started < 1
    assert str(caught.value) == (f"no answer from kestd for device FAKE at 127.0.0.1:{device.port}"
                                 " within 300 ms; is the server running?")


@pytest.mark.parametrize("reply, error, message", [
    ("0", kest.NotOpened, "device FAKE could not be opened"),
    ("127.0.0.1 x", kest.BadReply, "unexpected reply to '2 open' from kestd: '127.0.0.1 x'"),
    ("127.0.0.1 {port}", kest.NotOpened,
     "device FAKE could not be opened: connecting to 127.0.0.1:{port} failed: Connection refused"),
    ("yes", kest.BadReply, "unexpected reply to '2 unlock n' from kestd: 'yes'"),
])
def test_refusals_and_bad_replies(fake, free_port, reply, error, message):
    device = fake(reply.format(port=free_port).encode())
    with pytest.raises(error) as caught:
        device.unlock("n") if reply == "yes" else device.open()
    assert str(caught.value) == message.format(port=free_port)
