#!/usr/bin/env python3
"""The load and the checks of bench/soak.sh: kestd serving simulated devices of every
transport while clients churn, spam and stream, and devices come and go.

Threads, all until the time is up:
  finds       bursts of "find" from several sockets; every burst answered, the stable
              devices always listed, never more than the landing's cap
  streams     three verified readers per stream device: no gap while they keep up
  stall       a client of one stream device that never reads
  echo churn  open, attach, echo check, close (by RPC or by leaving) on the echo devices,
              now and then an open nobody connects to
  rpc spam    lock, unlock, store and load with random keys and sizes on the stream devices
              (kept open by their readers), checked against what was asked before
  open flood  bursts of opens beyond the per-device client cap: the cap holds
  plug cycle  one device of each transport unplugged and plugged in again: it leaves the
              list, comes back and serves
  mdns flood  for a while during warm-up, thousands of announced devices: the list stays
              within the cap and the landing answers; afterwards the list is as before
  sampler     kestd's descriptors, threads and resident memory every two seconds
After the run: no growth of descriptors, threads and (optionally) memory after warm-up, by a
least-squares slope over the samples, not a single reading.
"""
import argparse
import os
import random
import socket
import subprocess
import sys
import threading
import time

LANDING = ("127.0.0.1", 26741)
MAX_LIST = 256  # sessions the landing holds
MAX_CLIENTS = 32  # clients (and pending opens) one device serves
PATTERN = bytes(range(251)) * 600  # the stream devices send b[p] = p % 251


