"""The lab: two network namespaces joined by a veth pair, the simulator bridged to the
device end, real clients in the peer namespace. All traffic stays inside the pair."""

import os
import re
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"

PEER_ADDRESS = "192.168.0.1/23"  # the factory gateway
DEVICE_IP = "192.168.0.3"        # the factory address
LAB_MAC = "02-00-5e-10-00-03"    # locally administered
FACTORY_MAC = "00-00-00-00-00-00"

# tcpdump's snapshot length in the lab. In immediate mode each frame takes a slot of the
# capture ring as large as the snapshot: with -s 0 the ring held eight frames, and a burst
# lost the rest. No frame on the lab's links is longer.
TCPDUMP_SNAPSHOT = "4096"

# The LED port once the controller start-up is through: pins 7..1 low, low, high, low,
# low, high, high (pin 5 stays high; it is cleared only for a wrong PHY), pin 0 the
# heartbeat.
STARTED_ROW = re.compile(r"^P2\.31\.\.0 -{18}\^{6}0010011([01])$")


def run(*cmd, check=True, timeout=30, **kw):
    return subprocess.run(list(cmd), check=check, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def mac_colons(mac):
    return mac.replace("-", ":").lower()


def read_pcap(path):
    """The frames of a classic pcap file, as (seconds, bytes); a half-written tail is left."""
    frames = []
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return frames
    if len(data) < 24:
        return frames
    magic = data[:4]
    if magic == b"\xd4\xc3\xb2\xa1":
        order = "<"
    elif magic == b"\xa1\xb2\xc3\xd4":
        order = ">"
    else:
        raise ValueError(f"{path}: not a pcap file")
    at = 24
    while at + 16 <= len(data):
        sec, usec, kept, _wire = struct.unpack(order + "IIII", data[at:at + 16])
        if at + 16 + kept > len(data):
            break
        frames.append((sec + usec / 1e6, data[at + 16:at + 16 + kept]))
        at += 16 + kept
    return frames


class Lab:
    def __init__(self, name, artifacts_root=None, keep_offload=False):
        token = secrets.token_hex(4)
        self.name = name
        self.dev_ns = f"qlm-d-{token}"
        self.peer_ns = f"qlm-p-{token}"
        self.dev_if = f"qd{token}"
        self.peer_if = f"qp{token}"
        root = artifacts_root or os.environ.get("QALMORE_ARTIFACTS") or tempfile.gettempdir()
        os.makedirs(root, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix=f"{name}-{token}-", dir=root)
        self.workdir = os.path.join(self.dir, "work")
        os.makedirs(self.workdir)
        self.device_pcap = os.path.join(self.dir, "device.pcap")
        self.peer_pcap = os.path.join(self.dir, "peer.pcap")
        self.sim_out_path = os.path.join(self.dir, "sim.out")
        self.sim_err_path = os.path.join(self.dir, "sim.err")
        self.sim = None
        self.tcpdump = None
        self.device_mac = FACTORY_MAC
        self.peer_mac = None
        self.built = False
        self.services = []  # servers started in the lab, ended by finish()
        # Transmit checksum offload on the peer end, as a veth has it by default: the
        # device then gets TCP and UDP frames whose checksums the bridge must finish.
        self.keep_offload = keep_offload

    # --- namespaces ---

    def build(self):
        for ns in (self.dev_ns, self.peer_ns):
            run("ip", "netns", "add", ns)
        self.built = True
        for ns in (self.dev_ns, self.peer_ns):
            # No IPv6 anywhere: no router solicitations or MLD reports on the link.
            for key in ("all", "default"):
                self.ns(ns, "sysctl", "-qw", f"net.ipv6.conf.{key}.disable_ipv6=1")
        run("ip", "link", "add", self.dev_if, "netns", self.dev_ns, "type", "veth",
            "peer", "name", self.peer_if, "netns", self.peer_ns)
        # Room for the bridge's longest frame (1536 bytes on the wire).
        self.ns(self.dev_ns, "ip", "link", "set", self.dev_if, "mtu", "1600", "up")
        self.ns(self.peer_ns, "ip", "link", "set", self.peer_if, "mtu", "1600")
        self.ns(self.peer_ns, "ip", "addr", "add", PEER_ADDRESS, "dev", self.peer_if)
        self.ns(self.peer_ns, "ip", "link", "set", self.peer_if, "up")
        self.ns(self.peer_ns, "ip", "link", "set", "lo", "up")
        # Otherwise veth hands the device TCP and UDP frames with half-done checksums.
        if not self.keep_offload:
            self.ns(self.peer_ns, "ethtool", "-K", self.peer_if, "tx", "off")
        self.peer_mac = self.ns(self.peer_ns, "cat",
                                f"/sys/class/net/{self.peer_if}/address").stdout.strip()

    def ns(self, ns, *cmd, **kw):
        return run("ip", "netns", "exec", ns, *cmd, **kw)

    def peer(self, *cmd, **kw):
        return self.ns(self.peer_ns, *cmd, **kw)

    def destroy(self):
        if not self.built:
            return
        for ns in (self.dev_ns, self.peer_ns):
            run("ip", "netns", "del", ns, check=False)
        self.built = False

    # --- flash image ---

    def make_flash_image(self, mac=LAB_MAC):
        """An image that gives the device a locally administered MAC, built with
        qalmore-flash; without the tool the device keeps the factory (all-zero) MAC."""
        tool = os.environ.get("QALMORE_FLASH")
        if not tool:
            self.device_mac = FACTORY_MAC
            return
        image = os.path.join(self.workdir, "FLASH_LPC23XX.ini")
        run(tool, "new", image)
        run(tool, "set-network", image, "--mac", mac)
        self.device_mac = mac

    def set_user(self, *options):
        """Stores user parameters in the image (qalmore-flash set-user options)."""
        image = os.path.join(self.workdir, "FLASH_LPC23XX.ini")
        run(os.environ["QALMORE_FLASH"], "set-user", image, *options)

    # --- peer capture ---

    def start_tcpdump(self):
        self.tcpdump_err = open(os.path.join(self.dir, "tcpdump.err"), "w")
        # Immediate mode: otherwise libpcap hands tcpdump its frames in blocks, up to a
        # second late, and the frames still held in the kernel when tcpdump is stopped are
        # never written at all. -U then writes each frame to the file as it comes.
        self.tcpdump = subprocess.Popen(
            ["ip", "netns", "exec", self.peer_ns, "tcpdump", "-i", self.peer_if, "-n",
             "--immediate-mode", "-U", "-s", TCPDUMP_SNAPSHOT, "-w", self.peer_pcap],
            stdout=subprocess.DEVNULL, stderr=self.tcpdump_err)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(os.path.join(self.dir, "tcpdump.err")) as f:
                if "listening on" in f.read():
                    return
            if self.tcpdump.poll() is not None:
                raise RuntimeError("tcpdump ended at once")
            time.sleep(0.05)
        raise RuntimeError("tcpdump did not start listening")

    # --- the simulator ---

    def start_sim(self, *extra, wait_arp=True, capture=True):
        sim = os.environ["QALMORE_SIM"]
        self.sim_out = open(self.sim_out_path, "w")
        self.sim_err = open(self.sim_err_path, "w")
        cmd = ["ip", "netns", "exec", self.dev_ns, sim, "--headless", "--nic", self.dev_if,
               "--workdir", self.workdir, "--log-display",
               *(["--capture", self.device_pcap] if capture else []), *extra]
        # `ip netns exec` execs the program, so this is the simulator's own process id.
        self.sim = subprocess.Popen(cmd, stdout=self.sim_out, stderr=self.sim_err)
        self.wait_started()
        if wait_arp:
            self.wait_arp_reply()

    def address_lines(self):
        """The address texts the window was given, in order."""
        return [line[len("address "):] for line in self.sim_output().splitlines()
                if line.startswith("address ")]

    def sim_output(self):
        with open(self.sim_out_path) as f:
            return f.read()

    def sim_errors(self):
        with open(self.sim_err_path) as f:
            return f.read()

    def led_rows(self):
        return [line for line in self.sim_output().splitlines() if line.startswith("P2.")]

    def wait_started(self, timeout=20):
        """Until the LED port shows the start-up's end: by then the bridge is open."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(STARTED_ROW.match(row) for row in self.led_rows()):
                if "cannot open network interface" in self.sim_errors():
                    raise RuntimeError("the simulator could not open its interface: "
                                       + self.sim_errors())
                return
            if self.sim.poll() is not None:
                raise RuntimeError(f"the simulator ended with {self.sim.returncode}: "
                                   + self.sim_errors())
            time.sleep(0.05)
        raise RuntimeError("the device did not finish its Ethernet start-up")

    def arp_reply_mac(self, ip=DEVICE_IP, wait=1):
        """The MAC in the first ARP reply arping gets for `ip` from the peer, or None."""
        result = self.peer("arping", "-c", "1", "-w", str(wait), "-I", self.peer_if, ip,
                           check=False, timeout=wait + 10)
        found = re.search(r"reply from \S+ \[([0-9A-Fa-f:]{17})\]", result.stdout)
        return found.group(1).lower() if found else None

    def wait_arp_reply(self, ip=DEVICE_IP, timeout=20):
        """Until the device answers ARP from the peer, with its own MAC."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            mac = self.arp_reply_mac(ip)
            if mac is not None:
                if mac != mac_colons(self.device_mac):
                    raise RuntimeError(f"{ip} answered ARP from {mac}, not {self.device_mac}")
                return
            if self.sim.poll() is not None:
                raise RuntimeError(f"the simulator ended with {self.sim.returncode}: "
                                   + self.sim_errors())
        raise RuntimeError(f"the device did not answer ARP for {ip}")

    def stop_sim(self):
        if self.sim is None:
            return None
        if self.sim.poll() is None:
            os.kill(self.sim.pid, signal.SIGTERM)
            try:
                self.sim.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.sim.pid, signal.SIGKILL)
                self.sim.wait(timeout=10)
        self.sim_out.close()
        self.sim_err.close()
        code = self.sim.returncode
        self.sim = None
        return code

    def stop_tcpdump(self):
        if self.tcpdump is None:
            return
        if self.tcpdump.poll() is None:
            os.kill(self.tcpdump.pid, signal.SIGINT)
            try:
                self.tcpdump.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.tcpdump.pid, signal.SIGKILL)
                self.tcpdump.wait(timeout=10)
        self.tcpdump_err.close()
        self.tcpdump = None

    # --- traffic from the peer ---

    def send(self, frames):
        """Sends frames from the peer end with scapy, in order. Each frame is a dict:
        dst, type (EtherType), payload (bytes), and optionally src and length (padded)."""
        args = []
        for fr in frames:
            desc = [fr["dst"], fr.get("src", self.peer_mac), "%04x" % fr.get("type", 0x88B5),
                    fr["payload"].hex(), str(fr.get("length", 0))]
            args.append(",".join(desc))
        self.peer(SYSTEM_PYTHON, os.path.join(HERE, "lab_send.py"), self.peer_if, *args,
                  timeout=60)

    def flood(self, seconds, dst="ff:ff:ff:ff:ff:ff", max_frames=2_000_000):
        """Starts a flood of small frames from the peer end; returns the process."""
        return subprocess.Popen(
            ["ip", "netns", "exec", self.peer_ns, SYSTEM_PYTHON,
             os.path.join(HERE, "lab_flood.py"), self.peer_if, dst, str(seconds),
             str(max_frames)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    # --- what the device saw ---

    def captured(self):
        return [frame for _, frame in read_pcap(self.device_pcap)]

    def wait_captured(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            frames = self.captured()
            if any(predicate(f) for f in frames):
                return frames
            time.sleep(0.05)
        return None

    # --- what the peer saw ---

    def peer_captured(self):
        return [frame for _, frame in read_pcap(self.peer_pcap)]

    def wait_peer_captured(self, done, timeout=10):
        """The peer's capture once done(frames) holds, or as it is at the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            frames = self.peer_captured()
            if done(frames) or time.monotonic() >= deadline:
                return frames
            time.sleep(0.05)

    # --- servers in the peer namespace ---

    def start_dnsmasq(self, *options, name="dnsmasq", ns=None, interface=None):
        """dnsmasq in the foreground in the peer namespace (or `ns`), bound to the peer end
        (or `interface`), its log and lease file in the lab's folder. Returns the process;
        its lease file is `process.lease_file`."""
        lease_file = os.path.join(self.dir, f"{name}.leases")
        log = open(os.path.join(self.dir, f"{name}.log"), "w")
        cmd = ["ip", "netns", "exec", ns or self.peer_ns, "dnsmasq", "--no-daemon", "-u", "root",
               "--bind-interfaces", f"--interface={interface or self.peer_if}",
               "--except-interface=lo", "--conf-file=/dev/null", "--no-hosts",
               "--no-resolv", f"--dhcp-leasefile={lease_file}",
               f"--pid-file={os.path.join(self.dir, name + '.pid')}", "--log-dhcp", *options]
        process = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
        process.lease_file = lease_file
        process.log_path = log.name
        process.log = log
        self.services.append(process)
        ready = ("DHCP, IP range" if any(o.startswith("--dhcp-range") for o in options)
                 else "started, version")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(log.name) as f:
                text = f.read()
            if ready in text:
                return process
            if process.poll() is not None:
                raise RuntimeError(f"{name} ended at once: {text}")
            time.sleep(0.05)
        return process

    def stop_service(self, process):
        if process.poll() is None:
            os.kill(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait(timeout=10)
        if getattr(process, "log", None) is not None:
            process.log.close()

    # --- the end ---

    def report(self):
        """Where the evidence of a failed test was kept."""
        return (f"lab evidence kept in {self.dir} (sim.out, sim.err, device.pcap, peer.pcap)\n"
                f"--- simulator standard error ---\n{self.sim_errors() if os.path.exists(self.sim_err_path) else ''}")

    def finish(self, failed):
        try:
            self.stop_sim()
            for process in self.services:
                self.stop_service(process)
            self.stop_tcpdump()
        finally:
            self.destroy()
        if failed:
            sys.stderr.write(self.report())
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
