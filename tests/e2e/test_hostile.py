"""Hostile traffic against the demo device: blind resets, a window shut from the SYN on,
requests with other methods, slow clients, spoofed SYNs, pings from broadcast and zero
sources, MSS options of 0 and 536. After each attack ping, a page and a Telnet login must
work again within a few seconds; at the end the flash image lists as it did before."""

import json
import os
import socket
import struct
import subprocess
import time

import pytest

import web_lab
from conftest import make_lab
from lab import DEVICE_IP, SYSTEM_PYTHON, mac_colons, read_pcap, run
from web_lab import curl

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTILE = os.path.join(HERE, "lab_hostile.py")
TELNET_CLIENT = os.path.join(HERE, "telnet_client.py")
RAW_PORTS = "61000-61999"  # scapy's connections: above the peer stack's ephemeral ports
RECOVERY_SECONDS = 6
WILL_ECHO = "fffb01"
TEMPORARY = "FLASH_LPC23XX.ini.Hq7x2Z"


def image(lab):
    return os.path.join(lab.workdir, "FLASH_LPC23XX.ini")


@pytest.fixture(scope="module")
def hostile(request):
    lab = make_lab(request, start_sim=False)
    try:
        web_lab.make_demo_image(lab)
        lab.listing_before = run(os.environ["QALMORE_FLASH"], "list", image(lab)).stdout
        # What a save killed halfway leaves behind.
        with open(os.path.join(lab.workdir, TEMPORARY), "wb") as f:
            f.write(b"\xff" * 524288)
        lab.start_sim()
        web_lab.wait_served(lab)
        lab.peer("nft", "-f", "-", input="table inet hostile {\n chain input {\n"
                 "  type filter hook input priority 0; policy accept;\n"
                 f"  ip saddr {DEVICE_IP} tcp dport {RAW_PORTS} drop\n }}\n}}\n")
    except BaseException:
        lab.finish(failed=True)
        raise
    yield lab
    lab.finish(failed=getattr(request.module, "lab_failed", False))


def attack(lab, *args, timeout=60):
    r = lab.peer(SYSTEM_PYTHON, HOSTILE, lab.peer_if, DEVICE_IP, mac_colons(lab.device_mac),
                 *map(str, args), timeout=timeout)
    return json.loads(r.stdout.strip().splitlines()[-1])


def login_steps(then):
    return [{"op": "open", "conn": "a", "host": DEVICE_IP, "negotiate": "echo"},
            {"op": "expect", "conn": "a", "text": "Login: "},
            {"op": "send", "conn": "a", "text": "ADMIN\r\n"},
            {"op": "expect", "conn": "a", "text": "Password: "},
            {"op": "send", "conn": "a", "text": "kBrovan\r\n"},
            {"op": "expect", "conn": "a", "text": "quit           Leave command mode\n\r"},
            *then,
            {"op": "close", "conn": "a"}]


def telnet_session(lab, steps, timeout=60):
    r = lab.peer(SYSTEM_PYTHON, TELNET_CLIENT, input=json.dumps(steps), timeout=timeout)
    return json.loads(r.stdout)


def assert_recovers(lab, within=RECOVERY_SECONDS):
    """Ping, the main page and a Telnet login, each working within `within` seconds."""
    def ping():
        r = lab.peer("ping", "-c", "1", "-W", "1", DEVICE_IP, check=False)
        return r.returncode == 0, r.stdout[-200:]

    def page():
        r = curl(lab, "/0Menu.htm", check=False, timeout=3)
        return b"</html>" in r.stdout, (r.returncode, r.stderr[-200:])

    def telnet():
        steps = login_steps([])
        for step in steps:
            if step["op"] in ("open", "expect"):
                step["timeout"] = 3
        r = telnet_session(lab, steps)
        return all(x["ok"] for x in r), r

    for what, attempt in (("ping", ping), ("page", page), ("telnet", telnet)):
        start = time.monotonic()
        while True:
            ok, detail = attempt()
            if ok:
                break
            assert time.monotonic() - start < within, \
                f"{what} did not work again in {within} s: {detail}"
            time.sleep(0.2)


def tcp_segments(frames, sport=None, dport=None):
    out = []
    for frame in frames:
        if len(frame) < 54 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
            continue
        ihl = (frame[14] & 0x0F) * 4
        total = struct.unpack(">H", frame[16:18])[0]
        t = 14 + ihl
        s, d, seq = struct.unpack(">HHI", frame[t:t + 8])
        if (sport is None or s == sport) and (dport is None or d == dport):
            out.append({"sport": s, "dport": d, "seq": seq, "flags": frame[t + 13],
                        "src": ".".join(map(str, frame[26:30])),
                        "length": 14 + total - t - (frame[t + 12] >> 4) * 4})
    return out


def test_temporaries_of_a_killed_save_are_gone_at_start(hostile):
    assert not os.path.exists(os.path.join(hostile.workdir, TEMPORARY))
    assert_recovers(hostile)


