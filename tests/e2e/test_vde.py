"""Two devices on one vde_switch, both run by an unprivileged user: device A's maintenance
menu pings device B with the firmware's own ping command; a namespace plugged into the same
switch with vde_plug fetches both main pages with curl, lists both with lftp, and floods one
with 10,000 pings; the capture tap and the control socket see the VDE network."""

import json
import os
import re
import socket

import pytest

from lab import read_pcap, run
from vde_lab import LOGIN, PASSWORD, VdeLab

A = {"name": "a", "ip": "192.168.0.3", "mac": "02-00-5e-20-00-03", "device_name": "VDE-A"}
B = {"name": "b", "ip": "192.168.0.4", "mac": "02-00-5e-20-00-04", "device_name": "VDE-B"}


@pytest.fixture(scope="module")
def vlab(request):
    lab = VdeLab("vde")
    failed = True
    try:
        lab.build()
        lab.switch = lab.start_switch()
        lab.tap = lab.plug_tap(f"vde://{lab.switch}")
        lab.a = lab.device(**A)
        lab.b = lab.device(**B)
        lab.a_capture = os.path.join(lab.a.workdir, "a.pcap")
        lab.a_control = os.path.join(lab.a.workdir, "control")
        # A bare path for one, the URL for the other.
        lab.a.start(f"vde:{lab.switch}", "--capture", lab.a_capture, "--control", lab.a_control)
        lab.b.start(f"vde:vde://{lab.switch}")
        for d in (lab.a, lab.b):
            lab.wait_pings(d.ip)
        failed = False
        yield lab
        failed = getattr(request.module, "lab_failed", False)
    finally:
        lab.finish(failed)


def control(path, request):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
    return json.loads(data)


def test_both_run_unprivileged_and_say_the_network_opened(vlab):
    for d, url in ((vlab.a, f"vde://{vlab.switch}"), (vlab.b, f"vde://{vlab.switch}")):
        assert d.uid() == vlab.user.pw_uid
        assert f"  network: VDE network {url} (open)" in d.errors().splitlines(), d.errors()
    status = control(vlab.a_control, {"cmd": "status"})
    assert status["ok"] and status["backend"] == "vde" and status["backend_open"] is True, status
    assert vlab.switch in status["backend_description"], status


def test_menu_of_a_pings_b(vlab):
    last, everything = vlab.menu_ping(vlab.a.ip, vlab.b.ip)
    assert last["ok"], everything
    # The capture tap of A saw B's echo reply come in over the switch.
    def is_reply_from_b(frame):
        return (len(frame) >= 42 and frame[12:14] == b"\x08\x00" and frame[23] == 1
                and frame[26:30] == bytes(map(int, B["ip"].split("."))) and frame[34] == 0)
    assert any(is_reply_from_b(f) for _, f in read_pcap(vlab.a_capture))


@pytest.mark.parametrize("device", ["a", "b"])
def test_curl_fetches_the_main_page(vlab, device):
    d = getattr(vlab, device)
    r = vlab.in_ns("curl", "-sS", "-m", "20", f"http://{d.ip}/", check=False, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "<html" in r.stdout.lower() and len(r.stdout) > 200, r.stdout[:300]


@pytest.mark.parametrize("device", ["a", "b"])
def test_lftp_lists_the_files(vlab, device):
    d = getattr(vlab, device)
    listing = run(os.environ["QALMORE_FLASH"], "list", d.image).stdout
    r = vlab.in_ns("lftp", "-u", f"{LOGIN},{PASSWORD}", "-e",
                   "set net:timeout 10; set net:max-retries 2; set ftp:passive-mode on; ls; quit",
                   d.ip, check=False, timeout=60)
    assert r.returncode == 0, r.stderr
    # Every file the image holds, by its length and type.
    files = listing.split("parameter blocks:")[0]
    stored = sorted(re.findall(r"0x[0-9A-F]+\s+(\d+)\s+(\w+)$", files, re.M))
    assert stored, listing
    listed = sorted(re.findall(r"^\S+\s+\d+\s+\d+\s+\d+\s+(\d+)\s.*\.(\w+)$", r.stdout, re.M))
    assert listed == stored, r.stdout


def test_a_flood_of_10000_pings_loses_none(vlab):
    r = vlab.in_ns("ping", "-f", "-q", "-c", "10000", "-w", "240", vlab.a.ip, check=False,
                   timeout=300)
    m = re.search(r"(\d+) packets transmitted, (\d+) received", r.stdout)
    assert m, r.stdout + r.stderr
    assert (int(m.group(1)), int(m.group(2))) == (10000, 10000), r.stdout
