"""Frames the bridge sends go out on the host interface and do not come back into the
device: a libpcap handle does not see the frames it sent itself."""

import os
import subprocess
import time

from lab import read_pcap

COUNT = 20


def test_sent_frames_reach_the_peer_and_do_not_come_back(bare_lab):
    lab = bare_lab
    probe = subprocess.run(
        ["ip", "netns", "exec", lab.dev_ns, os.environ["QALMORE_NIC_PROBE"], "send",
         lab.dev_if, lab.workdir, str(COUNT)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    assert probe.returncode == 0, probe.stderr
    fields = probe.stdout.split()
    counts = dict(zip(fields[0::2], map(int, fields[1::2])))
    assert counts == {"sent": COUNT, "delivered": 0}, probe.stdout
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        seen = [f for _, f in read_pcap(lab.peer_pcap) if b"qalmore-sent-" in f]
        if len(seen) == COUNT:
            break
        time.sleep(0.1)
    assert [f[14:14 + f[14:].index(b"\0")] for f in seen] == [
        f"qalmore-sent-{i}".encode() for i in range(COUNT)]
