"""A kestd under kest-sim with two simulated serial devices, and scripted UDP
endpoints posing as a landing or a device. run_tests.sh sets KESTD and
KEST_SIM and gives the run a network namespace of its own."""

import ctypes
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

import kest

ECHO, STREAM = "PY0001", "PY0002"


def _die_with_parent():
    # Should pytest be killed (run_tests.sh's timeout), kest-sim must not live on.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Sim:
    def __init__(self, log_path):
        self.log_path, self.unplugged = log_path, set()
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(
                [os.environ["KEST_SIM"], "serial", "--device", f"{ECHO}:echo", "--device",
                 f"{STREAM}:stream", "--", os.environ["KESTD"], "--no-cab", "--no-dxx",
                 "--log-level", "debug"], stdin=subprocess.PIPE, stderr=log, preexec_fn=_die_with_parent)

    def wait_listed(self, serials, present=True):
        deadline = time.monotonic() + 10
        while True:
            try:
                listed = {device.serial for device in kest.find(timeout_ms=500)}
            except kest.NoAnswer:
                listed = set()
            if (serials <= listed) is present:
                return
            assert time.monotonic() < deadline, f"{serials} listed is not {present}, see {self.log_path}"
            time.sleep(0.1)

    def steer(self, verb, serial):
        """Send "unplug SERIAL" or "plug SERIAL"; return once kest-sim reports it done."""
        done = re.compile(rf"^kest-sim: {verb}ged {serial}\b", re.M)
        before = len(done.findall(self.log_path.read_text(errors="replace")))
        self.process.stdin.write(f"{verb} {serial}\n".encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + 10
        while len(done.findall(self.log_path.read_text(errors="replace"))) == before:
            assert time.monotonic() < deadline, f"kest-sim did not {verb} {serial}"
            time.sleep(0.05)
        (self.unplugged.add if verb == "unplug" else self.unplugged.discard)(serial)


@pytest.fixture(scope="session")
def sim(tmp_path_factory):
    if not (os.environ.get("KEST_SIM") and os.environ.get("KESTD")):
        pytest.skip("KESTD and KEST_SIM are not set; run tests/run_tests.sh")
    sim = Sim(tmp_path_factory.mktemp("kest") / "kest-sim.log")
    try:
        sim.wait_listed({ECHO, STREAM})
        yield sim
    finally:
        sim.process.send_signal(signal.SIGINT)
        sim.process.stdin.close()
        status = sim.process.wait(timeout=20)
    assert status == 0, f"kest-sim failed, see {sim.log_path}"


@pytest.fixture
def lab(sim):
    """The simulation, with every device plugged back in after the test."""
    yield sim
    for serial in sorted(sim.unplugged):
        sim.steer("plug", serial)
    sim.wait_listed({ECHO, STREAM})


@pytest.fixture
def client(sim):
    return kest.Client()


@pytest.fixture
def name(request):
    """A lock or key name of the test's own, as the server outlives tests."""
    return request.node.name


@pytest.fixture
def responder():
    """Start UDP endpoints replying answer(request) (None: silence) to each request,
    from another socket if stranger; return their ports."""
    stop, threads = threading.Event(), []

    def start(answer, stranger=False):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(0.05)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM) if stranger else sock

        def serve():
            with sock, sender:
                while not stop.is_set():
                    try:
                        request, peer = sock.recvfrom(65535)
                    except socket.timeout:
                        continue
                    reply = answer(request)
                    if reply is not None:
                        sender.sendto(reply, peer)

        threads.append(threading.Thread(target=serve))
        threads[-1].start()
        return sock.getsockname()[1]

    yield start
    stop.set()
    for thread in threads:
        thread.join()


@pytest.fixture
def free_port():
    """A loopback port, UDP and TCP, that nothing listens on."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]
