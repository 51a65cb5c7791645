#!/usr/bin/python3
"""Network back ends: idle cost and the web server through each, side by side in one run.

Three simulators run at once with the same demo image and a 100 KB file, without capture
or display log: one bridged by libpcap to a veth pair between two fresh namespaces (the
lab's link), one on the user-mode network with forwards on 127.0.0.1, and one without a
network (the floor: the 50 ms tick alone).

- Idle: with no traffic at all, CPU time (user + system, from /proc) and context switches
  (every thread) per second of each simulator over --idle-seconds, the three measured over
  the same seconds.
- Web: one client opens a connection per request and reads each reply to its end, as
  bench/web_bench.py does: the small page (the main page) one request after the other,
  and the 100 KB file one transfer after the other, for --seconds each; the pcap bridge's
  client in the peer namespace, the user-mode network's on the host's loopback. The
  targets alternate within each of --rounds repetitions.

It prints medians over the rounds of requests per second and MB/s, the median and 99th
percentile (nearest rank) of the request times of all rounds, and the user/pcap ratios.
It measures; it asserts nothing. Run as root from the repository:
    sudo bench/netback_bench.py [--build build] [--seconds 5] [--rounds 3] [--idle-seconds 60]
"""

import argparse
import json
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from lab import DEVICE_IP, Lab, run  # noqa: E402
import usernet  # noqa: E402

SMALL = "/0Menu.htm"
LARGE = "/1.bin"
LARGE_SIZE = 100 * 1024
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Sequential GETs for a fixed time, each reply read to the end of its connection; prints
# the count, the bytes, the errors and every request's time.
CLIENT = r'''
import json, socket, sys, time
host, port, path, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
request = f"GET {path} HTTP/1.0\r\nHost: {host}\r\n\r\n".encode()
times, size, errors = [], 0, 0
start = time.monotonic()
stop = start + seconds
while time.monotonic() < stop:
    t0 = time.monotonic()
    try:
        s = socket.create_connection((host, port), timeout=5)
        s.sendall(request)
        n = 0
        while True:
            b = s.recv(65536)
            if not b:
                break
            n += len(b)
        s.close()
        times.append(time.monotonic() - t0)
        size += n
    except OSError:
        errors += 1
        time.sleep(0.01)
print(json.dumps({"times": times, "bytes": size, "errors": errors,
                  "seconds": time.monotonic() - start}))
'''


