"""Clients that try to hold the device's servers: connections that never send a request,
a reader that keeps its window shut, SYNs to the broadcast address, password guesses.
Fresh curl fetches must still get the page, the reader must be probed and never reset,
nothing may answer a SYN that was not sent to the device's own address, and a failed login
is answered only after its delay while other sessions go on."""

import hashlib
import json
import os
import random
import subprocess
import time

import pytest

import web_lab
from conftest import make_lab
from lab import DEVICE_IP, SYSTEM_PYTHON, mac_colons
from web_lab import curl

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTILE = os.path.join(HERE, "lab_hostile.py")
HOLDERS = os.path.join(HERE, "lab_holders.py")
RAW_PORTS = "61000-61999"  # scapy's connections: above the peer stack's ephemeral ports
FILE_NAME = "1"


def file_content():
    return random.Random(28).randbytes(30000)


@pytest.fixture(scope="module")
def held(request):
    lab = make_lab(request, start_sim=False)
    try:
        path = os.path.join(lab.dir, "held.bin")
        with open(path, "wb") as f:
            f.write(file_content())
        web_lab.make_demo_image(lab, extra_files=[(path, FILE_NAME)])
        lab.start_sim()
        web_lab.wait_served(lab)
        # Segments to scapy's ports must not reach the peer's own stack, which would reset
        # the connections it does not know.
        lab.peer("nft", "-f", "-", input="table inet held {\n chain input {\n"
                 "  type filter hook input priority 0; policy accept;\n"
                 f"  ip saddr {DEVICE_IP} tcp dport {RAW_PORTS} drop\n }}\n}}\n")
    except BaseException:
        lab.finish(failed=True)
        raise
    yield lab
    lab.finish(failed=getattr(request.module, "lab_failed", False))


def attack(lab, *args, timeout=90):
    r = lab.peer(SYSTEM_PYTHON, HOSTILE, lab.peer_if, DEVICE_IP, mac_colons(lab.device_mac),
                 *map(str, args), timeout=timeout)
    return json.loads(r.stdout.strip().splitlines()[-1])


def served(lab):
    r = curl(lab, "/0Menu.htm", check=False, timeout=10)
    return r.returncode == 0 and b"</html>" in r.stdout


@pytest.mark.parametrize("holders,tricklers", [(4, 0), (4, 1), (8, 2)])
def test_connections_without_a_request_leave_room_for_fresh_fetches(held, holders, tricklers):
    # The holders open their connections again as soon as the device ends them.
    r = held.peer(SYSTEM_PYTHON, HOLDERS, DEVICE_IP, str(holders), str(tricklers), "10", "10",
                  timeout=180)
    out = json.loads(r.stdout.strip().splitlines()[-1])
    for fetch in out["fetches"]:
        assert fetch["code"] == 0, out
        assert fetch["size"] > 1000, out  # the whole page; curl fails on a cut one
    # The fresh clients got in by taking the holders' places.
    assert out["holders_ended"] > 0, out
    assert served(held)


def test_a_reader_with_a_shut_window_is_probed_and_served_whole(held):
    reader = subprocess.Popen(
        ["ip", "netns", "exec", held.peer_ns, SYSTEM_PYTHON, HOSTILE, held.peer_if, DEVICE_IP,
         mac_colons(held.device_mac), "zero-reader", "80", "61081", f"/{FILE_NAME}.bin", "15"],
        stdout=subprocess.PIPE, text=True)
    try:
        # Other clients are served while the reader holds its window shut.
        for _ in range(3):
            assert served(held)
        stdout, _ = reader.communicate(timeout=90)
    finally:
        if reader.poll() is None:
            reader.kill()
    out = json.loads(stdout.strip().splitlines()[-1])
    assert out["connected"], out
    assert out["resets_while_shut"] == 0 and out["resets"] == 0, out
    assert out["probes"] >= 2, out  # 5 s and 10 s after the window shut
    assert out["fin"], out
    data = bytes.fromhex(out["data"])
    assert hashlib.sha256(data).hexdigest() == hashlib.sha256(file_content()).hexdigest(), \
        (len(data), out["held"])


