#!/usr/bin/python3
"""Web benchmark: the device's HTTP server against busybox httpd in the same run.

Both servers sit at 192.168.0.3 behind their own veth pair between two fresh network
namespaces, set up alike (MTU 1600, transmit checksum offload off on the client end), and
serve the same two files: a small demo page and a 100 KB file. One client program in the
client namespace measures, against each in turn:

- requests per second for the small page, one request after the other and four at once;
- MB/s for the 100 KB file, one transfer after the other.

It prints the figures and the device/busybox ratios. It measures; it asserts nothing.
Run as root from the repository: sudo bench/web_bench.py [--build build] [--seconds 5]
"""

import argparse
import json
import os
import shutil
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
counts = [0] * workers
sizes = [0] * workers
errors = [0] * workers
stop = time.monotonic() + seconds
def worker(k):
    while time.monotonic() < stop:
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
            counts[k] += 1
            sizes[k] += n
        except OSError:
            errors[k] += 1
            time.sleep(0.01)
start = time.monotonic()
threads = [threading.Thread(target=worker, args=(k,)) for k in range(workers)]
for t in threads: t.start()
for t in threads: t.join()
elapsed = time.monotonic() - start
print(json.dumps({"requests": sum(counts), "bytes": sum(sizes), "errors": sum(errors),
                  "seconds": elapsed}))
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("web_bench: needs root for network namespaces")
    if shutil.which("busybox") is None:
        sys.exit("web_bench: busybox is missing: run scripts/install-deps")
    os.environ["QALMORE_SIM"] = os.path.join(args.build, "qalmore-sim")
    os.environ["QALMORE_FLASH"] = os.path.join(args.build, "tools", "qalmore-flash")

    work = tempfile.mkdtemp(prefix="qalmore-web-bench-")
    large = os.path.join(work, LARGE)
    with open(large, "wb") as f:
        f.write(os.urandom(LARGE_SIZE))
    small = os.path.join(web_lab.WEB_DIR, SMALL)

    results = {}
    device = Lab("web-bench", work)
    try:
        device.build()
        device.start_tcpdump()
        # The large file as file 1 (type BIN: sent as it is, like busybox sends it).
        web_lab.start_demo(device, extra_files=[(large, "1")])
        results["device"] = {
            "small": measure(device.peer_ns, "/" + SMALL, args.seconds, 1),
            "small x4": measure(device.peer_ns, "/" + SMALL, args.seconds, 4),
            "large": measure(device.peer_ns, "/1.bin", args.seconds, 1),
        }
    finally:
        device.finish(failed=False)

    busybox = BusyboxLab({SMALL: small, LARGE: large})
    try:
        busybox.start()
        results["busybox"] = {
            "small": measure(busybox.peer_ns, "/" + SMALL, args.seconds, 1),
            "small x4": measure(busybox.peer_ns, "/" + SMALL, args.seconds, 4),
            "large": measure(busybox.peer_ns, "/" + LARGE, args.seconds, 1),
        }
    finally:
        busybox.stop()
        shutil.rmtree(work, ignore_errors=True)

    def rate(r, what):
        if what == "large":
            return r["bytes"] / r["seconds"] / 1e6
        return r["requests"] / r["seconds"]

    print(f"{'load':<28}{'device':>12}{'busybox':>12}{'ratio':>10}")
    for what, label in (("small", "small page, req/s"), ("small x4", "small page x4, req/s"),
                        ("large", "100 KB file, MB/s")):
        d = rate(results["device"][what], what)
        b = rate(results["busybox"][what], what)
        print(f"{label:<28}{d:>12.2f}{b:>12.2f}{d / b if b else 0:>10.3f}")
    for server, runs in results.items():
        for what, r in runs.items():
            per = r["bytes"] / r["requests"] if r["requests"] else 0
            print(f"{server} {what}: {r['requests']} replies of {per:.0f} bytes on average, "
                  f"{r['errors']} connection errors")


if __name__ == "__main__":
    main()
