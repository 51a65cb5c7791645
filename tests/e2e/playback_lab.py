"""Playback in the lab: a session recorded with tcpdump at the peer while real clients
use the device, played into a fresh device; and the frames of a capture told apart."""

import os
import shutil
import signal
import struct
import subprocess
import time

from lab import DEVICE_IP, mac_colons, read_pcap
from web_lab import curl, make_demo_image, wait_served

ETH_IPV4 = b"\x08\x00"
ETH_ARP = b"\x08\x06"
PING_COUNT = 5


def mac_bytes(mac):
    return bytes.fromhex(mac.replace("-", "").replace(":", ""))


def record_session(lab, path):
    """The demo device, live: the peer pings it and fetches a page while tcpdump records
    the peer end into `path` (classic pcap). Returns the page's bytes."""
    make_demo_image(lab)
    lab.start_sim()
    wait_served(lab)
    err = open(path + ".err", "w")
    dump = subprocess.Popen(
        ["ip", "netns", "exec", lab.peer_ns, "tcpdump", "-i", lab.peer_if, "-n",
         "--immediate-mode", "-U", "-s", "0", "-w", path],
        stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.monotonic() + 10
        while "listening on" not in open(path + ".err").read():
            assert dump.poll() is None and time.monotonic() < deadline, "tcpdump did not start"
            time.sleep(0.05)
        # The peer forgets the device first, so the session starts with its ARP request.
        lab.peer("ip", "neigh", "flush", "dev", lab.peer_if)
        ping = lab.peer("ping", "-n", "-c", str(PING_COUNT), "-i", "0.2", DEVICE_IP)
        assert f"{PING_COUNT} received" in ping.stdout, ping.stdout
        page = curl(lab, "/0Menu.htm").stdout
        time.sleep(0.5)
    finally:
        os.kill(dump.pid, signal.SIGINT)
        dump.wait(timeout=10)
        err.close()
        lab.stop_sim()
    return page


def fresh_workdir(lab, name):
    """A new work directory holding a copy of the lab's image as the session left it."""
    path = os.path.join(lab.dir, name)
    os.makedirs(path)
    shutil.copy(os.path.join(lab.workdir, "FLASH_LPC23XX.ini"), path)
    return path


def sent_by(frames, mac):
    source = mac_bytes(mac)
    return [f for f in frames if f[6:12] == source]


def echo_replies(frames):
    """ICMP echo replies among IPv4 frames: (identifier, sequence)."""
    found = []
    for f in frames:
        if f[12:14] == ETH_IPV4 and f[23] == 1:
            icmp = f[14 + (f[14] & 0x0F) * 4:]
            if icmp[0] == 0:
                found.append(struct.unpack("!HH", icmp[4:8]))
    return found


def tcp_from_port(frames, port):
    """TCP segments from `port`: (flags, payload length)."""
    found = []
    for f in frames:
        if f[12:14] == ETH_IPV4 and f[23] == 6:
            ihl = (f[14] & 0x0F) * 4
            total = struct.unpack("!H", f[16:18])[0]
            tcp = f[14 + ihl:]
            if struct.unpack("!H", tcp[0:2])[0] == port:
                offset = (tcp[12] >> 4) * 4
                found.append((tcp[13], total - ihl - offset))
    return found


def pcap_frames(path):
    return [frame for _, frame in read_pcap(path)]


def start_fresh(lab, name, *extra, **kw):
    """The simulator on a fresh copy of the image, with its own work directory, capture
    and output files (named after `name`), bridged to the device end as usual. No ARP
    check: a playback keeps the live network closed."""
    lab.workdir = fresh_workdir(lab, name)
    lab.device_pcap = os.path.join(lab.dir, f"{name}.pcap")
    lab.sim_out_path = os.path.join(lab.dir, f"{name}.out")
    lab.sim_err_path = os.path.join(lab.dir, f"{name}.err")
    lab.start_sim(*extra, wait_arp=False, **kw)


def echo_requests_of(frames, identifier):
    found = []
    for f in frames:
        if f[12:14] == ETH_IPV4 and f[23] == 1:
            icmp = f[14 + (f[14] & 0x0F) * 4:]
            if icmp[0] == 8 and struct.unpack("!H", icmp[4:6])[0] == identifier:
                found.append(f)
    return found
