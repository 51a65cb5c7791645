"""The port script in the lab: port.sim holds ARP requests for the device at chosen times;
the device, live on the link, answers each of them when its entry falls due, and tcpdump
at the peer sees the answers at the script's times from its first entry on (at 0, in the
pass that starts it), to one main-loop pass."""

import os
import struct

from lab import DEVICE_IP, read_pcap

PASS = 0.05
# A sender the peer does not have, so that only the script's requests are answered to it.
SENDER_MAC = bytes.fromhex("02000000a077")
SENDER_IP = bytes([192, 168, 0, 77])
# Entry times and the gaps they give: relative and absolute times, one rounded down to
# whole passes, and a comment holding a time stamp that starts nothing.
SCRIPT = """// ARP requests for the device from the start on; :2000 here is a comment
:0 ETH-0 {f}
:1000 ETH-0 {f}
+500 eth-0 {f}
+1230 E-0 {f}
:4000
ETH-0 {f}
"""
GAPS = [1.0, 0.5, 1.2, 1.25]


def arp_request():
    arp = (struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + SENDER_MAC + SENDER_IP + bytes(6)
           + bytes(int(b) for b in DEVICE_IP.split(".")))
    return (b"\xff" * 6 + SENDER_MAC + b"\x08\x06" + arp).ljust(60, b"\0")


def replies_to_sender(path):
    return [t for t, f in read_pcap(path)
            if f[:6] == SENDER_MAC and f[12:14] == b"\x08\x06" and f[20:22] == b"\x00\x02"]


def test_script_entries_are_answered_at_their_times(bare_lab):
    lab = bare_lab
    lab.make_flash_image()
    frame = " ".join(f"{b:02x}" for b in arp_request())
    with open(os.path.join(lab.workdir, "port.sim"), "w") as f:
        f.write(SCRIPT.format(f=frame))
    lab.start_sim("--script", wait_arp=False)
    lab.wait_peer_captured(lambda frames: sum(f[:6] == SENDER_MAC for f in frames) >= 5,
                           timeout=15)
    lab.stop_sim()
    times = replies_to_sender(lab.peer_pcap)
    assert len(times) == 5, times
    gaps = [b - a for a, b in zip(times, times[1:])]
    for gap, expected in zip(gaps, GAPS):
        # One pass, and a little room for a tick that a loaded machine runs late.
        assert abs(gap - expected) <= PASS + 0.03, (gaps, GAPS)
    # The device's own capture has them too, one per request it took in.
    sent = [f for _, f in read_pcap(lab.device_pcap) if f[:6] == SENDER_MAC]
    assert len(sent) == 5
