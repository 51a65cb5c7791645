#!/usr/bin/python3
"""Fleets on one local VDE switch: how many devices one machine runs, and what they cost.

For each N of --counts, in a network namespace of its own: `qalmore-fleet up N` with a
switch of its own and addresses from 10.20.0.10/16, a tap in the namespace plugged into the
switch with vde_plug (10.20.0.1), and then:

- up: seconds until `qalmore-fleet up` returned (every device answers its control socket);
  net: seconds from the same start until every device has answered one ping from the tap;
- idle CPU: user + system time of every device and of the switch (from /proc) over
  --idle-seconds with no traffic, in % of one core, for the whole fleet;
- PSS: the fleet's proportional set size (smaps_rollup), devices and switch;
- ping within 1 s: one echo request to every device, at most 20 unanswered at a time,
  and the share answered within 1 s; then again as one burst, all 1 ms apart;
- page: the share of devices that serve their main page (HTTP GET /, 16 clients at once,
  5 s each);
- ping median: 20 echo requests in turn to each of --sample devices picked at random, the
  median and the 99th percentile (nearest rank) of all round trips;
- ARP: --arps broadcast ARP requests for an address nobody holds, 1 ms apart, from the
  tap; the fleet's CPU time over that second and the next beyond its idle rate, per
  broadcast and in total.

It measures; it asserts nothing. A step stops before it starts when the machine has not
memory enough left for it, and says so. Run as root from the repository:
    sudo bench/fleet_bench.py [--build build] [--counts 10,100,500,1000] [--idle-seconds 60]
        [--backends vde,pcap] [--cpus 0,1]
"""

import argparse
import concurrent.futures
import json
import os
import random
import secrets
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FLEET = os.path.join(ROOT, "tools", "qalmore-fleet")
TAP = "fb0"
TAP_ADDRESS = "10.20.0.1"
FIRST = "10.20.0.10"
PREFIX = 16
UNUSED = "10.20.255.250"
TICKS = os.sysconf("SC_CLK_TCK")


def run(*cmd, check=True, timeout=600, **kw):
    return subprocess.run(list(cmd), check=check, timeout=timeout, capture_output=True, text=True,
                          **kw)


def ip_text(n):
    return socket.inet_ntoa(struct.pack(">I", n))


def addresses(n):
    first = struct.unpack(">I", socket.inet_aton(FIRST))[0]
    return [ip_text(first + i) for i in range(n)]


# --- probes, run inside the namespace (as root: raw sockets) ----------------------------------

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f">{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def echo(ident, seq):
    header = struct.pack(">BBHHH", 8, 0, 0, ident, seq)
    payload = b"qalmore-fleet-bench".ljust(32, b".")
    return struct.pack(">BBHHH", 8, 0, checksum(header + payload), ident, seq) + payload


class Pinger:
    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.s.setblocking(False)
        self.ident = os.getpid() & 0xFFFF
        self.seq = 0
        self.sent = {}  # seq -> (target, time)

    def send(self, target):
        self.seq = (self.seq + 1) & 0xFFFF
        self.sent[self.seq] = (target, time.monotonic())
        for _ in range(100):
            try:
                self.s.sendto(echo(self.ident, self.seq), (target, 0))
                return self.seq
            except BlockingIOError:
                select.select([], [self.s], [], 0.01)
            except OSError:
                break  # e.g. no room for more unresolved neighbours: this one is lost
        return self.seq

    def replies(self, until):
        """(target, rtt) of every echo reply until `until` (monotonic)."""
        got = []
        while True:
            now = time.monotonic()
            if now >= until:
                return got
            r, _, _ = select.select([self.s], [], [], until - now)
            if not r:
                continue
            while True:
                try:
                    data, _ = self.s.recvfrom(2048)
                except BlockingIOError:
                    break
                ihl = (data[0] & 0x0F) * 4
                kind, _code, _sum, ident, seq = struct.unpack(">BBHHH", data[ihl:ihl + 8])
                if kind == 0 and ident == self.ident and seq in self.sent:
                    target, at = self.sent.pop(seq)
                    got.append((target, time.monotonic() - at))


