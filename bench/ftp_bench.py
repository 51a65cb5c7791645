#!/usr/bin/python3
"""FTP benchmark: the device's FTP server against pyftpdlib in the same run.

Both servers sit at 192.168.0.3 behind their own veth pair between two fresh network
namespaces, set up alike (MTU 1600, transmit checksum offload off on the client end), and
both are up at once. One client program (Python's ftplib, passive mode, binary) in each
client namespace stores and fetches the largest file the device can hold (file 0, from the
start of the file area to its end: 180219 bytes). The targets alternate within each round
(the first of a round changes from round to round), so that a busy moment of the machine
falls on both alike. Per target and direction it prints the median and the 99th percentile
(nearest rank) of the transfer times with the matching MB/s, and the device/pyftpdlib
ratios of the medians. It measures; it asserts nothing. Every fetched file is compared with
the stored one.

Run as root from the repository:
    sudo bench/ftp_bench.py [--build build] [--rounds 5] [--transfers 4]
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

from lab import SYSTEM_PYTHON, Lab, run  # noqa: E402

USER, PASSWORD = "ADMIN", "kBrovan"
NAME = "0.bin"
# File 0 reaches from the start of the file area (0x50000) to its end (0x7C000), less the
# 5-byte header.
LARGEST = 0x7C000 - 0x50000 - 5

# Runs in a client namespace: `count` stores or fetches of the file, the time of each.
CLIENT = r'''
import ftplib, io, json, sys, time
host, op, path, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(path, "rb") as f:
    content = f.read()
times = []
same = True
for _ in range(count):
    for attempt in range(50):
        try:
            ftp = ftplib.FTP(host, timeout=30)
            break
        except ConnectionRefusedError:
            time.sleep(0.1)  # one client at a time: the last one may still be closing
    ftp.login(sys.argv[5], sys.argv[6])
    ftp.set_pasv(True)
    start = time.perf_counter()
    if op == "up":
        ftp.storbinary("STOR 0.bin", io.BytesIO(content), blocksize=65536)
    else:
        got = bytearray()
        ftp.retrbinary("RETR 0.bin", got.extend, blocksize=65536)
        same = same and bytes(got) == content
    times.append(time.perf_counter() - start)
    ftp.quit()
print(json.dumps({"times": times, "same": same}))
'''


class PyftpdlibLab:
    """The same namespaces and link as the device's lab, pyftpdlib on the far end."""

    def __init__(self):
        token = os.urandom(4).hex()
        self.server_ns = f"qlm-fs-{token}"
        self.peer_ns = f"qlm-fp-{token}"
        self.server_if = f"qs{token}"
        self.peer_if = f"qc{token}"
        self.root = tempfile.mkdtemp(prefix="qalmore-pyftpdlib-")
        self.server = None
        self.built = False

    def start(self):
        for ns in (self.server_ns, self.peer_ns):
            run("ip", "netns", "add", ns)
            self.built = True
            for key in ("all", "default"):
                run("ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{key}.disable_ipv6=1")
        run("ip", "link", "add", self.server_if, "netns", self.server_ns, "type", "veth",
            "peer", "name", self.peer_if, "netns", self.peer_ns)
        for ns, ifname, addr in ((self.server_ns, self.server_if, "192.168.0.3/23"),
                                 (self.peer_ns, self.peer_if, "192.168.0.1/23")):
            run("ip", "netns", "exec", ns, "ip", "link", "set", ifname, "mtu", "1600")
            run("ip", "netns", "exec", ns, "ip", "addr", "add", addr, "dev", ifname)
            run("ip", "netns", "exec", ns, "ip", "link", "set", ifname, "up")
            run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        run("ip", "netns", "exec", self.peer_ns, "ethtool", "-K", self.peer_if, "tx", "off")
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", self.server_ns, SYSTEM_PYTHON, "-m", "pyftpdlib", "-i",
             "192.168.0.3", "-p", "21", "-w", "-d", self.root, "-u", USER, "-P", PASSWORD],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            r = run("ip", "netns", "exec", self.peer_ns, "curl", "-sS", "-m", "2",
                    f"ftp://{USER}:{PASSWORD}@192.168.0.3/", check=False)
            if r.returncode == 0:
                return
            time.sleep(0.2)
        raise RuntimeError("pyftpdlib did not answer")

    def stop(self):
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            self.server.wait(timeout=10)
        if self.built:
            for ns in (self.server_ns, self.peer_ns):
                run("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.root, ignore_errors=True)


def transfers(peer_ns, op, path, count):
    r = run("ip", "netns", "exec", peer_ns, SYSTEM_PYTHON, "-c", CLIENT, "192.168.0.3", op, path,
            str(count), USER, PASSWORD, timeout=600)
    out = json.loads(r.stdout)
    if not out["same"]:
        raise RuntimeError(f"a fetched file differs from the stored one ({peer_ns})")
    return out["times"]


def nearest_rank(values, p):
    ordered = sorted(values)
    k = max(1, -(-len(ordered) * p // 100))
    return ordered[int(k) - 1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--transfers", type=int, default=4, help="per direction, target and round")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("ftp_bench: needs root for network namespaces")
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import pyftpdlib"], capture_output=True)
    if probe.returncode != 0:
        sys.exit("ftp_bench: python3-pyftpdlib is missing: run scripts/install-deps")
    os.environ["QALMORE_SIM"] = os.path.join(args.build, "qalmore-sim")
    os.environ["QALMORE_FLASH"] = os.path.join(args.build, "tools", "qalmore-flash")

    work = tempfile.mkdtemp(prefix="qalmore-ftp-bench-")
    path = os.path.join(work, "largest.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(LARGEST))

    device = Lab("ftp-bench", work)
    other = PyftpdlibLab()
    times = {(t, op): [] for t in ("device", "pyftpdlib") for op in ("up", "down")}
    try:
        device.build()
        device.start_tcpdump()
        device.make_flash_image()  # an erased file area: file 0 takes all of it
        device.start_sim(capture=False)
        other.start()
        targets = [("device", device.peer_ns), ("pyftpdlib", other.peer_ns)]
        # A first store on each, so that every fetch finds the file.
        for _, ns in targets:
            transfers(ns, "up", path, 1)
        for r in range(args.rounds):
            order = targets if r % 2 == 0 else targets[::-1]
            for op in ("up", "down"):
                for name, ns in order:
                    times[(name, op)] += transfers(ns, op, path, args.transfers)
            print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)
    finally:
        device.finish(failed=False)
        other.stop()
        shutil.rmtree(work, ignore_errors=True)

    mb = LARGEST / 1e6
    print(f"file of {LARGEST} bytes, {args.rounds} rounds of {args.transfers} transfers per "
          f"direction and target, passive mode")
    print(f"{'direction':<10}{'target':<11}{'median s':>10}{'p99 s':>10}{'MB/s (median)':>15}"
          f"{'MB/s (p99)':>12}")
    medians = {}
    for op, label in (("up", "store"), ("down", "fetch")):
        for name in ("device", "pyftpdlib"):
            t = times[(name, op)]
            median = nearest_rank(t, 50)
            p99 = nearest_rank(t, 99)
            medians[(name, op)] = median
            print(f"{label:<10}{name:<11}{median:>10.4f}{p99:>10.4f}{mb / median:>15.2f}"
                  f"{mb / p99:>12.2f}")
    for op, label in (("up", "store"), ("down", "fetch")):
        ratio = medians[("pyftpdlib", op)] / medians[("device", op)]
        print(f"device/pyftpdlib throughput, {label}: {ratio:.3f}")


if __name__ == "__main__":
    main()
