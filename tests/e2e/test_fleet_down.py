"""qalmore-fleet down saves every image: a fleet of 10 on a switch the fleet started itself, run
by an unprivileged user; lftp in a namespace plugged into that switch uploads a file to
device 7; after down and up again the file is still listed, and every device answers."""

import os
import re

import pytest

from lab import run
from vde_lab import LOGIN, PASSWORD, VdeLab, fleet_command, prepare_fleet_programs, stop_fleets

COUNT = 10
FIRST = 10  # 192.168.0.10 is DEV001
PAYLOAD = b"kept across down and up\n" * 40


def ip_of(n):
    return f"192.168.0.{FIRST + n - 1}"


@pytest.fixture(scope="module")
def vlab(request):
    lab = VdeLab("fleet-down")
    failed = True
    try:
        lab.build()
        prepare_fleet_programs(lab)
        lab.folder = os.path.join(lab.dir, "fleet")
        lab.fleets.append(lab.folder)
        failed = False
        yield lab
        failed = getattr(request.module, "lab_failed", False)
    finally:
        stop_fleets(lab)
        lab.finish(failed)


def up_and_plug(lab, tap):
    r = fleet_command(lab, "up", str(COUNT), lab.folder, "--image", lab.image,
                      "--first-ip", f"{ip_of(1)}/24")
    assert r.returncode == 0, r.stderr
    # The fleet's own switch, in its folder.
    lab.plug_tap(f"vde://{lab.folder}/switch", tap=tap, address="192.168.0.1/24")
    for n in (1, 7, COUNT):
        lab.wait_pings(ip_of(n))
    return r


def lftp(lab, ip, script):
    return lab.in_ns("lftp", "-u", f"{LOGIN},{PASSWORD}", "-e",
                     "set net:timeout 10; set net:max-retries 2; " + script + "; quit", ip,
                     check=False, timeout=90)


def test_a_file_uploaded_to_device_7_is_still_there_after_down_and_up(vlab):
    first = up_and_plug(vlab, "vt0")
    assert f"{COUNT} of {COUNT} devices answer on vde://{vlab.folder}/switch" in first.stdout
    source = os.path.join(vlab.dir, "kept.txt")
    with open(source, "wb") as f:
        f.write(PAYLOAD)
    r = lftp(vlab, ip_of(7), f"put {source} -o E.TXT; ls")
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.search(rf" {len(PAYLOAD)} .* E\.TXT$", r.stdout, re.M), r.stdout

    down = fleet_command(vlab, "down", vlab.folder)
    assert down.returncode == 0, down.stderr
    assert down.stdout.splitlines() == \
        [f"{COUNT} of {COUNT} devices stopped with their images saved in {vlab.folder}"]
    image = os.path.join(vlab.folder, "dev007", "FLASH_LPC23XX.ini")
    listing = run(vlab.flash, "list", image).stdout
    assert re.search(rf"\sE\s+0x[0-9A-F]+\s+{len(PAYLOAD)}\s+TXT$", listing, re.M), listing

    # The old plug lost its switch with the fleet; a new one joins the new switch.
    for p, _ in vlab.processes:
        if p is not None and p.poll() is None:
            p.terminate()
            p.wait(timeout=10)
    up_and_plug(vlab, "vt1")
    r = lftp(vlab, ip_of(7), f"ls; get E.TXT -o {os.path.join(vlab.dir, 'back.txt')}")
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.search(rf" {len(PAYLOAD)} .* E\.TXT$", r.stdout, re.M), r.stdout
    with open(os.path.join(vlab.dir, "back.txt"), "rb") as f:
        assert f.read() == PAYLOAD
    page = vlab.in_ns("curl", "-sS", "-m", "20", f"http://{ip_of(3)}/", check=False, timeout=30)
    assert page.returncode == 0 and "<html" in page.stdout.lower(), page.stderr