class Run:
    """What every thread shares: the clock, the stop flag, counters and failures."""

    def __init__(self, seconds, warmup):
        self.start = time.monotonic()
        self.end = self.start + seconds
        self.warmup_end = self.start + warmup
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []
        self.flood_until = 0.0  # failures of the network devices are expected until then
        self.flood_settled = 0.0  # run time when the flood's devices had left the list
        self.plugged_out = set()  # serials a plug cycle has unplugged right now
        self.crowded_until = {}  # serial -> until when an open flood may refuse its opens
        self.epochs = {}  # serial -> times a reader of it lost its connection

    def now(self):
        return time.monotonic() - self.start

    def count(self, name, n=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + n

    def fail(self, what):
        with self.lock:
            self.failures.append("%7.1f s  %s" % (self.now(), what))
            if len(self.failures) <= 20:
                print("soak: FAIL at %.1f s: %s" % (self.now(), what), flush=True)

    def flooding(self):
        return time.monotonic() < self.flood_until

    def crowded(self, serial):
        with self.lock:
            return time.monotonic() < self.crowded_until.get(serial, 0.0)

    def running(self):
        return not self.stop.is_set() and time.monotonic() < self.end

    def bump_epoch(self, serial):
        with self.lock:
            self.epochs[serial] = self.epochs.get(serial, 0) + 1

    def epoch(self, serial):
        with self.lock:
            return self.epochs.get(serial, 0)


def request(address, text, timeout):
    """One request datagram and its reply, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(text.encode() if isinstance(text, str) else text, address)
            return s.recv(65536)
        except OSError:
            return None


def find(timeout=5.0):
    """The device list as serial -> RPC endpoint, or None without an answer."""
    reply = request(LANDING, "2 find", timeout)
    if reply is None:
        return None
    devices = {}
    for line in reply.decode("ascii", "replace").split("\n"):
        if not line:
            continue
        serial, address, port = line.split(" ")
        devices[serial] = (address, int(port))
    return devices


def open_device(rpc, timeout=20.0):
    """An attached client socket of the device, or None when the open was refused."""
    reply = request(rpc, "2 open", timeout)
    if reply is None or reply == b"0":
        return None
    address, port = reply.decode().split(" ")
    s = socket.create_connection((address, int(port)), timeout=5)
    s.settimeout(10)
    return s


def pause(run, seconds):
    run.stop.wait(seconds)


def located(run, serial, wait=30.0):
    """The RPC endpoint of `serial` once it is listed, or None."""
    deadline = time.monotonic() + wait
    while run.running() and time.monotonic() < deadline:
        devices = find()
        if devices and serial in devices:
            return devices[serial]
        pause(run, 0.2)
    return None


# --- the threads ----------------------------------------------------------------------------


def finds(run, stable, senders=8):
    # A network device whose answer misses one window (a busy machine) is left out of that
    # list, as it would be on a real network: only a device missing again and again fails.
    misses = {serial: 0 for serial in stable}
    while run.running():
        replies = [None] * senders

        def ask(i):
            replies[i] = find(timeout=10)

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(senders)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for devices in replies:
            run.count("finds")
            if devices is None:
                run.fail("a find went unanswered for 10 s")
                continue
            if len(devices) > MAX_LIST:
                run.fail("a list of %d devices, beyond the cap" % len(devices))
            # Network devices may be crowded out by a flood: only the local ones are sure.
            wanted = [s for s in stable if not run.flooding() or s[0] in "DS"]
            for serial in stable:
                misses[serial] = misses[serial] + 1 if serial not in devices else 0
            missing = [s for s in wanted if misses[s] >= 3 * senders]
            if missing and time.monotonic() > run.start + 15:
                run.fail("stable devices missing from three lists in a row: %s"
                         % " ".join(missing))
        pause(run, 0.3)


def stream_reader(run, serial, rpc, stall=False):
    """Reads a stream device and checks every byte follows the one before."""
    client = None
    expected = None
    while run.running():
        if client is None:
            try:
                client = open_device(rpc)
            except OSError as e:
                client = None
                run.fail("stream %s: cannot connect: %s" % (serial, e))
            if client is None:
                run.fail("stream %s: open refused" % serial)
                pause(run, 1)
                rpc = located(run, serial) or rpc
                continue
            client.sendall(b"go")  # a raw-frame stream starts when it hears from the host
            expected = None
            run.count("stream attaches")
        if stall:
            pause(run, 1)
            continue
        try:
            chunk = client.recv(65536)
        except socket.timeout:
            run.fail("stream %s: nothing for 10 s" % serial)
            continue
        except OSError as e:
            chunk = b""
            run.fail("stream %s: %s" % (serial, e))
        if not chunk:
            run.bump_epoch(serial)
            run.fail("stream %s: the connection ended" % serial)
            client.close()
            client = None
            continue
        if expected is None:
            expected = chunk[0]
        if chunk != PATTERN[expected : expected + len(chunk)]:
            run.count("stream gaps")
            run.fail("stream %s: a gap after %d bytes" % (serial, run.counts.get("bytes", 0)))
        expected = (chunk[-1] + 1) % 251
        run.count("bytes", len(chunk))
    if client is not None:
        client.close()


def echo_churn(run, serial, churned):
    """Opens, checks an echo, lets go, again and again."""
    rng = random.Random(serial)
    rpc = None
    failed_opens = 0
    while run.running():
        if rpc is None:
            rpc = located(run, serial, wait=5)
            if rpc is None:
                if not churned and not run.flooding() and run.now() > 15:
                    run.fail("echo %s: not listed for 5 s" % serial)
                continue
        kind = rng.random()
        if kind < 0.05:
            # An open nobody connects to: the listener times out after a second.
            reply = request(rpc, "2 open", 20)
            run.count("opens unused")
            if reply is None:
                rpc = None
            continue
        try:
            client = open_device(rpc)
        except OSError:
            client = None
        if client is None:
            # A session goes when one find misses its device while nobody uses it; the next
            # find makes a new one, elsewhere. Only an open failing again and again fails.
            expected_failure = churned or run.flooding() or run.crowded(serial)
            failed_opens = 0 if expected_failure else failed_opens + 1
            if failed_opens >= 3:
                run.fail("echo %s: three opens in a row failed" % serial)
                failed_opens = 0
            rpc = None
            pause(run, 0.5)
            continue
        run.count("opens")
        ok = True
        why = ""
        refused = False
        round, got = 0, b""
        try:
            for round in range(rng.randint(1, 4)):
                data = os.urandom(rng.randint(1, 4096))
                client.sendall(data)
                got = b""
                client.settimeout(5)
                while len(got) < len(data):
                    part = client.recv(len(data) - len(got))
                    if not part:
                        break
                    got += part
                if got != data:
                    ok = False
                    # Ended before a byte of the first round: the session no longer had its
                    # device when the connection came (a starved loop saw the listener's
                    # second run out first). That is a refused open, not a lost echo.
                    refused = round == 0 and not got
                    why = ("%d of %d bytes, then the end" % (len(got), len(data))
                           if len(got) < len(data) else "%d bytes differ" % len(data))
                    break
                run.count("echoes")
                if serial.startswith("C"):
                    run.count("raw-frame echoes")
        except OSError as e:
            ok = False
            why = str(e) or type(e).__name__
            refused = (round == 0 and not got
                       and isinstance(e, (ConnectionResetError, BrokenPipeError)))
        if refused:
            client.close()
            expected_failure = churned or run.flooding() or run.crowded(serial)
            failed_opens = 0 if expected_failure else failed_opens + 1
            if failed_opens >= 3:
                run.fail("echo %s: three opens in a row failed" % serial)
                failed_opens = 0
            run.count("opens refused on connecting %s" % serial)
            continue
        failed_opens = 0
        if not ok and not churned and not run.flooding():
            if serial.startswith("C"):
                # Raw frames have no retransmission: a frame the link or the simulator's
                # socket lost under load stays lost. Only a loss rate beyond that fails.
                run.count("raw-frame echoes lost")
            else:
                run.fail("echo %s: echo lost or cut (%s)" % (serial, why))
        if ok and kind < 0.5:
            # Detached by RPC, naming the client's own end of the connection.
            address, port = client.getsockname()
            # A flood's finds may end the session of a network device meanwhile.
            flooded = run.flooding()
            reply = request(rpc, "2 close %s %d" % (address, port), 10)
            flooded = flooded or run.flooding()
            if reply != b"1" and not churned and not flooded:
                run.fail("echo %s: close by RPC answered %r" % (serial, reply))
            run.count("closes by rpc")
        client.close()


def rpc_spam(run, serial, rpc):
    """Shared state on a device its readers keep open, checked against a model."""
    rng = random.Random("rpc" + serial)
    values, locks = {}, set()
    epoch = run.epoch(serial)
    printable = bytes(range(0x21, 0x7F))
    while run.running():
        if run.epoch(serial) != epoch:
            # A reader lost its connection: the device may have closed and forgotten it all.
            values, locks, epoch = {}, set(), run.epoch(serial)
        key = "k%d" % rng.randrange(16)
        op = rng.random()
        if op < 0.3:
            value = bytes(rng.choice(printable) for _ in range(rng.randrange(0, 1500)))
            if not value:
                value = b"v"
            reply = request(rpc, b"2 store " + key.encode() + b" " + value, 5)
            expected, values[key] = b"1", value
        elif op < 0.6:
            reply = request(rpc, "2 load " + key, 5)
            expected = values.get(key, b"")
        elif op < 0.8:
            reply = request(rpc, "2 lock %s 600000" % key, 5)
            expected = b"0" if key in locks else b"1"
            locks.add(key)
        else:
            reply = request(rpc, "2 unlock " + key, 5)
            expected = b"1" if key in locks else b"0"
            locks.discard(key)
        run.count("rpcs")
        if reply is None:
            run.fail("rpc %s: no answer within 5 s" % serial)
            rpc = located(run, serial, wait=5) or rpc
        elif reply != expected and run.epoch(serial) == epoch:
            run.fail("rpc %s: %r answered %r, not %r" % (serial, key, reply[:40], expected[:40]))
        if rng.random() < 0.01:
            # A lock that expires by itself: free again soon, however busy the device is.
            request(rpc, "2 lock expiring 1", 5)
            deadline = time.monotonic() + 2
            while request(rpc, "2 lock expiring 1", 5) != b"1":
                if time.monotonic() > deadline:
                    run.fail("rpc %s: a lock of 1 ms still held after 2 s" % serial)
                    break
                pause(run, 0.05)


def open_flood(run, serial, every=20.0):
    while run.running():
        pause(run, every)
        if not run.running() or run.flooding():
            continue
        rpc = located(run, serial, wait=5)
        if rpc is None:
            continue
        with run.lock:
            # Until its listeners have timed out, other clients' opens may be refused too.
            run.crowded_until[serial] = time.monotonic() + 60
        replies = [request(rpc, "2 open", 20) for _ in range(MAX_CLIENTS + 8)]
        with run.lock:
            run.crowded_until[serial] = time.monotonic() + 2
        listeners = sum(1 for r in replies if r and r != b"0")
        refused = sum(1 for r in replies if r == b"0")
        run.count("flood opens", len(replies))
        if listeners > MAX_CLIENTS:
            run.fail("open flood: %d listeners for one device" % listeners)
        if refused == 0:
            run.fail("open flood: no open refused beyond the cap")


def plug_cycle(run, serial, command, period):
    """Unplugs and plugs one device again and again; it must leave the list and come back."""
    rng = random.Random("plug" + serial)
    pause(run, rng.uniform(0, period))
    while run.running():
        with run.lock:
            run.plugged_out.add(serial)
        command("unplug " + serial)
        run.count("unplugs")
        deadline = time.monotonic() + 30
        while run.running() and time.monotonic() < deadline:
            devices = find()
            if devices is not None and serial not in devices:
                break
            pause(run, 0.3)
        else:
            if run.running():
                run.fail("plug %s: still listed 30 s after the unplug" % serial)
        pause(run, period / 2)
        if not run.running():
            break
        command("plug " + serial)
        back = time.monotonic()
        rpc = located(run, serial, wait=30)
        with run.lock:
            run.plugged_out.discard(serial)
        if rpc is None:
            if run.running() and not run.flooding():
                run.fail("plug %s: not listed 30 s after plugging in" % serial)
        else:
            run.count("replug seconds x100", int((time.monotonic() - back) * 100))
            run.count("replugs")
        pause(run, period / 2)


def mdns_flood(run, args):
    """Thousands of announced devices for a while: caps hold, the landing answers."""
    pause(run, min(5.0, args.warmup / 4))
    if not run.running():
        return
    flood = subprocess.Popen(
        [args.sim, "tcp", "--interface", "127.0.0.1", "--flood", str(args.flood),
         "--device", "FFFFFF=9"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run.flood_until = time.monotonic() + 10**6
    longest = 0
    # Every find swaps a few hundred sessions: a slow (sanitizer) build gets fewer finds, so
    # the flood and its end stay inside the warm-up rather than in what is measured.
    flood_end = run.warmup_end - max(8.0, args.warmup / 4)
    try:
        for n in range(20):
            if n >= 3 and time.monotonic() > flood_end:
                break
            pause(run, 0.5)
            devices = find(timeout=10)
            if devices is None:
                run.fail("mdns flood: a find went unanswered")
                continue
            longest = max(longest, len(devices))
            if len(devices) > MAX_LIST:
                run.fail("mdns flood: %d devices listed" % len(devices))
    finally:
        flood.terminate()
        flood.wait()
    run.count("flood longest list", longest)
    if longest < MAX_LIST // 2:
        run.fail("mdns flood: the flood never showed (longest list %d)" % longest)
    # Once nobody announces them, the next finds drop them.
    deadline = time.monotonic() + 20
    while run.running() and time.monotonic() < deadline:
        devices = find()
        if devices is not None and not any(s.startswith("F") for s in devices):
            break
        pause(run, 0.5)
    else:
        run.fail("mdns flood: announced devices still listed 20 s after the flood")
    run.flood_until = time.monotonic() + 3
    run.flood_settled = run.now()


def test_bed_channels(pid):
    """Inodes of the process's unix stream sockets. kestd opens none of its own: they are
    umockdev's channels from its preload library to the simulator, one per emulated node,
    and the library keeps some after their node was closed, so they are no measure of kestd."""
    inodes = set()
    with open("/proc/%d/net/unix" % pid) as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) >= 7 and fields[4] == "0001":
                inodes.add(fields[6])
    return inodes


def sample(pid):
    channels = test_bed_channels(pid)
    fds = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if not (target.startswith("socket:[") and target[8:-1] in channels):
            fds += 1
    threads = rss = 0
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return fds, threads, rss, cpu


def sampler(run, pid, samples):
    while run.running():
        try:
            samples.append((run.now(),) + sample(pid))
        except OSError:
            run.fail("kestd is gone")
            run.stop.set()
            return
        pause(run, 2)


# --- after the run --------------------------------------------------------------------------


def slope(points):
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0


def check_growth(run, samples, args):
    """Growth of each resource after warm-up: the slope of its floor (the least value in each
    of several stretches of time), since churn moves every single reading up and down."""
    # The flood's sessions are still being ended a moment after they left the list.
    start = max(args.warmup, run.flood_settled + 4) if run.flood_settled else args.warmup
    steady = [s for s in samples if s[0] >= start]
    if len(steady) < 9:
        run.fail("too few samples after warm-up and the flood (%d) to tell a trend" % len(steady))
        return []
    span = steady[-1][0] - steady[0][0]
    # A short run sees few plug cycles, so its floors move with where in a cycle each stretch
    # fell (a minute's run has shown +43 descriptors and +50 MiB over its 28 s of steady state
    # with nothing leaking): it is held to proportionally more, a run of four minutes or more
    # to the figures given. A leak per operation still shows in hundreds of descriptors.
    leeway = max(1.0, 240.0 / span) if span > 0 else 1.0
    stretches = max(3, min(10, len(steady) // 3))
    size = len(steady) / stretches
    parts = [steady[int(i * size):int((i + 1) * size)] for i in range(stretches)]
    rows = []
    for index, name, unit, allowed in (
        (1, "descriptors", "", args.fd_growth),
        (2, "threads", "", args.thread_growth),
        (3, "resident memory", " KiB", args.rss_growth_kib),
    ):
        floors = [(sum(s[0] for s in p) / len(p), min(s[index] for s in p)) for p in parts]
        growth = slope(floors) * span
        values = [s[index] for s in steady]
        rows.append("%-16s floors %s%s, peak %d; trend %+.1f over %.0f s"
                    % (name, " ".join(str(f) for _, f in floors), unit, max(values), growth,
                       span))
        if allowed is not None and growth > allowed * leeway:
            run.fail("%s grow: %+.1f%s over %.0f s after warm-up (allowed %.0f)"
                     % (name, growth, unit, span, allowed * leeway))
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--warmup", type=float, required=True)
    p.add_argument("--pid", type=int, required=True, help="kestd's process id")
    p.add_argument("--sim", required=True, help="the kest-sim binary")
    p.add_argument("--streams", nargs="+", required=True)
    p.add_argument("--echoes", nargs="+", required=True)
    p.add_argument("--churned", nargs="+", required=True,
                   help="SERIAL=FIFO: devices to unplug and plug, and their simulator's input")
    p.add_argument("--stall", required=True, help="the stream device a client never reads")
    p.add_argument("--plug-period", type=float, default=12)
    p.add_argument("--flood", type=int, default=3000)
    p.add_argument("--fd-growth", type=float, default=8)
    p.add_argument("--thread-growth", type=float, default=4)
    p.add_argument("--rss-growth-kib", type=float, default=None)
    args = p.parse_args()

    run = Run(args.seconds, args.warmup)
    stable = args.streams + args.echoes
    for serial in stable:
        if located(run, serial, wait=60) is None:
            print("soak: %s never listed" % serial, file=sys.stderr)
            return 1
    fifos = {}
    for entry in args.churned:
        serial, path = entry.split("=", 1)
        fifos[serial] = open(path, "w", buffering=1)

    def commander(serial):
        lock = threading.Lock()

        def send(line):
            with lock:
                fifos[serial].write(line + "\n")
        return send

    samples = []
    threads = [threading.Thread(target=finds, args=(run, stable)),
               threading.Thread(target=sampler, args=(run, args.pid, samples)),
               threading.Thread(target=mdns_flood, args=(run, args))]
    for serial in args.streams:
        rpc = located(run, serial)
        readers = 3 if serial != args.stall else 2
        for _ in range(readers):
            threads.append(threading.Thread(target=stream_reader, args=(run, serial, rpc)))
        threads.append(threading.Thread(target=rpc_spam, args=(run, serial, rpc)))
    threads.append(threading.Thread(target=stream_reader,
                                    args=(run, args.stall, located(run, args.stall), True)))
    for serial in args.echoes:
        threads.append(threading.Thread(target=echo_churn, args=(run, serial, False)))
    threads.append(threading.Thread(target=open_flood, args=(run, args.echoes[0])))
    for serial in fifos:
        threads.append(threading.Thread(target=echo_churn, args=(run, serial, True)))
        threads.append(threading.Thread(target=plug_cycle,
                                        args=(run, serial, commander(serial), args.plug_period)))
    for t in threads:
        t.daemon = True
        t.start()
    while run.running():
        pause(run, 0.5)
    run.stop.set()
    for t in threads:
        t.join(60)
        if t.is_alive():
            run.fail("a load thread did not end (%s)" % t.name)

    # Every device still answers, the landing too.
    if request(LANDING, "2 version", 5) != b"2":
        run.fail("the landing does not answer after the run")
    devices = find() or {}
    for serial, rpc in devices.items():
        if request(rpc, "2 load after", 20) is None:
            run.fail("device %s does not answer after the run" % serial)

    lost = run.counts.get("raw-frame echoes lost", 0)
    if lost > max(2, run.counts.get("raw-frame echoes", 0) // 1000):
        run.fail("%d raw-frame echoes lost, more than one in a thousand" % lost)
    rows = check_growth(run, samples, args)
    elapsed = run.now()
    print("soak: %.0f s, %d samples, kestd used %.1f s of CPU"
          % (elapsed, len(samples), samples[-1][4] if samples else 0))
    for name in sorted(run.counts):
        print("soak:   %-22s %d" % (name, run.counts[name]))
    mb = run.counts.get("bytes", 0) / 1e6
    print("soak:   verified %.1f MB of streams, %d gaps" % (mb, run.counts.get("stream gaps", 0)))
    for row in rows:
        print("soak:   " + row)
    if run.failures:
        print("soak: %d failures:" % len(run.failures))
        for f in run.failures[:50]:
            print("soak:   " + f)
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
