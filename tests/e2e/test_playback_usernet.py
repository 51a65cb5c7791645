"""Playback on the user-mode network, run by a user without privileges: while the file
plays, the host port forward refuses curl (the live network is closed); once the file is
played, curl gets the page through it again. The played frames are in the capture file."""

import os
import struct
import time

from lab import read_pcap
from usernet import UserNet

RECORDS = 60  # 50 ms apart: three seconds of playback
SENDER_PREFIX = bytes.fromhex("020000000a")  # and the record's number


def arp_request(n):
    sender_mac = SENDER_PREFIX + bytes([n])
    arp = (struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + sender_mac + bytes([192, 168, 0, 77])
           + bytes(6) + bytes([192, 168, 0, 3]))
    return (b"\xff" * 6 + sender_mac + b"\x08\x06" + arp).ljust(60, b"\0")


def write_capture(path):
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for i in range(RECORDS):
        frame = arp_request(i)
        out += struct.pack("<IIII", 1700000000 + i // 20, (i % 20) * 50000, len(frame),
                           len(frame)) + frame
    with open(path, "wb") as f:
        f.write(out)


def played(capture):
    return [f for _, f in read_pcap(capture) if f[6:11] == SENDER_PREFIX]


def answered(capture):
    return [f[5] for _, f in read_pcap(capture)
            if f[:5] == SENDER_PREFIX and f[12:14] == b"\x08\x06" and f[21] == 2]


def test_the_forwards_are_closed_while_a_file_plays_and_open_after():
    net = UserNet("playback")
    failed = True
    try:
        write_capture(os.path.join(net.workdir, "ethernet.eth"))
        capture = os.path.join(net.workdir, "frames.pcap")
        net.start("--play", "--capture", capture)
        deadline = time.monotonic() + 20
        while not played(capture) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert played(capture), net.errors()
        during = net.curl("/0Menu.htm", timeout=1)
        still_playing = len(played(capture)) < RECORDS
        net.wait_served()
        assert still_playing
        assert during.returncode != 0 and not during.stdout, during
        # Each request taken in once, in the file's order, and each answered.
        assert played(capture) == [arp_request(i) for i in range(RECORDS)]
        assert answered(capture) == list(range(RECORDS))
        failed = False
    finally:
        net.finish(failed)