def probe_all(targets, start_epoch, deadline_s):
    """Seconds from start_epoch until every target answered one ping; the silent ones."""
    p = Pinger()
    waiting = set(targets)
    last = None
    end = time.monotonic() + deadline_s
    while waiting and time.monotonic() < end:
        for t in sorted(waiting):
            p.send(t)
            time.sleep(0.0005)
        for t, _ in p.replies(time.monotonic() + 1.0):
            if t in waiting:
                waiting.discard(t)
                last = time.time()
    return {"seconds": None if last is None else last - start_epoch, "silent": sorted(waiting)}


def probe_once(targets, window):
    """One echo request to every target, at most `window` unanswered at a time, each given
    1 s; window 0: all of them 1 ms apart, as one burst."""
    p = Pinger()
    answered = set()
    if window == 0:
        for t in targets:
            p.send(t)
            time.sleep(0.001)
        answered = {t for t, rtt in p.replies(time.monotonic() + 1.0) if rtt <= 1.0}
        return {"answered": len(answered), "of": len(targets)}
    todo = list(targets)
    waiting = {}  # target -> deadline
    while todo or waiting:
        while todo and len(waiting) < window:
            t = todo.pop()
            p.send(t)
            waiting[t] = time.monotonic() + 1.0
        for t, rtt in p.replies(min(waiting.values()) if waiting else time.monotonic()):
            if t in waiting and rtt <= 1.0:
                answered.add(t)
                del waiting[t]
        now = time.monotonic()
        for t in [t for t, d in waiting.items() if d <= now]:
            del waiting[t]
    return {"answered": len(answered), "of": len(targets)}


def probe_rtt(targets, count):
    p = Pinger()
    rtts = []
    for t in targets:
        for _ in range(count):
            p.send(t)
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                got = p.replies(min(end, time.monotonic() + 0.05))
                if got:
                    rtts.extend(rtt for _, rtt in got)
                    break
    rtts.sort()
    return {"median_ms": statistics.median(rtts) * 1000 if rtts else None,
            "p99_ms": rtts[max(0, int(len(rtts) * 0.99 + 0.999) - 1)] * 1000 if rtts else None,
            "samples": len(rtts), "sent": len(targets) * count}


def fetch(target):
    try:
        with socket.create_connection((target, 80), timeout=5) as s:
            s.settimeout(5)
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return b"<html" in data.lower()
    except OSError:
        return False


def probe_pages(targets):
    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        ok = sum(pool.map(fetch, targets))
    return {"served": ok, "of": len(targets)}


def probe_arp(count):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((TAP, 0))
    mac = bytes.fromhex(open(f"/sys/class/net/{TAP}/address").read().strip().replace(":", ""))
    frame = (b"\xff" * 6 + mac + b"\x08\x06" +
             struct.pack(">HHBBH", 1, 0x0800, 6, 4, 1) + mac + socket.inet_aton(TAP_ADDRESS) +
             b"\0" * 6 + socket.inet_aton(UNUSED))
    start = time.monotonic()
    for i in range(count):
        s.send(frame)
        pause = start + (i + 1) * 0.001 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    return {"sent": count, "seconds": time.monotonic() - start}


def probe_main(argv):
    kind, job = argv[0], json.loads(argv[1])
    if kind == "all":
        out = probe_all(job["targets"], job["start"], job["deadline"])
    elif kind == "once":
        out = probe_once(job["targets"], job["window"])
    elif kind == "rtt":
        out = probe_rtt(job["targets"], job["count"])
    elif kind == "pages":
        out = probe_pages(job["targets"])
    else:
        out = probe_arp(job["count"])
    print(json.dumps(out))


# --- the host side ------------------------------------------------------------------------------

def probe(ns, kind, job, timeout=900):
    r = run("ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--probe", kind,
            json.dumps(job), timeout=timeout, check=False)
    if r.returncode != 0:
        raise RuntimeError(f"probe {kind} failed: " + r.stderr.strip()[-2000:])
    return json.loads(r.stdout)


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except FileNotFoundError:
            pass
    return total / TICKS


def pss_mb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total / 1024


def available_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024
    return 0


CPUS = []  # --cpus: taskset's list, for every process of a fleet


def pinned(cmd):
    return ["taskset", "-c", CPUS[0]] + cmd if CPUS else cmd