def proc_cpu(pid):
    """CPU seconds so far and context switches of every thread."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except FileNotFoundError:
            pass
    return cpu, switches


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return 0.0
    rank = max(1, int(-(-p * len(ordered) // 100)))
    return ordered[rank - 1]


def prepare_image(path, large):
    shutil.copy(usernet.default_image(), path)
    run(os.environ["QALMORE_FLASH"], "add", path, large, "--name", "1")


class PcapTarget:
    def __init__(self, work, large):
        self.lab = Lab("netback-bench", work)
        self.lab.build()
        prepare_image(os.path.join(self.lab.workdir, "FLASH_LPC23XX.ini"), large)
        # As the lab starts it, but without a capture file or the display log.
        self.lab.sim_out = open(self.lab.sim_out_path, "w")
        self.lab.sim_err = open(self.lab.sim_err_path, "w")
        self.lab.sim = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.dev_ns, os.environ["QALMORE_SIM"], "--headless",
             "--nic", self.lab.dev_if, "--workdir", self.lab.workdir],
            stdout=self.lab.sim_out, stderr=self.lab.sim_err)
        self.pid = self.lab.sim.pid  # ip netns exec execs the simulator
        self.lab.device_mac = "02-00-00-00-00-01"  # the default image's
        self.lab.wait_arp_reply()

    def measure(self, path, seconds):
        r = self.lab.peer(sys.executable, "-c", CLIENT, DEVICE_IP, "80", path, str(seconds),
                          timeout=seconds + 60)
        return json.loads(r.stdout)

    def stop(self):
        self.lab.finish(failed=False)


class UserTarget:
    def __init__(self, large):
        self.net = usernet.UserNet("netback-bench")
        prepare_image(self.net.image, large)
        self.net.start()
        self.net.wait_served()
        self.pid = self.net.pid

    def measure(self, path, seconds):
        r = subprocess.run([sys.executable, "-c", CLIENT, "127.0.0.1", str(self.net.web_port),
                            path, str(seconds)], capture_output=True, text=True,
                           timeout=seconds + 60, check=True)
        return json.loads(r.stdout)

    def stop(self):
        self.net.finish(failed=False)


class IdleTarget:
    """No network at all: what the tick costs by itself."""

    def __init__(self, work, large):
        self.dir = tempfile.mkdtemp(prefix="none-", dir=work)
        prepare_image(os.path.join(self.dir, "FLASH_LPC23XX.ini"), large)
        self.proc = subprocess.Popen(
            [os.environ["QALMORE_SIM"], "--headless", "--quiet", "--workdir", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("netback_bench: needs root for the pcap bridge's namespaces")
    os.environ["QALMORE_SIM"] = os.path.abspath(os.path.join(args.build, "qalmore-sim"))
    os.environ["QALMORE_FLASH"] = os.path.abspath(
        os.path.join(args.build, "tools", "qalmore-flash"))
    pwd.getpwnam(usernet.SIM_USER)

    work = tempfile.mkdtemp(prefix="qalmore-netback-bench-")
    os.chmod(work, 0o755)
    large = os.path.join(work, "large.bin")
    with open(large, "wb") as f:
        f.write(os.urandom(LARGE_SIZE))
    os.chmod(large, 0o644)
    targets = {}
    try:
        targets["pcap"] = PcapTarget(work, large)
        targets["user"] = UserTarget(large)
        targets["none"] = IdleTarget(work, large)
        time.sleep(3)  # past the start-up's own traffic (ARP, the first ticks)

        before = {name: (time.monotonic(), proc_cpu(t.pid)) for name, t in targets.items()}
        time.sleep(args.idle_seconds)
        idle = {}
        for name, t in targets.items():
            start, (cpu0, sw0) = before[name]
            elapsed = time.monotonic() - start
            cpu1, sw1 = proc_cpu(t.pid)
            idle[name] = (100 * (cpu1 - cpu0) / elapsed, (sw1 - sw0) / elapsed)
        targets.pop("none").stop()

        web = {name: {"small": [], "large": []} for name in ("pcap", "user")}
        for _ in range(args.rounds):
            for what, path in (("small", SMALL), ("large", LARGE)):
                for name in ("pcap", "user"):
                    web[name][what].append(targets[name].measure(path, args.seconds))
    finally:
        for t in targets.values():
            t.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"idle over {args.idle_seconds:.0f} s: CPU % of one core, context switches per s")
    for name in ("none", "pcap", "user"):
        cpu, sw = idle[name]
        print(f"  {name:<6}{cpu:>8.3f} %{sw:>10.1f} /s")

    def summary(runs, what):
        rates = []
        for r in runs:
            if what == "large":
                rates.append(r["bytes"] / r["seconds"] / 1e6)
            else:
                rates.append(len(r["times"]) / r["seconds"])
        times = [t for r in runs for t in r["times"]]
        return (statistics.median(rates), 1000 * statistics.median(times) if times else 0,
                1000 * percentile(times, 99), sum(len(r["times"]) for r in runs),
                sum(r["errors"] for r in runs))

    print(f"web, {args.rounds} rounds of {args.seconds:.0f} s per load and target:")
    print(f"  {'load':<20}{'target':<7}{'rate':>10}{'median ms':>11}{'p99 ms':>9}"
          f"{'replies':>9}{'errors':>8}")
    for what, unit in (("small", "req/s"), ("large", "MB/s")):
        s = {name: summary(web[name][what], what) for name in ("pcap", "user")}
        for name in ("pcap", "user"):
            rate, med, p99, n, err = s[name]
            label = "small page" if what == "small" else "100 KB file"
            print(f"  {label + ', ' + unit:<20}{name:<7}{rate:>10.2f}{med:>11.3f}{p99:>9.3f}"
                  f"{n:>9}{err:>8}")
        ratio = s["user"][0] / s["pcap"][0] if s["pcap"][0] else 0
        print(f"  {'':<20}user/pcap rate {ratio:.3f}, median time "
              f"{s['user'][1] / s['pcap'][1] if s['pcap'][1] else 0:.3f}")


if __name__ == "__main__":
    main()