@pytest.mark.parametrize("destination", ["192.168.1.255", "255.255.255.255"])
def test_a_syn_to_a_broadcast_address_is_not_answered(held, destination):
    out = attack(held, "syn-to", destination, 80, 61180)
    assert out["replies"] == [], out
    # The same SYN to the device's own address is answered (the capture works).
    out = attack(held, "syn-to", DEVICE_IP, 80, 61181)
    assert any("S" in flags and "A" in flags for flags in out["replies"]), out
    assert served(held)


TELNET_CLIENT = os.path.join(HERE, "telnet_client.py")


def test_failed_logins_wait_for_their_answer_while_other_sessions_are_served(held):
    # An administrator's Telnet session stays open while curl tries wrong FTP passwords:
    # each one is refused (after its delay), the session and the web server answer
    # meanwhile, and the session is told of each failure and counts them.
    steps = [{"op": "open", "conn": "a", "host": DEVICE_IP, "negotiate": "echo"},
             {"op": "expect", "conn": "a", "text": "Login: "},
             {"op": "send", "conn": "a", "text": "ADMIN\r\n"},
             {"op": "expect", "conn": "a", "text": "Password: "},
             {"op": "send", "conn": "a", "text": "kBrovan\r\n"},
             {"op": "expect", "conn": "a", "text": "quit           Leave command mode\n\r"},
             {"op": "sleep", "seconds": 12},
             {"op": "send", "conn": "a", "text": "5\r\n"},
             {"op": "expect", "conn": "a", "text": "Show memory use"},
             {"op": "send", "conn": "a", "text": "ipstat\r\n"},
             {"op": "expect", "conn": "a", "text": "Failed logins = 2\r\n"},
             {"op": "send", "conn": "a", "text": "quit\r\n"},
             {"op": "eof", "conn": "a", "timeout": 10}]
    admin = subprocess.Popen(["ip", "netns", "exec", held.peer_ns, SYSTEM_PYTHON, TELNET_CLIENT],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        admin.stdin.write(json.dumps(steps))
        admin.stdin.close()
        time.sleep(3)  # logged in
        for _ in range(2):
            ftp = subprocess.Popen(["ip", "netns", "exec", held.peer_ns, "curl", "-sS",
                                    "--max-time", "20", f"ftp://ADMIN:guess@{DEVICE_IP}/"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(0.3)  # the refusal is on its way
            assert served(held)
            ftp.communicate(timeout=30)
            assert ftp.returncode == 67, ftp.returncode  # curl: login denied
        results = json.loads(admin.stdout.read())
        admin.wait(timeout=30)
    finally:
        if admin.poll() is None:
            admin.kill()
    assert all(r["ok"] for r in results), [(k, r) for k, r in enumerate(results) if not r["ok"]]
    told = "".join(r.get("text", "") for r in results)
    assert told.count("FTP login failed from 192.168.0.1") == 2, told
    # The right password still logs in at once.
    r = held.peer("curl", "-sS", "--max-time", "20", f"ftp://ADMIN:kBrovan@{DEVICE_IP}/",
                  check=False)
    assert r.returncode == 0, r


def test_live_pages_through_a_lossy_link_arrive_whole_or_not_at_all(held):
    # 5% of the frames dropped each way: frames go again, after partial acknowledgements
    # and after time-outs, while the statistics counters in them keep changing.
    held.peer("nft", "-f", "-", input=(
        "table inet loss {\n"
        f" chain in {{ type filter hook input priority 0; ip saddr {DEVICE_IP} "
        "numgen random mod 100 < 5 drop; }\n"
        f" chain out {{ type filter hook output priority 0; ip daddr {DEVICE_IP} "
        "numgen random mod 100 < 5 drop; }\n}\n"))
    try:
        codes = {}
        for name in ("AStat.htm", "9Io.htm") * 8:
            r = curl(held, "/" + name, check=False, timeout=40)
            codes[r.returncode] = codes.get(r.returncode, 0) + 1
            if r.returncode == 0:
                assert web_lab.expected_pattern(web_lab.page_bytes(name), web_lab.lab_values()) \
                    .fullmatch(r.stdout), (name, r.stdout[-300:])
        # Whole, or ended by the device with a RST (56) when a counter in a frame to be sent
        # again had gained a digit; never a hang (28) or a page cut short.
        assert set(codes) <= {0, 56}, codes
        assert codes.get(0, 0) >= 8, codes
    finally:
        held.peer("nft", "delete", "table", "inet", "loss", check=False)
    assert served(held)
