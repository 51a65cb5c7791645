#!/usr/bin/python3
"""Ping round trip and flood rate of the simulated device, a bare libpcap echo responder and a
Linux host, in one run (as root).

Three labs like the end-to-end tests' (tests/e2e/lab.py): each is a pair of network
namespaces joined by an identical veth pair. In the first the simulator is bridged to the
far end; in the second the far end is bench/pcap_echo, which answers ARP and ping through
libpcap and nothing else (the floor for any pcap-bridged responder); in the third the far
end is a plain Linux namespace holding the same address. The same ping load goes to each,
the targets taking turns within each round so that a busy moment of the machine falls on
all alike, then a flood (ping -f) of fixed length to each; the medians, 99th percentiles,
flood replies per second and the ratios are printed. All traffic stays inside the
namespaces; the run ends by itself.

    sudo /usr/bin/python3 bench/lab_ping.py [--count 1000] [--rounds 5] [--interval 0.01]
                                            [--flood 5] [--build build]
"""

import argparse
import os
import platform
import re
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from lab import DEVICE_IP, LAB_MAC, Lab, mac_colons  # noqa: E402

REPLY = re.compile(r"icmp_seq=(\d+) ttl=\d+ time=([\d.]+) ms")
FLOOD = re.compile(r"(\d+) packets transmitted, (\d+) received.*time (\d+)ms")
TARGETS = ("device", "echo", "linux")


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


def flood_round(lab, seconds, size):
    """Replies per second of a ping flood that lasts `seconds`."""
    result = lab.peer("ping", "-n", "-q", "-f", "-w", str(seconds), "-s", str(size),
                      DEVICE_IP, check=False, timeout=seconds + 30)
    found = FLOOD.search(result.stdout)
    if found is None:
        return 0.0
    return int(found.group(2)) / (int(found.group(3)) / 1000.0)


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
    parser.add_argument("--flood", type=int, default=5, help="seconds of flood per round and "
                        "target; 0 for none")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    sim = os.path.join(args.build, "qalmore-sim")
    flash = os.path.join(args.build, "tools", "qalmore-flash")
    echo = os.path.join(args.build, "bench", "pcap_echo")
    if os.geteuid() != 0:
        sys.exit("lab_ping: needs root for network namespaces")
    for tool in (sim, flash, echo):
        if not os.access(tool, os.X_OK):
            sys.exit(f"lab_ping: {tool} is missing: build first (scripts/build)")
    if args.count < args.rounds or args.rounds < 1:
        sys.exit("lab_ping: --count must be at least --rounds, and --rounds at least 1")
    os.environ["QALMORE_SIM"] = sim
    os.environ["QALMORE_FLASH"] = flash
    # SIGTERM ends the run like Ctrl-C: the namespaces are removed on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    artifacts = tempfile.mkdtemp(prefix="qalmore-bench-")
    labs = {name: Lab(f"bench-{name}", artifacts_root=artifacts) for name in TARGETS}
    responder = None
    failed = True
    try:
        for lab in labs.values():
            lab.build()
        device, floor, linux = labs["device"], labs["echo"], labs["linux"]
        # The Linux target: the far end of its pair holds the device's address.
        linux.ns(linux.dev_ns, "ip", "addr", "add", DEVICE_IP + "/23", "dev", linux.dev_if)
        linux.ns(linux.dev_ns, "ip", "link", "set", "lo", "up")
        linux_mac = linux.ns(linux.dev_ns, "cat",
                             f"/sys/class/net/{linux.dev_if}/address").stdout.strip()
        # The floor: the echo responder on the far end of its pair, the lab's MAC.
        responder = subprocess.Popen(["ip", "netns", "exec", floor.dev_ns, echo, floor.dev_if,
                                      LAB_MAC, DEVICE_IP], stderr=subprocess.PIPE, text=True)
        if "answering" not in responder.stderr.readline():
            raise RuntimeError("pcap_echo did not start")
        device.make_flash_image()
        # No capture file: writing each frame to it would be timed too.
        device.start_sim(capture=False)
        pin_neighbour(device, mac_colons(device.device_mac))
        pin_neighbour(floor, mac_colons(LAB_MAC))
        pin_neighbour(linux, linux_mac)
        for lab in labs.values():
            ping_round(lab, 20, args.interval, args.size)  # warm-up, not counted

        times = {name: [] for name in TARGETS}
        lost = {name: 0 for name in TARGETS}
        floods = {name: [] for name in TARGETS}
        per_round = args.count // args.rounds
        for r in range(args.rounds):
            n = per_round if r < args.rounds - 1 else args.count - per_round * (args.rounds - 1)
            order = TARGETS[r % 3:] + TARGETS[:r % 3]
            for name in order:
                t, missing = ping_round(labs[name], n, args.interval, args.size)
                times[name] += t
                lost[name] += missing
            if args.flood > 0:
                for name in order:
                    floods[name].append(flood_round(labs[name], args.flood, args.size))
        failed = False
    finally:
        if responder is not None and responder.poll() is None:
            responder.terminate()
            responder.wait(timeout=10)
        for lab in labs.values():
            lab.finish(failed=failed)
        if not failed:
            os.rmdir(artifacts)

    print(f"machine: {machine()}")
    print(f"load: {args.count} pings of {args.size} data bytes to each target, "
          f"{args.interval * 1000:g} ms apart, in {args.rounds} alternating rounds"
          + (f"; then {args.flood} s of flood per round and target" if args.flood else ""))
    print(f"{'target':8} {'replies':>8} {'lost':>5} {'median ms':>10} {'p99 ms':>8} "
          f"{'min ms':>7} {'max ms':>7} {'flood/s':>9}")
    stats = {}
    for name in TARGETS:
        t = times[name]
        flood = percentile(floods[name], 50) if floods[name] else 0.0
        if not t:
            print(f"{name:8} {0:8} {lost[name]:5}  no replies")
            continue
        stats[name] = (percentile(t, 50), percentile(t, 99), flood)
        print(f"{name:8} {len(t):8} {lost[name]:5} {stats[name][0]:10.3f} {stats[name][1]:8.3f} "
              f"{min(t):7.3f} {max(t):7.3f} {flood:9.0f}")
    for other in ("echo", "linux"):
        if "device" in stats and other in stats:
            d, o = stats["device"], stats[other]
            line = f"device/{other}: median {d[0] / o[0]:.2f}, p99 {d[1] / o[1]:.2f}"
            if o[2]:
                line += f", flood replies {d[2] / o[2]:.2f}"
            print(line)


if __name__ == "__main__":
    main()
