"""Time control over the control socket: pause, resume, step and --paused, with and without
--fast, and what a paused device does with the frames that reach it."""
import json
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

from test_control import ARP_REQUEST, PEER_MAC, SIM, Run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from qalmore_control import ControlError  # noqa: E402

PEER_IP = bytes([192, 168, 0, 1])
DEVICE_IP = bytes([192, 168, 0, 3])
PACING = [pytest.param([], id="paced"), pytest.param(["--fast"], id="fast")]


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def echo_request(device_mac, ident, seq):
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + b"timectl!" * 4
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0, PEER_IP, DEVICE_IP)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return device_mac + PEER_MAC + b"\x08\x00" + ip + icmp


def is_echo_reply(event, ident):
    f = bytes.fromhex(event["frame"])
    return (event["dir"] == "tx" and f[12:14] == b"\x08\x00" and f[23] == 1 and
            f[34] == 0 and struct.unpack("!H", f[38:40])[0] == ident)


def device_mac(c):
    """Asks the device for its MAC address with an injected ARP request."""
    c.subscribe("frames")
    # Until the firmware has enabled its controller (a few ticks), frames are refused.
    deadline = time.monotonic() + 10
    while not c.inject(ARP_REQUEST):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    reply = c.wait_event("frame", lambda e: e["dir"] == "tx" and
                         bytes.fromhex(e["frame"])[12:14] == b"\x08\x06")
    return bytes.fromhex(reply["frame"])[6:12]


def no_event(c, kind, predicate, seconds):
    try:
        c.wait_event(kind, predicate, timeout=seconds)
    except TimeoutError:
        return True
    return False


@pytest.mark.parametrize("pacing", PACING)
def test_pause_stops_time_and_a_ping_waits_for_resume(tmp_path, pacing):
    run = Run(tmp_path, *pacing)
    try:
        with run.client() as c:
            mac = device_mac(c)
            paused = c.request("pause")
            assert paused["paused"] is True
            ticks = paused["ticks"]
            injected = c.request("inject", frame=echo_request(mac, 0x7101, 1).hex())
            assert injected["held"] is True and injected["accepted"] is False
            assert no_event(c, "frame", lambda e: is_echo_reply(e, 0x7101), 2.0)
            status = c.status()
            assert status["ticks"] == ticks and status["paused"] is True
            assert status["held_frames"] == 1

            resumed = c.request("resume")
            assert resumed["paused"] is False and resumed["ticks"] == ticks
            reply = c.wait_event("frame", lambda e: is_echo_reply(e, 0x7101))
            assert reply["ticks"] >= ticks
            status = c.status()
            assert status["paused"] is False and status["held_frames"] == 0
        assert run.proc.poll() is None
    finally:
        assert run.stop() == 0


@pytest.mark.parametrize("pacing", PACING)
def test_step_runs_exactly_the_ticks_asked_and_then_stands(tmp_path, pacing):
    run = Run(tmp_path, "--paused", *pacing)
    try:
        with run.client() as c:
            assert c.status()["ticks"] == 0
            assert c.request("step", ticks=20)["ticks"] == 20
            assert c.request("step", ticks=1)["ticks"] == 21
            time.sleep(1)
            status = c.status()
            assert status["ticks"] == 21 and status["paused"] is True
    finally:
        assert run.stop() == 0


def test_a_frame_held_in_a_pause_meets_the_first_stepped_tick(tmp_path):
    run = Run(tmp_path, "--fast")
    try:
        with run.client() as c:
            mac = device_mac(c)
            ticks = c.request("pause")["ticks"]
            c.request("inject", frame=echo_request(mac, 0x7102, 1).hex())
            assert c.request("step", ticks=20)["ticks"] == ticks + 20
            reply = c.wait_event("frame", lambda e: is_echo_reply(e, 0x7102))
            assert ticks <= reply["ticks"] <= ticks + 1
    finally:
        assert run.stop() == 0


def test_a_paused_start_lets_a_subscriber_see_the_first_tick(tmp_path):
    run = Run(tmp_path, "--paused", "--fast")
    try:
        with run.client() as c:
            c.subscribe("ports")
            c.request("step", ticks=1)
            first = c.wait_event("ports")
            assert first["ticks"] == 1
            # The heartbeat is an output from the first tick on.
            assert first["ports"][2]["directions"] & 1
    finally:
        assert run.stop() == 0


def test_lines_sent_behind_a_step_are_answered_after_it_in_order(tmp_path):
    run = Run(tmp_path, "--paused", "--fast")
    try:
        with run.client():  # waits for the socket
            pass
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        raw.connect(run.sock)
        raw.sendall(b'{"cmd":"step","ticks":5000,"id":1}\n{"cmd":"status","id":2}\n'
                    b'{"cmd":"step","ticks":3,"id":3}\n')
        raw.settimeout(30)
        data = b""
        while data.count(b"\n") < 3:
            data += raw.recv(65536)
        answers = [json.loads(line) for line in data.splitlines()]
        assert [a["id"] for a in answers] == [1, 2, 3]
        assert answers[0]["ticks"] == 5000
        assert answers[1]["ticks"] == 5000 and answers[1]["paused"] is True
        assert answers[2]["ticks"] == 5003
        raw.close()
    finally:
        assert run.stop() == 0


def test_held_frames_beyond_the_queue_are_counted_as_dropped(tmp_path):
    run = Run(tmp_path, "--paused", "--fast")
    try:
        with run.client() as c:
            for _ in range(600):
                assert c.request("inject", frame=ARP_REQUEST.hex())["held"] is True
            status = c.status()
            assert status["held_frames"] == 512
            assert status["held_frames_dropped"] == 88
            c.request("resume")
            status = c.status()
            assert status["held_frames"] == 0 and status["held_frames_dropped"] == 88
    finally:
        assert run.stop() == 0


