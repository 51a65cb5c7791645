"""Playback in the lab: a session recorded with tcpdump at the peer while real clients
use the device, played into a fresh device; the frames of a capture told apart; and, run
as a script, clicks and key presses through the X server's XTEST extension (the window's
menus)."""

import ctypes
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

from lab import DEVICE_IP, TCPDUMP_SNAPSHOT, read_pcap
from web_lab import curl, make_demo_image, wait_served

ETH_IPV4 = b"\x08\x00"
ETH_ARP = b"\x08\x06"
PING_COUNT = 5


def mac_bytes(mac):
    return bytes.fromhex(mac.replace("-", "").replace(":", ""))


def record_session(lab, path, pings=PING_COUNT, interval=0.2):
    """The demo device, live: the peer pings it and fetches a page while tcpdump records
    the peer end into `path` (classic pcap). Returns the page's bytes."""
    make_demo_image(lab)
    lab.start_sim()
    wait_served(lab)
    err = open(path + ".err", "w")
    dump = subprocess.Popen(
        ["ip", "netns", "exec", lab.peer_ns, "tcpdump", "-i", lab.peer_if, "-n",
         "--immediate-mode", "-U", "-s", TCPDUMP_SNAPSHOT, "-w", path],
        stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.monotonic() + 10
        while "listening on" not in open(path + ".err").read():
            assert dump.poll() is None and time.monotonic() < deadline, "tcpdump did not start"
            time.sleep(0.05)
        # The peer forgets the device first, so the session starts with its ARP request.
        lab.peer("ip", "neigh", "flush", "dev", lab.peer_if)
        ping = lab.peer("ping", "-n", "-c", str(pings), "-i", str(interval), DEVICE_IP)
        assert f"{pings} received" in ping.stdout, ping.stdout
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



def x_input(lab, display, *steps):
    """Left clicks at window points (x, y) and key presses (a key name such as "Escape")
    on `display`, one after the other, from the device namespace where the X server runs."""
    args = [step if isinstance(step, str) else f"{step[0]},{step[1]}" for step in steps]
    lab.ns(lab.dev_ns, sys.executable, os.path.abspath(__file__), *args,
           env={"DISPLAY": display, "PATH": os.environ["PATH"]})


def _send_input(steps):
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                          ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                       ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("no X display")
    for step in steps:
        if "," in step:
            x, y = (int(v) for v in step.split(","))
            xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
            x11.XFlush(display)
            time.sleep(0.1)
            xtst.XTestFakeButtonEvent(display, 1, 1, 0)
            xtst.XTestFakeButtonEvent(display, 1, 0, 0)
        else:
            code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(step.encode()))
            xtst.XTestFakeKeyEvent(display, code, 1, 0)
            xtst.XTestFakeKeyEvent(display, code, 0, 0)
        x11.XFlush(display)
        # Time for a menu to open before the next step.
        time.sleep(0.6)
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    _send_input(sys.argv[1:])
