#!/usr/bin/python3
"""Web benchmark: the device's HTTP server against busybox httpd in the same run.

Every server sits at 192.168.0.3 behind its own veth pair between two fresh network
namespaces, set up alike (MTU 1600, transmit checksum offload off on the client end, no
capture on either side), and serves the same two files: a small demo page and a 100 KB
file. One client program in the client namespace measures, against each in turn:

- requests per second for the small page, one request after the other and four at once;
- MB/s for the 100 KB file, one transfer after the other.

The targets take turns within each round, so that a busy moment of the machine falls on
all of them alike; the figures are the medians over the rounds, with the median and 99th
percentile of the time per request. With --before, a second simulator build (for example
one from before a change) is measured the same way beside the first. It measures; it
asserts nothing. Run as root from the repository:

    sudo bench/web_bench.py [--build build] [--before OTHER_BUILD] [--seconds 5] [--rounds 3]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from lab import Lab, run  # noqa: E402
import web_lab  # noqa: E402

SMALL = "0Menu.htm"
LARGE = "large.bin"
LARGE_SIZE = 100 * 1024

# Runs in the client namespace: sequential or parallel GETs for a fixed time; every reply
# is read to the end of the connection, as the device closes it after the content.
CLIENT = r'''
import json, socket, sys, threading, time
host, path, seconds, workers = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
request = f"GET {path} HTTP/1.0\r\nHost: {host}\r\n\r\n".encode()
times = [[] for _ in range(workers)]
sizes = [0] * workers
errors = [0] * workers
stop = time.monotonic() + seconds
def worker(k):
    while time.monotonic() < stop:
        began = time.monotonic()
        try:
            s = socket.create_connection((host, 80), timeout=5)
            s.sendall(request)
            n = 0
            while True:
                b = s.recv(65536)
                if not b:
                    break
                n += len(b)
            s.close()
            times[k].append(time.monotonic() - began)
            sizes[k] += n
        except OSError:
            errors[k] += 1
            time.sleep(0.01)
start = time.monotonic()
threads = [threading.Thread(target=worker, args=(k,)) for k in range(workers)]
for t in threads: t.start()
for t in threads: t.join()
elapsed = time.monotonic() - start
print(json.dumps({"times": [t for w in times for t in w], "bytes": sum(sizes),
                  "errors": sum(errors), "seconds": elapsed}))
'''


class BusyboxLab:
    """The same namespaces and link as the device's lab, busybox httpd on the far end."""

    def __init__(self, files):
        token = os.urandom(4).hex()
        self.server_ns = f"qlm-bs-{token}"
        self.peer_ns = f"qlm-bp-{token}"
        self.server_if = f"qs{token}"
        self.peer_if = f"qc{token}"
        self.root = tempfile.mkdtemp(prefix="qalmore-busybox-")
        for name, path in files.items():
            shutil.copy(path, os.path.join(self.root, name))
        self.httpd = None

    def start(self):
        for ns in (self.server_ns, self.peer_ns):
            run("ip", "netns", "add", ns)
            run("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
        run("ip", "link", "add", self.server_if, "netns", self.server_ns, "type", "veth",
            "peer", "name", self.peer_if, "netns", self.peer_ns)
        for ns, ifname, addr in ((self.server_ns, self.server_if, "192.168.0.3/23"),
                                 (self.peer_ns, self.peer_if, "192.168.0.1/23")):
            run("ip", "netns", "exec", ns, "ip", "link", "set", ifname, "mtu", "1600")
            run("ip", "netns", "exec", ns, "ip", "addr", "add", addr, "dev", ifname)
            run("ip", "netns", "exec", ns, "ip", "link", "set", ifname, "up")
            run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        run("ip", "netns", "exec", self.peer_ns, "ethtool", "-K", self.peer_if, "tx", "off")
        self.httpd = subprocess.Popen(
            ["ip", "netns", "exec", self.server_ns, "busybox", "httpd", "-f", "-p", "80",
             "-h", self.root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def stop(self):
        if self.httpd is not None and self.httpd.poll() is None:
            self.httpd.terminate()
            self.httpd.wait(timeout=10)
        for ns in (self.server_ns, self.peer_ns):
            run("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.root, ignore_errors=True)


def measure(peer_ns, path, seconds, workers):
    r = run("ip", "netns", "exec", peer_ns, sys.executable, "-c", CLIENT, "192.168.0.3", path,
            str(seconds), str(workers), timeout=seconds + 60)
    return json.loads(r.stdout)


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


LOADS = (("small", "/" + SMALL, 1, "small page, req/s"),
         ("small x4", "/" + SMALL, 4, "small page x4, req/s"),
         ("large", None, 1, "100 KB file, MB/s"))


def start_device(name, build, work, large):
    os.environ["QALMORE_SIM"] = os.path.join(build, "qalmore-sim")
    os.environ["QALMORE_FLASH"] = os.path.join(build, "tools", "qalmore-flash")
    lab = Lab(name, work)
    lab.build()
    # The large file as file 1 (type BIN: sent as it is, like busybox sends it). No capture
    # file and no tcpdump: busybox runs without them too.
    web_lab.make_demo_image(lab, extra_files=[(large, "1")])
    lab.start_sim(capture=False)
    web_lab.wait_served(lab)
    return lab


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--before", help="another build, measured the same way beside it")
    parser.add_argument("--seconds", type=float, default=5.0, help="per load and target")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("web_bench: needs root for network namespaces")
    if shutil.which("busybox") is None:
        sys.exit("web_bench: busybox is missing: run scripts/install-deps")
    builds = [("device", args.build)] + ([("before", args.before)] if args.before else [])
    for _, build in builds:
        if not os.access(os.path.join(build, "qalmore-sim"), os.X_OK):
            sys.exit(f"web_bench: {build}/qalmore-sim is missing: build first")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    work = tempfile.mkdtemp(prefix="qalmore-web-bench-")
    large = os.path.join(work, LARGE)
    with open(large, "wb") as f:
        f.write(os.urandom(LARGE_SIZE))
    small = os.path.join(web_lab.WEB_DIR, SMALL)

    labs = {}
    busybox = BusyboxLab({SMALL: small, LARGE: large})
    runs = {}
    try:
        for name, build in builds:
            labs[name] = start_device(name, build, work, large)
        busybox.start()
        peers = {name: lab.peer_ns for name, lab in labs.items()}
        peers["busybox"] = busybox.peer_ns
        targets = list(peers)
        for r in range(args.rounds):
            for what, path, workers, _ in LOADS:
                order = targets[r % len(targets):] + targets[:r % len(targets)]
                for target in order:
                    if path is None:
                        path_of = "/" + LARGE if target == "busybox" else "/1.bin"
                    else:
                        path_of = path
                    result = measure(peers[target], path_of, args.seconds, workers)
                    runs.setdefault((target, what), []).append(result)
    finally:
        for lab in labs.values():
            lab.finish(failed=False)
        busybox.stop()
        shutil.rmtree(work, ignore_errors=True)

    def rate(r, what):
        if what == "large":
            return r["bytes"] / r["seconds"] / 1e6
        return len(r["times"]) / r["seconds"]

    targets = [name for name, _ in builds] + ["busybox"]
    print(f"{args.rounds} rounds of {args.seconds:g} s per load and target, targets alternated")
    header = f"{'load':<24}" + "".join(f"{t:>12}" for t in targets)
    print(header + "".join(f"{t + '/busybox':>16}" for t in targets[:-1])
          + (f"{'device/before':>15}" if args.before else ""))
    medians = {}
    for what, _, _, label in LOADS:
        row = f"{label:<24}"
        for t in targets:
            medians[t, what] = percentile([rate(r, what) for r in runs[t, what]], 50)
            row += f"{medians[t, what]:>12.2f}"
        for t in targets[:-1]:
            b = medians["busybox", what]
            row += f"{medians[t, what] / b if b else 0:>16.3f}"
        if args.before:
            b = medians["before", what]
            row += f"{medians['device', what] / b if b else 0:>15.3f}"
        print(row)
    print("time per request, ms (median / p99 over every request of every round):")
    for what, _, _, label in LOADS:
        row = f"{label.split(',')[0]:<24}"
        for t in targets:
            times = [x for r in runs[t, what] for x in r["times"]]
            row += (f"{percentile(times, 50) * 1e3:>7.2f}/{percentile(times, 99) * 1e3:<7.2f}"
                    if times else f"{'-':>15}")
        print(row)
    for t in targets:
        for what, _, _, _ in LOADS:
            rs = runs[t, what]
            n = sum(len(r["times"]) for r in rs)
            per = sum(r["bytes"] for r in rs) / n if n else 0
            print(f"{t} {what}: {n} replies of {per:.0f} bytes on average, "
                  f"{sum(r['errors'] for r in rs)} connection errors")


if __name__ == "__main__":
    main()
