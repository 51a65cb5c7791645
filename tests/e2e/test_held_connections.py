"""Clients that try to hold the device's servers: connections that never send a request,
a reader that keeps its window shut, SYNs to the broadcast address. Fresh curl fetches must
still get the page, the reader must be probed and never reset, and nothing may answer a
SYN that was not sent to the device's own address."""

import hashlib
import json
import os
import random
import subprocess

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
