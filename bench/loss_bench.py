#!/usr/bin/python3
"""Loss benchmark: the device's web and FTP servers against busybox httpd and pyftpdlib on
the same lossy path, in the same run.

Each server sits at 192.168.0.3 behind its own veth pair between two fresh network
namespaces, set up alike (MTU 1600, transmit checksum offload off on the client end), and in
each client namespace the same nftables table drops 5% of the frames each way (`numgen
random mod 100 < 5`, input and output). The same curl in each client namespace fetches a
100 KB file by HTTP and by FTP and stores the same file by FTP (passive mode); every fetched
file is compared with the stored one. The targets take turns within each round (the first
of a round changes from round to round), so that a busy moment of the machine falls on both
alike. Per transfer and target it prints the median and the 99th percentile (nearest rank)
of curl's total time, and the device/Linux ratio of the medians. It measures; it asserts
nothing.

With --path vde the path is the VDE lab's instead: the server on one vde_switch, the client
on another, and wirefilter between them losing 5% and duplicating 1% of the frames each way
with 50 ms +- 10 ms of delay.

With --capture DIR, tcpdump records the client end of each path (every frame the server
sends, and the client's frames that passed the output rule), and the script then says where
the time of each kind of transfer went: the stalls, gaps of more than 0.5 s in which
nothing of that connection crossed the wire, how many and how long, and the frames repeated.

Run as root from the repository:
    sudo bench/loss_bench.py [--build build] [--path bridge|vde] [--rounds 5] [--loss 5]
                             [--capture DIR]
    bench/loss_bench.py --analyse DIR/device.pcap
"""

import argparse
import collections
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import loss_lab  # noqa: E402
from lab import SYSTEM_PYTHON, Lab, run  # noqa: E402

USER, PASSWORD = "ADMIN", "kBrovan"
SERVER = "192.168.0.3"
STALL = 0.5  # seconds of silence on a connection that count as a stall


def loss_table(percent):
    return f"""table inet loss {{
  chain in {{ type filter hook input priority 0; ip saddr {SERVER} numgen random mod 100 < {percent} counter drop; }}
  chain out {{ type filter hook output priority 0; ip daddr {SERVER} numgen random mod 100 < {percent} counter drop; }}
}}
"""


