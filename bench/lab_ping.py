#!/usr/bin/python3
"""Ping round trip of the simulated device against a Linux host, in one run (as root).

Two labs like the end-to-end tests' (tests/e2e/lab.py): each is a pair of network
namespaces joined by an identical veth pair. In the first the simulator is bridged to the
far end; in the second the far end is a plain Linux namespace holding the same address.
The same ping load goes to both, in alternating rounds so that a busy moment of the
machine falls on both alike, and the medians, 99th percentiles and device/Linux ratios
are printed. All traffic stays inside the namespaces; the run ends by itself.

    sudo /usr/bin/python3 bench/lab_ping.py [--count 1000] [--rounds 5] [--interval 0.01]
"""

import argparse
import os
import platform
import re
import signal
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from lab import DEVICE_IP, Lab, mac_colons  # noqa: E402

REPLY = re.compile(r"icmp_seq=(\d+) ttl=\d+ time=([\d.]+) ms")


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))  # ceil(n * p / 100)
    return ordered[int(rank) - 1]


def pin_neighbour(lab, mac):
    # Both peers know the far end for good: no ARP exchange lands inside the figures.
    lab.peer("ip", "neigh", "replace", DEVICE_IP, "lladdr", mac, "nud", "permanent",
             "dev", lab.peer_if)


def ping_round(lab, count, interval, size):
    """Round-trip times in ms of `count` pings, and the number lost."""
    result = lab.peer("ping", "-n", "-c", str(count), "-i", str(interval), "-s", str(size),
                      "-W", "1", DEVICE_IP, check=False,
                      timeout=count * (interval + 0.05) + 30)
    times = [float(t) for _, t in REPLY.findall(result.stdout)]
    return times, count - len(times)


def machine():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=1000, help="pings to each target")
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds")
    parser.add_argument("--interval", type=float, default=0.01, help="seconds between pings")
    parser.add_argument("--size", type=int, default=56, help="ping data bytes")
    parser.add_argument("--sim", default=os.path.join(ROOT, "build", "qalmore-sim"))
    parser.add_argument("--flash", default=os.path.join(ROOT, "build", "tools", "qalmore-flash"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("lab_ping: needs root for network namespaces")
    for tool in (args.sim, args.flash):
        if not os.access(tool, os.X_OK):
            sys.exit(f"lab_ping: {tool} is missing: build first (scripts/build)")
    if args.count < args.rounds or args.rounds < 1:
        sys.exit("lab_ping: --count must be at least --rounds, and --rounds at least 1")
    os.environ["QALMORE_SIM"] = args.sim
    os.environ["QALMORE_FLASH"] = args.flash
    # SIGTERM ends the run like Ctrl-C: the namespaces are removed on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    artifacts = tempfile.mkdtemp(prefix="qalmore-bench-")
    device = Lab("bench-device", artifacts_root=artifacts)
    linux = Lab("bench-linux", artifacts_root=artifacts)
    failed = True
    try:
        device.build()
        linux.build()
        # The Linux target: the far end of the second pair holds the device's address.
        linux.ns(linux.dev_ns, "ip", "addr", "add", DEVICE_IP + "/23", "dev", linux.dev_if)
        linux.ns(linux.dev_ns, "ip", "link", "set", "lo", "up")
        linux_mac = linux.ns(linux.dev_ns, "cat",
                             f"/sys/class/net/{linux.dev_if}/address").stdout.strip()
        device.make_flash_image()
        # No capture file: writing each frame to it would be timed too.
        device.start_sim(capture=False)
        pin_neighbour(device, mac_colons(device.device_mac))
        pin_neighbour(linux, linux_mac)
        for lab in (device, linux):
            ping_round(lab, 20, args.interval, args.size)  # warm-up, not counted

        times = {"device": [], "linux": []}
        lost = {"device": 0, "linux": 0}
        per_round = args.count // args.rounds
        for r in range(args.rounds):
            n = per_round if r < args.rounds - 1 else args.count - per_round * (args.rounds - 1)
            for name, lab in (("device", device), ("linux", linux)):
                t, missing = ping_round(lab, n, args.interval, args.size)
                times[name] += t
                lost[name] += missing
        failed = False
    finally:
        device.finish(failed=failed)
        linux.finish(failed=failed)
        if not failed:
            os.rmdir(artifacts)

    print(f"machine: {machine()}")
    print(f"load: {args.count} pings of {args.size} data bytes to each target, "
          f"{args.interval * 1000:g} ms apart, in {args.rounds} alternating rounds")
    print(f"{'target':8} {'replies':>8} {'lost':>5} {'median ms':>10} {'p99 ms':>8} "
          f"{'min ms':>7} {'max ms':>7}")
    stats = {}
    for name in ("device", "linux"):
        t = times[name]
        if not t:
            print(f"{name:8} {0:8} {lost[name]:5}  no replies")
            continue
        stats[name] = (percentile(t, 50), percentile(t, 99))
        print(f"{name:8} {len(t):8} {lost[name]:5} {stats[name][0]:10.3f} {stats[name][1]:8.3f} "
              f"{min(t):7.3f} {max(t):7.3f}")
    if len(stats) == 2:
        print(f"device/linux: median {stats['device'][0] / stats['linux'][0]:.2f}, "
              f"p99 {stats['device'][1] / stats['linux'][1]:.2f}")


if __name__ == "__main__":
    main()
