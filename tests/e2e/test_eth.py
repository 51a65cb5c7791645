"""The Ethernet path on a real link: the controller's receive filter as the peer's frames
see it, the --capture file, and the start-up's result on the LED port."""

import os
import signal
import struct
import time

from lab import DEVICE_IP, STARTED_ROW, mac_colons

BROADCAST = "ff:ff:ff:ff:ff:ff"
OTHER_MAC = "02:00:5e:10:00:99"


def marker(tag):
    return f"qalmore-{tag}-{os.urandom(4).hex()}".encode()


def has(payload):
    return lambda frame: payload in frame


def test_startup_result_shows_on_the_led_port(lab):
    rows = lab.led_rows()
    assert rows, lab.sim_output()[-2000:]
    started = [row for row in rows if STARTED_ROW.match(row)]
    assert started, rows[-5:]
    # The heartbeat on pin 0 keeps changing after the start-up.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        beats = {STARTED_ROW.match(row).group(1) for row in lab.led_rows() if STARTED_ROW.match(row)}
        if beats == {"0", "1"}:
            break
        time.sleep(0.1)
    assert beats == {"0", "1"}, lab.led_rows()[-5:]


def test_a_broadcast_from_the_peer_is_accepted_and_captured(lab):
    payload = marker("broadcast")
    lab.send([{"dst": BROADCAST, "payload": payload}])
    frames = lab.wait_captured(has(payload))
    assert frames is not None, "the broadcast frame is not in the capture"
    frame = next(f for f in frames if payload in f)
    assert frame[0:6] == bytes.fromhex("ff" * 6)
    assert frame[6:12] == bytes.fromhex(lab.peer_mac.replace(":", ""))
    assert frame[12:14] == b"\x88\xb5"


def test_a_frame_for_the_station_address_is_accepted(lab):
    payload = marker("station")
    lab.send([{"dst": mac_colons(lab.device_mac), "payload": payload}])
    assert lab.wait_captured(has(payload)) is not None


def test_a_frame_for_another_mac_is_refused_and_not_captured(lab):
    refused = marker("other")
    after = marker("after")
    # Frames reach the device in order: once the broadcast behind it is captured, the
    # first one has been offered and refused.
    lab.send([{"dst": OTHER_MAC, "payload": refused}, {"dst": BROADCAST, "payload": after}])
    frames = lab.wait_captured(has(after))
    assert frames is not None, "the broadcast after the refused frame never arrived"
    assert not any(refused in f for f in frames)


def test_frames_up_to_1536_bytes_reach_the_device(lab):
    longest = marker("1536")
    too_long = marker("1537")
    after = marker("after-long")
    lab.send([{"dst": BROADCAST, "payload": longest, "length": 1536},
              {"dst": BROADCAST, "payload": too_long, "length": 1537},
              {"dst": BROADCAST, "payload": after}])
    frames = lab.wait_captured(has(after))
    assert frames is not None
    got = [f for f in frames if longest in f]
    assert [len(f) for f in got] == [1536]
    assert not any(too_long in f for f in frames)


def arp_request_for_device(lab, sender_ip):
    sender_mac = bytes.fromhex(lab.peer_mac.replace(":", ""))
    return (struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + sender_mac + bytes(sender_ip)
            + bytes(6) + bytes(map(int, DEVICE_IP.split("."))))


def test_a_burst_that_comes_while_the_simulator_is_not_running_reaches_the_device_whole(lab):
    """A busy host may leave the simulator unscheduled while frames come: the capture ring
    keeps a burst of them (it held four), and the device answers each."""
    senders = [[192, 168, 0, 100 + i] for i in range(40)]
    os.kill(lab.sim.pid, signal.SIGSTOP)
    try:
        lab.send([{"dst": BROADCAST, "type": 0x0806, "payload": arp_request_for_device(lab, ip)}
                  for ip in senders])
    finally:
        os.kill(lab.sim.pid, signal.SIGCONT)
    device = bytes.fromhex(lab.device_mac.replace("-", ""))

    def answered(frames):
        return {f[38:42] for f in frames
                if f[6:12] == device and f[12:14] == b"\x08\x06" and f[20:22] == b"\0\2"}

    deadline = time.monotonic() + 10
    while len(answered(lab.captured())) < len(senders) and time.monotonic() < deadline:
        time.sleep(0.1)
    missing = {bytes(ip) for ip in senders} - answered(lab.captured())
    assert not missing, f"no answer to {len(missing)} of {len(senders)}"


def test_frames_the_device_sends_do_not_come_back(lab):
    """Each frame the device sends is in its capture once, as sent, and reaches the peer
    unchanged: one that came back from the host interface would be in the device's capture
    a second time, as received."""
    result = lab.peer("arping", "-c", "3", "-w", "5", "-I", lab.peer_if, DEVICE_IP,
                      check=False, timeout=30)
    assert "reply from" in result.stdout.lower(), result.stdout + result.stderr
    device = bytes.fromhex(lab.device_mac.replace("-", ""))
    # The device has answered before arping ends, so its capture is complete by now.
    at_device = [f for f in lab.captured() if f[6:12] == device]
    assert at_device, "no frame from the device in its capture"
    at_peer = lab.wait_peer_captured(
        lambda frames: len([f for f in frames if f[6:12] == device]) >= len(at_device))
    assert [f for f in at_peer if f[6:12] == device] == at_device