def fleet(env, ns, *args, timeout=900):
    return run(*pinned(["ip", "netns", "exec", ns, sys.executable, FLEET, *args]), env=env,
               timeout=timeout, check=False)


class VdeFleet:
    """qalmore-fleet up N with a switch of its own; a tap plugged into it by vde_plug."""
    name = "VDE switch"

    def __init__(self, n, build, ns, folder):
        self.n, self.ns, self.folder = n, ns, folder
        self.env = dict(os.environ, QALMORE_SIM=os.path.join(build, "qalmore-sim"),
                        QALMORE_FLASH=os.path.join(build, "tools", "qalmore-flash"))
        self.fleet_dir = os.path.join(folder, "fleet")
        self.plug = None

    def up(self):
        r = fleet(self.env, self.ns, "up", str(self.n), self.fleet_dir, "--first-ip",
                  f"{FIRST}/{PREFIX}")
        return None if r.returncode == 0 else (r.stderr.strip().splitlines() or ["up failed"])[-1]

    def reach(self):
        ns = self.ns
        self.plug = subprocess.Popen(["ip", "netns", "exec", ns, "vde_plug",
                                      f"vde://{self.fleet_dir}/switch", f"tap://{TAP}"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while run("ip", "netns", "exec", ns, "ip", "link", "show", TAP, check=False).returncode:
            if time.monotonic() > deadline:
                raise RuntimeError("vde_plug made no tap")
            time.sleep(0.05)
        run("ip", "netns", "exec", ns, "ip", "addr", "add", f"{TAP_ADDRESS}/{PREFIX}", "dev", TAP)
        run("ip", "netns", "exec", ns, "ip", "link", "set", TAP, "up")
        return ns

    def pids(self):
        with open(os.path.join(self.fleet_dir, "switch.pid")) as f:
            switch = [int(f.read())]
        devices = []
        for name in sorted(os.listdir(self.fleet_dir)):
            try:
                with open(os.path.join(self.fleet_dir, name, "pid")) as f:
                    devices.append(int(f.read().split()[0]))
            except (FileNotFoundError, NotADirectoryError):
                pass
        return devices, switch

    def down(self):
        r = fleet(self.env, self.ns, "down", self.fleet_dir)
        if self.plug is not None and self.plug.poll() is None:
            self.plug.send_signal(signal.SIGTERM)
            self.plug.wait(timeout=10)
        return (r.stdout.strip().splitlines() or [""])[-1]


class PcapFleet:
    """One libpcap bridge per device: a veth pair each, whose other ends are ports of two
    Linux bridges joined by a veth pair (a bridge takes at most 1,023 ports); the client's
    veth on the first bridge, in a namespace of its own. Images as qalmore-fleet makes them."""
    name = "libpcap bridges"
    PER_BRIDGE = 1000

    def __init__(self, n, build, ns, folder):
        self.n, self.ns, self.folder, self.build = n, ns, folder, build
        self.client = ns + "c"
        self.procs = []

    def sh(self, ns, script):
        run("ip", "netns", "exec", ns, "sh", "-e", "-c", script, timeout=1800)

    def up(self):
        ns, n = self.ns, self.n
        # The first bridge takes the client and half the devices, the second the rest.
        half = (n + 1) // 2
        lines = ["ip link add br0 type bridge", "ip link set br0 up",
                 "ip link add br1 type bridge", "ip link set br1 up",
                 "ip link add bj0 type veth peer name bj1",
                 "ip link set bj0 master br0 up", "ip link set bj1 master br1 up"]
        for i in range(n):
            b = 0 if i < half else 1
            lines += [f"ip link add vd{i} mtu 1600 type veth peer name vp{i}",
                      f"ip link set vp{i} master br{b} up", f"ip link set vd{i} up"]
        with tempfile.NamedTemporaryFile("w", suffix=".batch", delete=False) as f:
            f.write("\n".join(line[3:] for line in lines) + "\n")  # `ip -batch` lines
        run("ip", "netns", "exec", ns, "ip", "-batch", f.name, timeout=1800)
        os.unlink(f.name)
        run("ip", "netns", "add", self.client)
        run("ip", "link", "add", TAP, "netns", self.client, "type", "veth", "peer", "name", "vc0",
            "netns", ns)
        self.sh(ns, "ip link set vc0 master br0 up")
        self.sh(self.client, f"ip link set lo up; ip addr add {TAP_ADDRESS}/{PREFIX} dev {TAP}; "
                f"ip link set {TAP} up; ethtool -K {TAP} tx off >/dev/null")
        flash = os.path.join(self.build, "tools", "qalmore-flash")
        image = os.path.join(self.build, "web", "FLASH_LPC23XX.ini")
        ips = addresses(n)
        tag = secrets.token_bytes(3)

        def prepare(i):
            work = os.path.join(self.folder, f"dev{i + 1:04d}")
            os.mkdir(work)
            target = os.path.join(work, "FLASH_LPC23XX.ini")
            shutil.copyfile(image, target)
            mac = "02-" + "-".join(f"{b:02x}" for b in tag + bytes([(i + 1) >> 8, (i + 1) & 0xFF]))
            run(flash, "set-network", target, "--mac", mac, "--ip", ips[i], "--mask", "255.255.0.0")
            run(flash, "set-user", target, "--device-name", f"DEV{i + 1:03d}")
            return work

        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            self.works = list(pool.map(prepare, range(n)))
        sim = os.path.join(self.build, "qalmore-sim")
        for i, work in enumerate(self.works):
            self.procs.append(subprocess.Popen(
                pinned(["ip", "netns", "exec", ns, sim, "--headless", "--quiet", "--nic", f"vd{i}",
                        "--workdir", work, "--control", os.path.join(work, "control")]),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # Until every device answers its control socket, as qalmore-fleet waits.
        pending = list(self.works)
        deadline = time.monotonic() + 300
        while pending and time.monotonic() < deadline:
            still = []
            for work in pending:
                try:
                    with socket.socket(socket.AF_UNIX) as s:
                        s.settimeout(1)
                        s.connect(os.path.join(work, "control"))
                        s.sendall(b'{"cmd":"status"}\n')
                        if b'"ok":true' not in s.recv(4096):
                            still.append(work)
                except OSError:
                    still.append(work)
            pending = still
            if pending:
                time.sleep(0.05)
        return f"{len(pending)} devices never answered their control socket" if pending else None

    def reach(self):
        return self.client

    def pids(self):
        return [p.pid for p in self.procs], []

    def down(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        saved = sum(1 for p in self.procs if p.returncode == 0)
        run("ip", "netns", "del", self.client, check=False)
        return f"{saved} of {len(self.procs)} devices ended with status 0"


def measure(kind, n, build, idle_seconds, sample, arps):
    token = secrets.token_hex(4)
    fleet_ns = f"qlm-fb-{token}"
    folder = tempfile.mkdtemp(prefix=f"qalmore-fleet-bench-{n}-")
    result = {"n": n, "backend": kind.name}
    run("ip", "netns", "add", fleet_ns)
    target = kind(n, build, fleet_ns, folder)
    try:
        for key in ("all", "default"):
            run("ip", "netns", "exec", fleet_ns, "sysctl", "-qw",
                f"net.ipv6.conf.{key}.disable_ipv6=1")
        run("ip", "netns", "exec", fleet_ns, "ip", "link", "set", "lo", "up")
        start_epoch, t0 = time.time(), time.monotonic()
        failure = target.up()
        result["up_s"] = time.monotonic() - t0
        if failure is not None:
            result["stopped_by"] = failure
            return result
        ns = target.reach()
        targets = addresses(n)
        first = probe(ns, "all", {"targets": targets, "start": start_epoch, "deadline": 120})
        result["net_s"] = first["seconds"]
        result["silent"] = len(first["silent"])
        devices, switch = target.pids()
        time.sleep(5)  # the start-up's own traffic settles
        c0, s0, w0 = cpu_seconds(devices), cpu_seconds(switch), time.monotonic()
        time.sleep(idle_seconds)
        c1, s1, w1 = cpu_seconds(devices), cpu_seconds(switch), time.monotonic()
        idle_rate = (c1 - c0 + s1 - s0) / (w1 - w0)
        result["idle_cpu_pct"] = 100 * (c1 - c0) / (w1 - w0)
        result["idle_switch_pct"] = 100 * (s1 - s0) / (w1 - w0)
        result["pss_mb"] = pss_mb(devices)
        result["switch_pss_mb"] = pss_mb(switch)

        once = probe(ns, "once", {"targets": targets, "window": 20})
        result["ping_1s_share"] = once["answered"] / once["of"]
        burst = probe(ns, "once", {"targets": targets, "window": 0})
        result["ping_burst_share"] = burst["answered"] / burst["of"]
        pages = probe(ns, "pages", {"targets": targets})
        result["page_share"] = pages["served"] / pages["of"]
        picked = random.Random(n).sample(targets, min(sample, n))
        rtt = probe(ns, "rtt", {"targets": picked, "count": 20})
        result["ping_median_ms"] = rtt["median_ms"]
        result["ping_p99_ms"] = rtt["p99_ms"]

        time.sleep(2)
        a0, b0, w0 = cpu_seconds(devices), cpu_seconds(switch), time.monotonic()
        probe(ns, "arp", {"count": arps})
        time.sleep(1)
        a1, b1, w1 = cpu_seconds(devices), cpu_seconds(switch), time.monotonic()
        extra = (a1 - a0 + b1 - b0) - idle_rate * (w1 - w0)
        result["arp_cpu_s"] = extra
        result["arp_switch_cpu_s"] = b1 - b0
        result["arp_us_per_broadcast"] = extra / arps * 1e6
        return result
    finally:
        result["down"] = target.down()
        run("ip", "netns", "del", fleet_ns, check=False)
        shutil.rmtree(folder, ignore_errors=True)


def row(r):
    def f(key, fmt):
        v = r.get(key)
        return "-" if v is None else fmt.format(v)
    return (f"| {r['backend']} | {r['n']} | {f('up_s', '{:.1f}')} | {f('net_s', '{:.1f}')} | "
            f"{f('idle_cpu_pct', '{:.2f}')} + {f('idle_switch_pct', '{:.2f}')} | "
            f"{f('pss_mb', '{:.0f}')} + {f('switch_pss_mb', '{:.1f}')} | "
            f"{f('ping_1s_share', '{:.1%}')} ({f('ping_burst_share', '{:.1%}')}) | "
            f"{f('page_share', '{:.1%}')} | "
            f"{f('ping_median_ms', '{:.2f}')} / {f('ping_p99_ms', '{:.2f}')} | "
            f"{f('arp_us_per_broadcast', '{:.0f}')} ({f('arp_cpu_s', '{:.2f}')} s, switch "
            f"{f('arp_switch_cpu_s', '{:.2f}')} s) |")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--probe":
        return probe_main(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--counts", default="10,100,500,1000")
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--sample", type=int, default=20)
    ap.add_argument("--arps", type=int, default=1000)
    ap.add_argument("--backends", default="vde", help="vde, pcap, or vde,pcap (taking turns)")
    ap.add_argument("--cpus", help="run every fleet on these CPUs only (taskset -c LIST), as on a "
                    "smaller machine")
    ap.add_argument("--json", help="also write the results to this file")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("fleet_bench: needs root (a namespace and a tap)")
    build = os.path.abspath(args.build)
    if args.cpus:
        CPUS.append(args.cpus)
    results = []
    print("| back end | N | up (s) | all answer ping (s) | idle CPU, % of a core: devices + switch | "
          "PSS MB: devices + switch | ping within 1 s (in one burst) | main page | ping median / p99 (ms) | "
          "ARP broadcast: µs of fleet CPU each (total) |")
    sys.stdout.flush()
    print("|---|---|---|---|---|---|---|---|---|---|")
    kinds = {"vde": VdeFleet, "pcap": PcapFleet}
    for n in (int(x) for x in args.counts.split(",")):
        # The back ends take turns at each N.
        for kind in (kinds[k] for k in args.backends.split(",")):
            need = n * 12 + 1024
            if available_mb() < need:
                r = {"n": n, "backend": kind.name, "stopped_by":
                     f"memory: {available_mb():.0f} MB available, about {need} MB needed"}
            else:
                r = measure(kind, n, build, args.idle_seconds, args.sample, args.arps)
            results.append(r)
            print(row(r) + (f" stopped: {r['stopped_by']}" if "stopped_by" in r else "")
                  + (f" ({r['silent']} never answered)" if r.get("silent") else ""), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