class LinuxLab:
    """The same namespaces and link as the device's lab; busybox httpd and pyftpdlib on the
    far end, serving one folder."""

    def __init__(self, file_path):
        token = os.urandom(4).hex()
        self.server_ns = f"qlm-ls-{token}"
        self.peer_ns = f"qlm-lp-{token}"
        self.server_if = f"qs{token}"
        self.peer_if = f"qc{token}"
        self.root = tempfile.mkdtemp(prefix="qalmore-loss-linux-")
        os.chmod(self.root, 0o755)
        shutil.copy(file_path, os.path.join(self.root, "1"))
        shutil.copy(file_path, os.path.join(self.root, "1.bin"))
        self.servers = []
        self.built = False

    def start(self):
        for ns in (self.server_ns, self.peer_ns):
            run("ip", "netns", "add", ns)
            self.built = True
            for key in ("all", "default"):
                run("ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{key}.disable_ipv6=1")
        run("ip", "link", "add", self.server_if, "netns", self.server_ns, "type", "veth",
            "peer", "name", self.peer_if, "netns", self.peer_ns)
        for ns, ifname, addr in ((self.server_ns, self.server_if, SERVER + "/23"),
                                 (self.peer_ns, self.peer_if, "192.168.0.1/23")):
            run("ip", "netns", "exec", ns, "ip", "link", "set", ifname, "mtu", "1600")
            run("ip", "netns", "exec", ns, "ip", "addr", "add", addr, "dev", ifname)
            run("ip", "netns", "exec", ns, "ip", "link", "set", ifname, "up")
            run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        run("ip", "netns", "exec", self.peer_ns, "ethtool", "-K", self.peer_if, "tx", "off")
        for cmd in (["busybox", "httpd", "-f", "-p", "80", "-h", self.root],
                    [SYSTEM_PYTHON, "-m", "pyftpdlib", "-i", SERVER, "-p", "21", "-w", "-d",
                     self.root, "-u", USER, "-P", PASSWORD]):
            self.servers.append(subprocess.Popen(["ip", "netns", "exec", self.server_ns, *cmd],
                                                 stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            r = self.peer("curl", "-sS", "-m", "2", f"ftp://{USER}:{PASSWORD}@{SERVER}/",
                          check=False)
            if r.returncode == 0:
                return
            time.sleep(0.2)
        raise RuntimeError("pyftpdlib did not answer")

    def peer(self, *cmd, **kw):
        return run("ip", "netns", "exec", self.peer_ns, *cmd, **kw)

    def stop(self):
        for p in self.servers:
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=10)
        if self.built:
            for ns in (self.server_ns, self.peer_ns):
                run("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.root, ignore_errors=True)


WIRE = ["-l", "5", "-D", "1", "-d", "50+10"]


class VdePath:
    """The lab module tests/e2e/test_loss_vde.py's wire: the server on one vde_switch, the
    client (a tap made by vde_plug, 192.168.0.1) on another, wirefilter between them. The
    server is the device (--net vde) or a namespace with a tap at 192.168.0.3 running
    busybox httpd and pyftpdlib."""

    def __init__(self, name, file_path, image_dir):
        from vde_lab import VdeLab, wait_for
        self.lab = lab = VdeLab(f"loss-bench-{name}")
        self.servers = []
        lab.build()
        device_side = lab.start_switch(path=os.path.join(lab.dir, "server-switch"))
        client_side = lab.start_switch(path=os.path.join(lab.dir, "client-switch"))
        pid_file = os.path.join(lab.dir, "wirefilter.pid")
        run(*lab.as_run_user(["wirefilter", "-v", f"{device_side}:{client_side}", *WIRE,
                              "--daemon", "--pidfile", pid_file]), timeout=30)
        wait_for(lambda: os.path.exists(pid_file), 10, "wirefilter")
        lab.processes.append((None, pid_file))
        lab.plug_tap(f"vde://{client_side}")
        self.ns, self.ifname = lab.ns, "vt0"
        if name == "device":
            d = lab.device("dev", SERVER, loss_lab.LAB_MAC, "LOSSY",
                           image=os.path.join(image_dir, "FLASH_LPC23XX.ini"))
            d.start(f"vde:{device_side}")
        else:
            server_ns = lab.ns + "s"
            lab.add_namespace(server_ns)
            lab.plug_tap(f"vde://{device_side}", tap="vs0", address=SERVER + "/23",
                         ns=server_ns)
            root = os.path.join(lab.dir, "root")
            os.mkdir(root)
            for n in ("1", "1.bin"):
                shutil.copy(file_path, os.path.join(root, n))
            for cmd in (["busybox", "httpd", "-f", "-p", "80", "-h", root],
                        [SYSTEM_PYTHON, "-m", "pyftpdlib", "-i", SERVER, "-p", "21", "-w",
                         "-d", root, "-u", USER, "-P", PASSWORD]):
                p = subprocess.Popen(["ip", "netns", "exec", server_ns, *cmd],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                lab.processes.append((p, None))
        lab.wait_pings(SERVER, timeout=60)

    def peer(self, *cmd, **kw):
        return self.lab.in_ns(*cmd, **kw)

    def stop(self):
        self.lab.finish(failed=False)


def curl_time(peer, directory, op, content):
    """One transfer by curl in the client namespace; its total time in seconds. The FTP
    server of the device takes one client: a refused connection (the last one still
    closing) is tried again and not timed."""
    back = os.path.join(directory, "back.bin")
    source = os.path.join(directory, "source.bin")
    if op == "http":
        args = ["--http0.9", "-o", back, f"http://{SERVER}/1"]
    elif op == "ftp get":
        args = ["-o", back, f"ftp://{USER}:{PASSWORD}@{SERVER}/1.bin"]
    else:
        args = ["-T", source, f"ftp://{USER}:{PASSWORD}@{SERVER}/1.bin"]
    for _ in range(100):
        r = peer("curl", "-sS", "--max-time", "300", "-w", "%{time_total}", *args, check=False,
                 timeout=320)
        if r.returncode != 7:
            break
        time.sleep(0.2)
    if r.returncode != 0:
        raise RuntimeError(f"{op}: curl ended with {r.returncode}: {r.stderr}")
    if op != "ftp store":
        with open(back, "rb") as f:
            if f.read() != content:
                raise RuntimeError(f"{op}: the file came back different")
    return float(r.stdout.strip().splitlines()[-1])


def nearest_rank(values, p):
    ordered = sorted(values)
    k = max(1, -(-len(ordered) * p // 100))
    return ordered[int(k) - 1]


def start_tcpdump(ns, ifname, path):
    p = subprocess.Popen(["ip", "netns", "exec", ns, "tcpdump", "-i", ifname, "-n",
                          "--immediate-mode", "-U", "-s", "200", "-w", path],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return p


def stop_tcpdump(p):
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
        p.wait(timeout=10)


def analyse(path):
    """Where each kind of connection spent its time: per kind, the connections, the content
    frames of the side that sends the content and how many of them repeat one sent before,
    and the stalls (gaps of more than STALL seconds in which nothing of that connection
    crossed the wire) by what ended them: a repeat by the server (its retransmission timer),
    a repeat by the client, or anything else (such as a control connection idle while the
    data connection works)."""
    fields = ["frame.time_epoch", "ip.src", "tcp.srcport", "tcp.dstport", "tcp.stream",
              "tcp.seq_raw", "tcp.len"]
    r = subprocess.run(["tshark", "-r", path, "-Y", "tcp", "-T", "fields",
                        *sum((["-e", f] for f in fields), [])],
                       capture_output=True, text=True, check=True)
    streams = collections.defaultdict(list)
    for line in r.stdout.splitlines():
        t, src, sport, dport, stream, seq, length = line.split("\t")
        streams[stream].append((float(t), src == SERVER, int(sport), int(dport), int(seq),
                                int(length)))
    kinds = collections.defaultdict(collections.Counter)
    stalls = collections.defaultdict(lambda: collections.defaultdict(list))
    for frames in streams.values():
        server_port = frames[0][2] if frames[0][1] else frames[0][3]
        server_bytes = sum(f[5] for f in frames if f[1])
        client_bytes = sum(f[5] for f in frames if not f[1])
        if server_port == 80:
            kind = "http"
        elif server_port == 21:
            kind = "ftp control"
        else:
            kind = "ftp data, fetch" if server_bytes >= client_bytes else "ftp data, store"
        k = kinds[kind]
        k["connections"] += 1
        k["seconds"] += frames[-1][0] - frames[0][0]
        sender_is_server = kind != "ftp data, store"
        seen = {True: set(), False: set()}
        previous = None
        for f in frames:
            repeat = f[5] > 0 and f[4] in seen[f[1]]
            if f[5] > 0:
                seen[f[1]].add(f[4])
                if f[1] == sender_is_server:
                    k["content frames"] += 1
                    k["repeats"] += repeat
            if previous is not None and f[0] - previous > STALL:
                ended_by = ("a server repeat" if repeat and f[1] else
                            "a client repeat" if repeat else "anything else")
                stalls[kind][ended_by].append(f[0] - previous)
            previous = f[0]
    out = []
    for kind in sorted(kinds):
        k = kinds[kind]
        parts = []
        for ended_by in ("a server repeat", "a client repeat", "anything else"):
            g = sorted(stalls[kind][ended_by])
            if g:
                parts.append(f"{len(g)} ended by {ended_by}, {sum(g):.1f} s (median "
                             f"{nearest_rank(g, 50):.2f} s, {g[0]:.2f} to {g[-1]:.2f} s)")
        out.append(f"{kind}: {k['connections']} connections, {k['seconds']:.1f} s; "
                   f"{k['content frames']} content frames, {k['repeats']} of them repeats; "
                   f"stalls over {STALL} s: " + ("; ".join(parts) or "none"))
    return out


def main():
    parser = argparse.ArgumentParser(description=" ".join(__doc__.splitlines()[:2]))
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--path", choices=("bridge", "vde"), default="bridge",
                        help="veth pairs with nftables dropping frames, or VDE switches "
                        "joined by wirefilter (5%% loss, 1%% duplicates, 50+10 ms delay)")
    parser.add_argument("--loss", type=int, default=5,
                        help="percent of frames nftables drops each way (--path bridge)")
    parser.add_argument("--capture", help="keep a capture of each path in this folder and "
                        "say where the time went")
    parser.add_argument("--analyse", metavar="PCAP", help="only say where the time went in "
                        "a capture this script kept")
    args = parser.parse_args()
    if args.analyse:
        for line in analyse(args.analyse):
            print(line)
        return
    if os.geteuid() != 0:
        sys.exit("loss_bench: needs root for network namespaces")
    needed = ("busybox", "curl") + (("nft",) if args.path == "bridge" else
                                      ("vde_switch", "vde_plug", "wirefilter", "runuser"))
    for tool in needed + (("tcpdump", "tshark") if args.capture else ()):
        if shutil.which(tool) is None:
            sys.exit(f"loss_bench: {tool} is missing: run scripts/install-deps")
    os.environ["QALMORE_SIM"] = os.path.join(args.build, "qalmore-sim")
    os.environ["QALMORE_FLASH"] = os.path.join(args.build, "tools", "qalmore-flash")

    work = tempfile.mkdtemp(prefix="qalmore-loss-bench-")
    content = random.Random(1).randbytes(loss_lab.FILE_SIZE)
    path = os.path.join(work, "source.bin")
    with open(path, "wb") as f:
        f.write(content)
    ops = ("http", "ftp get", "ftp store")
    times = {(t, op): [] for t in ("device", "linux") for op in ops}
    dumps = []
    stops = []
    try:
        if args.path == "bridge":
            device = Lab("loss-bench", work)
            stops.append(lambda: device.finish(failed=False))
            device.build()
            loss_lab.make_image(device.workdir, path)
            device.device_mac = loss_lab.LAB_MAC
            device.start_sim(capture=False)
            linux = LinuxLab(path)
            stops.append(linux.stop)
            linux.start()
            targets = [("device", device.peer, device.peer_ns, device.peer_if),
                       ("linux", linux.peer, linux.peer_ns, linux.peer_if)]
            for _, peer, _, _ in targets:
                peer("nft", "-f", "-", input=loss_table(args.loss))
        else:
            image_dir = os.path.join(work, "image")
            os.mkdir(image_dir)
            loss_lab.make_image(image_dir, path)
            targets = []
            for name in ("device", "linux"):
                v = VdePath(name, path, image_dir)
                stops.append(v.stop)
                targets.append((name, v.peer, v.ns, v.ifname))
        if args.capture:
            os.makedirs(args.capture, exist_ok=True)
            for name, _, ns, ifname in targets:
                dump = os.path.join(args.capture, f"{name}.pcap")
                dumps.append((name, dump, start_tcpdump(ns, ifname, dump)))
        for r in range(args.rounds):
            order = targets if r % 2 == 0 else targets[::-1]
            for op in ops:
                for name, peer, _, _ in order:
                    times[(name, op)].append(curl_time(peer, work, op, content))
            print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)
    finally:
        for _, _, p in dumps:
            stop_tcpdump(p)
        for stop in reversed(stops):
            stop()
        shutil.rmtree(work, ignore_errors=True)

    wire = (f"{args.loss}% of frames dropped each way (nftables)" if args.path == "bridge" else
            "wirefilter " + " ".join(WIRE))
    print(f"100 KB ({loss_lab.FILE_SIZE} bytes), {wire}, "
          f"{args.rounds} transfers per kind and target, curl's total time")
    print(f"{'transfer':<11}{'target':<8}{'median s':>10}{'p99 s':>10}")
    for op in ops:
        for name in ("device", "linux"):
            t = times[(name, op)]
            print(f"{op:<11}{name:<8}{nearest_rank(t, 50):>10.3f}{nearest_rank(t, 99):>10.3f}")
    for op in ops:
        ratio = nearest_rank(times[("device", op)], 50) / nearest_rank(times[("linux", op)], 50)
        print(f"device/linux median time, {op}: {ratio:.1f}")
    for name, dump, _ in dumps:
        print(f"where the time went, {name} ({dump}):")
        for line in analyse(dump):
            print("  " + line)


if __name__ == "__main__":
    main()