def test_blind_resets_leave_a_logged_in_session_running(hostile):
    steps = login_steps([{"op": "sleep", "seconds": 8},
                         {"op": "send", "conn": "a", "text": "help\r\n"},
                         {"op": "expect", "conn": "a", "text": "quit           Leave command mode\n\r"}])
    client = subprocess.Popen(["ip", "netns", "exec", hostile.peer_ns, SYSTEM_PYTHON, TELNET_CLIENT],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    client.stdin.write(json.dumps(steps))
    client.stdin.close()
    # The session's port and next sequence number, from the peer's capture, once logged in.
    time.sleep(3)
    mine = [s for s in tcp_segments(read_pcap_frames(hostile), dport=23)
            if s["src"] == "192.168.0.1"]
    assert mine, "no Telnet segments from the peer"
    last = mine[-1]
    out = attack(hostile, "blind-rst", last["sport"], 23, last["seq"] + last["length"])
    assert out["sent"] > 400
    results = json.loads(client.stdout.read())
    client.wait(timeout=30)
    assert all(r["ok"] for r in results), results
    assert_recovers(hostile)


def read_pcap_frames(lab):
    return [f for _, f in read_pcap(lab.peer_pcap)]


def test_a_window_shut_from_the_syn_holds_the_session_until_it_opens(hostile):
    out = attack(hostile, "zero-window", 23, 61023, 8)
    assert out["connected"], out
    assert out["held"] == "", out
    assert out["probes"] >= 1, out  # the device asks whether the window opened
    assert out["after"].startswith(WILL_ECHO), out
    assert_recovers(hostile)


def test_other_methods_get_501_and_free_their_connections_at_once(hostile):
    for method in ("-I", "-XOPTIONS", "-I", "-XOPTIONS", "-XPUT"):
        start = time.monotonic()
        r = curl(hostile, "/", method, "-i", check=False, timeout=5)
        assert time.monotonic() - start < 2, method
        assert r.stdout.startswith(b"HTTP/1.0 501 Not Implemented\r\n"), (method, r)
    r = curl(hostile, "/", "-I", "-w", "%{http_code}", timeout=5)
    assert r.stdout.endswith(b"501"), r
    start = time.monotonic()
    assert b"</html>" in curl(hostile, "/0Menu.htm", timeout=5).stdout
    assert time.monotonic() - start < 1
    assert_recovers(hostile)


SLOW_CLIENTS = """
import socket, sys, time
start = time.monotonic()
conns = [socket.create_connection((sys.argv[1], 80)) for _ in range(4)]
for c in conns:
    c.setblocking(False)
ended = [None] * 4
trickle = b"GET /0Menu.htm HTTP/1.0\\r\\nX-Slow: " + b"a" * 100
at = 0
while time.monotonic() - start < 40 and None in ended:
    for i, c in enumerate(conns):
        if ended[i] is not None:
            continue
        try:
            if c.recv(4096) == b"":
                ended[i] = time.monotonic() - start
        except BlockingIOError:
            pass
        except OSError:
            ended[i] = time.monotonic() - start
    if int(time.monotonic() - start) // 5 > at:  # two of them: one byte every 5 s
        at += 1
        for i in (0, 1):
            if ended[i] is None:
                try:
                    conns[i].send(trickle[at:at + 1])
                except OSError:
                    ended[i] = time.monotonic() - start
    time.sleep(0.05)
print(ended)
"""


def test_slow_and_idle_clients_hold_the_web_server_only_until_their_deadline(hostile):
    r = hostile.peer(SYSTEM_PYTHON, "-c", SLOW_CLIENTS, DEVICE_IP, timeout=60)
    ended = json.loads(r.stdout.strip())
    assert None not in ended, ended
    assert max(ended) < 25, ended  # 20 s for the request header from the connection's start
    assert_recovers(hostile)


def test_spoofed_syns_do_not_keep_clients_out(hostile):
    attack(hostile, "spoof-syn", 80, 4, "192.168.0.200")
    attack(hostile, "spoof-syn", 23, 1, "192.168.0.210")
    assert_recovers(hostile, within=3)


@pytest.mark.parametrize("source", ["255.255.255.255", "0.0.0.0"])
def test_a_ping_from_a_broadcast_or_zero_source_is_not_answered(hostile, source):
    out = attack(hostile, "ping-from", source)
    assert out["replies"] == 0, out
    assert_recovers(hostile)


def test_an_mss_of_zero_counts_as_none(hostile):
    out = attack(hostile, "mss-zero", 80, 61080, "/7Lan.htm")
    assert out["connected"] and out["fin"], out
    assert out["total"] > 2000, out
    assert out["largest"] <= 536, out
    assert_recovers(hostile)


def test_a_peer_announcing_mss_536_gets_segments_of_536_at_most(hostile):
    route = f"192.168.0.0/23 dev {hostile.peer_if}"
    hostile.peer("ip", "route", "replace", *route.split(), "advmss", "536")
    try:
        mark = len(read_pcap_frames(hostile))
        page = curl(hostile, "/9Io.htm", timeout=10).stdout
        assert len(page) > 3000
        time.sleep(0.5)
        sent = [s for s in tcp_segments(read_pcap_frames(hostile)[mark:], sport=80)
                if s["src"] == DEVICE_IP]
        assert sent and max(s["length"] for s in sent) <= 536, [s["length"] for s in sent]
    finally:
        hostile.peer("ip", "route", "replace", *route.split())
    assert_recovers(hostile)


def test_the_image_lists_whole_after_every_attack(hostile):
    assert hostile.stop_sim() == 0, hostile.sim_errors()
    after = run(os.environ["QALMORE_FLASH"], "list", image(hostile)).stdout
    assert after == hostile.listing_before