@pytest.mark.parametrize("request_fields,error", [
    ({"cmd": "step", "ticks": 0}, "from 1 to 1000000"),
    ({"cmd": "step", "ticks": -5}, "from 1 to 1000000"),
    ({"cmd": "step", "ticks": 1000001}, "from 1 to 1000000"),
    ({"cmd": "step", "ticks": 2 ** 64}, "from 1 to 1000000"),
    ({"cmd": "step", "ticks": 2.5}, "from 1 to 1000000"),
    ({"cmd": "step", "ticks": "20"}, "from 1 to 1000000"),
    ({"cmd": "step"}, 'missing "ticks"'),
    ({"cmd": "step", "ticks": 20}, "not paused"),
    ({"cmd": "resume"}, "not paused"),
])
def test_bad_time_control_requests_answer_errors_and_the_run_goes_on(tmp_path, request_fields,
                                                                     error):
    run = Run(tmp_path, "--fast")
    try:
        with run.client() as c:
            before = c.status()["ticks"]
            with pytest.raises(ControlError, match=error):
                c.request(**request_fields)
            status = c.status()
            assert status["paused"] is False
            # Still running: time moves on.
            deadline = time.monotonic() + 10
            while c.status()["ticks"] <= status["ticks"]:
                assert time.monotonic() < deadline
            assert status["ticks"] >= before
    finally:
        assert run.stop() == 0


def test_pausing_twice_is_refused_and_the_pause_holds(tmp_path):
    run = Run(tmp_path, "--paused")
    try:
        with run.client() as c:
            with pytest.raises(ControlError, match="already paused"):
                c.request("pause")
            assert c.status()["paused"] is True
            assert c.request("step", ticks=2)["ticks"] == 2
    finally:
        assert run.stop() == 0


def test_paused_needs_a_control_socket():
    r = subprocess.run([SIM, "--headless", "--paused"], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 2
    assert "--paused needs --control" in r.stderr
    assert len(r.stderr.strip().splitlines()) == 1


def free_ports(count):
    holders = [socket.socket() for _ in range(count)]
    for h in holders:
        h.bind(("127.0.0.1", 0))
    ports = [h.getsockname()[1] for h in holders]
    for h in holders:
        h.close()
    return ports


def test_a_page_asked_for_on_the_user_mode_network_waits_for_resume(tmp_path):
    # curl through the user-mode network: its receive thread must not run the firmware
    # while the time stands.
    web, telnet, ftp = free_ports(3)
    net = (f"user,hostfwd=tcp:127.0.0.1:{web}-:80,hostfwd=tcp:127.0.0.1:{telnet}-:23,"
           f"hostfwd=tcp:127.0.0.1:{ftp}-:21")
    run = Run(tmp_path, "--net", net)
    try:
        with run.client() as c:
            deadline = time.monotonic() + 20
            while not c.status()["backend_open"]:
                assert time.monotonic() < deadline
                time.sleep(0.1)
            ticks = c.request("pause")["ticks"]
            # An erased image has no pages: the answer is a bare reply without a status line.
            curl = subprocess.Popen(["curl", "-s", "--http0.9", "-o", "/dev/null",
                                     "-w", "%{size_download}",
                                     "--max-time", "30", f"http://127.0.0.1:{web}/"],
                                    stdout=subprocess.PIPE, text=True)
            time.sleep(2)
            assert curl.poll() is None
            status = c.status()
            assert status["ticks"] == ticks and status["held_frames"] >= 1
            c.request("resume")
            out, _ = curl.communicate(timeout=30)
            assert curl.returncode == 0 and int(out) > 0
    finally:
        assert run.stop() == 0


def test_a_paced_run_that_sleeps_over_idle_ticks_repeats_the_fast_run(tmp_path):
    # Paced, the loop sleeps over the ticks in which only time passes and runs them when it
    # wakes: the device must end as a run of every tick in turn does, pin for pin.
    results = []
    for name, extra in (("paced", []), ("fast", ["--fast"])):
        workdir = tmp_path / name
        workdir.mkdir()
        r = subprocess.run([SIM, "--headless", "--quiet", "--ticks", "100", "--workdir",
                            str(workdir), "--trace", str(workdir / "pins.vcd"), *extra],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        results.append(((workdir / "pins.vcd").read_bytes(),
                        (workdir / "FLASH_LPC23XX.ini").read_bytes()))
    assert results[0] == results[1]


def test_a_step_past_the_run_s_last_tick_is_answered_and_the_run_ends_normally(tmp_path):
    run = Run(tmp_path, "--paused", "--fast", "--ticks", "10")
    with run.client() as c:
        with pytest.raises(ControlError, match="the run ended after 10 ticks"):
            c.request("step", ticks=20)
    assert run.proc.wait(timeout=20) == 0
    assert (tmp_path / "FLASH_LPC23XX.ini").stat().st_size == 524288


def test_frames_held_when_a_paused_run_ends_never_reach_the_device(tmp_path):
    capture = tmp_path / "frames.pcap"
    run = Run(tmp_path, "--paused", "--fast", "--capture", str(capture))
    with run.client() as c:
        c.request("step", ticks=20)
        assert c.request("inject", frame=ARP_REQUEST.hex())["held"] is True
        c.quit()
    assert run.proc.wait(timeout=20) == 0
    # The pcap file header alone: no frame was taken in, none answered.
    assert capture.stat().st_size == 24
