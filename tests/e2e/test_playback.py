"""Capture playback with real clients: a session of ping and a page fetch recorded by
tcpdump at the peer, as pcap and converted to pcapng by editcap, is played into a fresh
device whose live network is closed meanwhile; the device's answers are in its --capture
file, and once the file is played the live network answers again. Also the capture stream
on standard output, read through a pipe while the device runs."""

import os
import shutil
import struct
import subprocess
import threading
import time

import pytest

from lab import DEVICE_IP
from playback_lab import (PING_COUNT, echo_replies, pcap_frames, record_session, sent_by,
                          start_fresh, tcp_from_port)

HTTP_PORT = 80


@pytest.fixture(scope="module")
def session(bare_lab):
    lab = bare_lab
    if shutil.which("editcap") is None:
        pytest.fail("editcap is missing: run scripts/install-deps")
    pcap = os.path.join(lab.dir, "session.pcap")
    assert record_session(lab, pcap), "the page fetch of the session returned nothing"
    pcapng = os.path.join(lab.dir, "session.pcapng")
    subprocess.run(["editcap", "-F", "pcapng", pcap, pcapng], check=True, timeout=30)
    with open(pcapng, "rb") as f:
        assert f.read(4) == b"\x0a\x0d\x0d\x0a", "editcap did not write pcapng"
    frames = pcap_frames(pcap)
    ids = {struct.unpack("!H", f[38:40])[0] for f in frames
           if f[12:14] == b"\x08\x00" and f[23] == 1}
    assert len(ids) == 1, ids
    return {"lab": lab, "frames": frames, "ping_id": ids.pop(),
            "files": {"pcap": pcap, "pcapng": pcapng}}


@pytest.mark.parametrize("kind", ["pcap", "pcapng"])
def test_a_recorded_session_plays_into_a_fresh_device_and_the_network_comes_back(
        session, kind):
    lab = session["lab"]
    start_fresh(lab, f"replay-{kind}", "--play", session["files"][kind])
    # Live traffic from the first moment: while the file plays, none of it may reach the
    # device; once it is played, the live network must answer it.
    live = subprocess.Popen(
        ["ip", "netns", "exec", lab.peer_ns, "ping", "-n", "-i", "0.1", "-w", "25", DEVICE_IP],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        live_id = None
        deadline = time.monotonic() + 25
        while time.monotonic() < deadline:
            ids = {i for i, _ in echo_replies(sent_by(lab.captured(), lab.device_mac))}
            if ids - {session["ping_id"]}:
                live_id = (ids - {session["ping_id"]}).pop()
                break
            time.sleep(0.1)
    finally:
        live.terminate()
        live_out, _ = live.communicate(timeout=10)
        lab.stop_sim()
    assert live_id is not None, "the live network did not answer after the playback"
    assert " 0 received" not in live_out, live_out

    frames = lab.captured()
    first_live = next(i for i, f in enumerate(frames)
                      if f[6:12] != bytes.fromhex(lab.device_mac.replace("-", ""))
                      and f not in session["frames"])
    played, after = frames[:first_live], frames[first_live:]
    answers = sent_by(played, lab.device_mac)
    assert [seq for i, seq in echo_replies(answers) if i == session["ping_id"]] == \
        list(range(1, PING_COUNT + 1))
    assert any(f[12:14] == b"\x08\x06" and f[20:22] == b"\x00\x02" for f in answers)
    # The recorded SYN is answered with a SYN-ACK. What follows depends on the fresh
    # device's initial sequence number, which the recorded peer cannot know.
    http = tcp_from_port(answers, HTTP_PORT)
    assert http and http[0][0] & 0x12 == 0x12, http
    # Nothing of the session shows up once the live network is back.
    assert not any(i == session["ping_id"] for i, _ in echo_replies(after))


def test_the_capture_stream_on_standard_output_is_read_as_it_comes(session):
    lab = session["lab"]
    err = open(os.path.join(lab.dir, "stream.err"), "w")
    sim = subprocess.Popen(
        ["ip", "netns", "exec", lab.dev_ns, os.environ["QALMORE_SIM"], "--headless",
         "--nic", lab.dev_if, "--workdir", lab.workdir, "--capture", "-"],
        stdout=subprocess.PIPE, stderr=err)
    records, ended = [], threading.Event()

    def reader():
        header = sim.stdout.read(24)
        records.append(header)
        while True:
            head = sim.stdout.read(16)
            if len(head) < 16:
                break
            kept = struct.unpack("<I", head[8:12])[0]
            records.append(sim.stdout.read(kept))
        ended.set()

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 20
        while lab.arp_reply_mac() is None:
            assert sim.poll() is None and time.monotonic() < deadline, "no ARP reply"
        ping = lab.peer("ping", "-n", "-c", "3", "-i", "0.2", DEVICE_IP)
        assert "3 received" in ping.stdout, ping.stdout
        deadline = time.monotonic() + 5
        while len(echo_replies(records[1:])) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        # Read through the pipe while the simulator still runs: flushed frame by frame.
        assert sim.poll() is None
        assert len(echo_replies(records[1:])) >= 3
        assert records[0][:4] == b"\xd4\xc3\xb2\xa1"
        assert struct.unpack("<I", records[0][20:24]) == (1,)  # Ethernet
    finally:
        sim.terminate()
        sim.wait(timeout=10)
        err.close()
    assert ended.wait(timeout=10), "the stream did not end with the run"
    assert sim.returncode == 0
