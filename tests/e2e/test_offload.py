"""The bridge on a link whose sender offloads checksums, as a veth, a Linux bridge or a tap
does by default: the peer end keeps transmit checksum offload on, so every TCP and UDP frame
from the peer's stack reaches the device with only the pseudo-header's sum in its checksum
field. The bridge finishes them: curl, lftp and telnet work, and the simulator says once
what it does and how to turn the offload off."""

import os

import pytest

import web_lab
from conftest import require_lab
from lab import DEVICE_IP, Lab

HERE = os.path.dirname(os.path.abspath(__file__))
USER, PASSWORD = "ADMIN", "kBrovan"


@pytest.fixture(scope="module")
def lab(request):
    require_lab()
    lab = Lab(request.module.__name__, keep_offload=True)
    try:
        lab.build()
        lab.start_tcpdump()
        web_lab.start_demo(lab)
    except BaseException:
        lab.finish(failed=True)
        raise
    yield lab
    lab.finish(failed=getattr(request.module, "lab_failed", False))


def test_the_peer_end_really_offloads(lab):
    r = lab.peer("ethtool", "-k", lab.peer_if)
    assert "tx-checksumming: on" in r.stdout, r.stdout


def test_curl_gets_the_main_page(lab):
    r = web_lab.curl(lab, "/0Menu.htm")
    assert b"<title>Qalmore - Menu</title>" in r.stdout, r.stdout[:200]


def test_lftp_lists_and_fetches(lab, tmp_path):
    def lftp(commands):
        r = lab.peer("lftp", "-u", f"{USER},{PASSWORD}", "-e",
                     "set net:max-retries 2; set net:timeout 10; set cmd:fail-exit yes; "
                     + commands + "; quit", DEVICE_IP, check=False, timeout=60)
        assert r.returncode == 0, r.stderr
        return r.stdout

    listed = [line.split() for line in lftp("ls").splitlines()]
    assert listed, "an empty listing"
    size, name = int(listed[0][4]), listed[0][-1]
    target = tmp_path / "fetched"
    lftp(f"get {name} -o {target}")
    assert target.stat().st_size == size


def test_telnet_logs_in_to_the_menu(lab):
    script = (f"sleep 1; echo {USER}; sleep 1; echo {PASSWORD}; sleep 1; echo quit; sleep 2")
    r = lab.peer("sh", "-c", f"({script}) | telnet {DEVICE_IP}", check=False, timeout=30)
    out = r.stdout.decode("latin-1") if isinstance(r.stdout, bytes) else r.stdout
    assert "Login: " in out, out
    assert "quit           Leave command mode" in out, out


def test_the_offload_is_said_once_with_the_way_to_turn_it_off(lab):
    said = [line for line in lab.sim_errors().splitlines() if "offloads checksums" in line]
    assert said == [
        f"qalmore-sim: TCP and UDP frames arrive on '{lab.dev_if}' with their checksums left "
        "to the hardware (the sender offloads checksums); the bridge completes them. "
        "'ethtool -K <sending interface> tx off' turns the offload off (for a veth pair: on "
        "its other end)"], lab.sim_errors()
