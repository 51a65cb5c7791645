"""The main services through a slow, lossy VDE wire: the device on one vde_switch, the
clients (a tap made by vde_plug) on another, and wirefilter between the two switches losing
5% of the frames and duplicating 1% each way, with 50 ms ± 10 ms of delay. A 100 KB file by
HTTP and by FTP, a 100 KB FTP store read back and a Telnet session of ten commands all
complete with every byte as sent, and no connection of the device is left open afterwards."""

import os
import re
import shutil

import pytest

import loss_lab
from lab import DEVICE_IP, run
# The tests of every lossy path, in the order they run.
from loss_lab import (test_a_100_kb_file_by_http, test_the_same_file_by_ftp,  # noqa: F401
                      test_a_100_kb_ftp_store_reads_back, test_a_telnet_session_of_ten_commands,
                      test_no_connection_is_left_open)
from vde_lab import VdeLab, wait_for

WIRE = ["-l", "5", "-D", "1", "-d", "50+10"]


@pytest.fixture(scope="module")
def vlab(request):
    if shutil.which("wirefilter") is None:
        pytest.fail("wirefilter is missing: run scripts/install-deps")
    lab = VdeLab("loss-vde")
    failed = True
    try:
        lab.build()
        device_side = lab.start_switch(path=os.path.join(lab.dir, "device-switch"))
        client_side = lab.start_switch(path=os.path.join(lab.dir, "client-switch"))
        # wirefilter joins the two switches itself (no dpipe: it damages frames). In the
        # foreground it ends when its standard input does, so it runs as a daemon.
        pid_file = os.path.join(lab.dir, "wirefilter.pid")
        run(*lab.as_run_user(["wirefilter", "-v", f"{device_side}:{client_side}", *WIRE,
                              "--daemon", "--pidfile", pid_file]), timeout=30)
        wait_for(lambda: os.path.exists(pid_file), 10, "wirefilter")
        lab.processes.append((None, pid_file))
        lab.plug_tap(f"vde://{client_side}")
        image_dir = os.path.join(lab.dir, "image")
        os.mkdir(image_dir)
        lab.served = loss_lab.content(1)
        served = os.path.join(image_dir, "served.bin")
        with open(served, "wb") as f:
            f.write(lab.served)
        loss_lab.make_image(image_dir, served)
        lab.dev = lab.device("dev", DEVICE_IP, loss_lab.LAB_MAC, "LOSSY",
                             image=os.path.join(image_dir, "FLASH_LPC23XX.ini"))
        lab.control = os.path.join(lab.dev.workdir, "control")
        lab.dev.start(f"vde:{device_side}", "--control", lab.control)
        wait_for(lambda: os.path.exists(lab.control), 10, "the control socket")
        lab.wait_pings(DEVICE_IP)
        failed = False
        yield lab
        failed = getattr(request.module, "lab_failed", False)
    finally:
        lab.finish(failed)


@pytest.fixture(scope="module")
def services(vlab):
    s = loss_lab.Services(vlab.in_ns, vlab.dir, vlab.control)
    s.served = vlab.served
    assert s.busy_sockets() == []
    return s


def test_the_wire_loses_and_duplicates_frames(vlab):
    # ping's own summary: replies missing, and some twice.
    r = vlab.in_ns("ping", "-q", "-c", "1000", "-i", "0.002", "-W", "1", DEVICE_IP, check=False,
                   timeout=60)
    summary = re.search(r"(\d+) packets transmitted, (\d+) received, \+(\d+) duplicates",
                        r.stdout)
    assert summary, r.stdout
    sent, received, duplicates = (int(n) for n in summary.groups())
    assert received < sent and duplicates > 0, r.stdout
