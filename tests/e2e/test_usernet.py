"""The user-mode network on loopback, run by a user without privileges: curl, telnet and
chromium reach the device through the host port forwards; the start-up block says where."""

import os
import re
import socket
import subprocess
import sys
import time

import pytest

import browser
from browser import EC, By
from usernet import LOGIN, PASSWORD, UserNet, telnet_session

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from qalmore_control import Control  # noqa: E402

TRIAL_IP = "192.168.0.77"


@pytest.fixture(scope="module")
def net(request):
    n = UserNet("usernet")
    failed = True
    try:
        n.start()
        n.wait_served()
        yield n
        failed = getattr(request.module, "lab_failed", False)
    finally:
        n.finish(failed)


def test_runs_unprivileged_and_says_where_the_device_is(net):
    if os.geteuid() == 0:
        assert net.sim_uid() != 0
    err = net.errors()
    assert "network: user-mode network 192.168.0.0/23" in err
    for line in (f"  web: http://{net.host}:{net.web_port}/",
                 f"  telnet: telnet {net.host} {net.telnet_port}",
                 f"  ftp: ftp://{net.host}:{net.ftp_port}/"):
        assert err.count(line + "\n") == 1, err


def test_curl_shows_the_main_page(net):
    r = net.curl("/", "-i")
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200 OK"), head
    assert b"<title>Qalmore - Menu</title>" in body
    assert b"192.168.0.3" in body


def test_telnet_shows_the_menu(net):
    out = telnet_session(net.telnet_port, [LOGIN, PASSWORD, "quit"], seconds=3, host=net.host)
    assert "Login: " in out, out
    assert "quit           Leave command mode" in out, out


def lftp(net, commands):
    script = ("set net:max-retries 2; set net:timeout 10; set cmd:fail-exit yes; "
              + commands + "; bye")
    return subprocess.run(["lftp", "-u", f"{LOGIN},{PASSWORD}", "-e", script,
                           f"ftp://{net.host}:{net.ftp_port}"],
                          capture_output=True, text=True, timeout=90, stdin=subprocess.DEVNULL)


def test_lftp_lists_uploads_and_downloads_in_passive_mode(net, tmp_path):
    # lftp's own settings: passive mode, and the 227 reply's private address replaced by
    # the control connection's, which the forward for the reply's port then serves.
    sent = tmp_path / "up.txt"
    sent.write_bytes(b"through the user-mode network\r\n" * 40)
    got = tmp_path / "down.txt"
    r = lftp(net, f"cls -1; put {sent} -o k.txt; get k.txt -o {got}; cls -l")
    assert r.returncode == 0, r.stdout + r.stderr
    names = r.stdout.split()
    assert "8.HTM" in names
    assert got.read_bytes() == sent.read_bytes()
    assert re.search(rf"\s{len(sent.read_bytes())}\s.*k\.TXT", r.stdout), r.stdout
    # curl connects the data connection to the control address by itself.
    listing = subprocess.run(["curl", "-sS", "-m", "20",
                              f"ftp://{LOGIN}:{PASSWORD}@{net.host}:{net.ftp_port}/"],
                             capture_output=True, text=True, timeout=30)
    assert listing.returncode == 0, listing.stderr
    assert "k.TXT" in listing.stdout


def test_two_simulators_side_by_side_serve_every_passive_connection_at_once(tmp_path):
    # Every run offers the same passive ports, and each gets a forward on its control
    # address: on one address the second run's forwards are taken and its client's data
    # connections reach the first simulator (lftp then retries, up to max-retries).
    nets = [UserNet("usernet-first"), UserNet("usernet-second")]
    failed = True
    try:
        for n in nets:
            n.start()
            n.wait_served()
        for n in nets:
            r = lftp(n, "set cache:enable no; debug 9; cls -1; cls -1; cls -1; cls -1")
            assert r.returncode == 0, r.stdout + r.stderr
            offers = re.findall(r"<--- 227 ", r.stderr)
            assert len(offers) == 4, r.stderr
            assert "cannot be forwarded" not in n.errors(), n.errors()
        failed = False
    finally:
        for n in nets:
            n.finish(failed)


def test_two_simulators_on_one_host_address_each_serve_their_own_files(tmp_path):
    # Both runs forward on 127.0.0.1 and their firmware offers the same passive ports: the
    # second run's data ports are taken by the first's forwards, so its 227 replies name
    # other host ports, and every listing comes from the device its client logged into.
    nets = [UserNet("usernet-shared-a", host="127.0.0.1"),
            UserNet("usernet-shared-b", host="127.0.0.1")]
    failed = True
    try:
        for n in nets:
            n.start()
            n.wait_served()
        for n, name in zip(nets, ("k", "l")):
            sent = tmp_path / f"{name}.txt"
            sent.write_bytes(f"stored on {n.workdir}\r\n".encode())
            r = lftp(n, f"put {sent} -o {name}.txt")
            assert r.returncode == 0, r.stdout + r.stderr
        for n, own, other in zip(nets, ("k.TXT", "l.TXT"), ("l.TXT", "k.TXT")):
            for _ in range(3):
                r = subprocess.run(["curl", "-sS", "-m", "20",
                                    f"ftp://{LOGIN}:{PASSWORD}@{n.host}:{n.ftp_port}/"],
                                   capture_output=True, text=True, timeout=30)
                assert r.returncode == 0, r.stderr
                assert own in r.stdout and other not in r.stdout, r.stdout
            assert "passive FTP port" not in n.errors(), n.errors()
        failed = False
    finally:
        for n in nets:
            n.finish(failed)


def test_chromium_loads_and_submits_the_lan_page(net):
    driver = browser.start(net.dir)
    try:
        driver.get(net.url("/7Lan.htm"))
        field = driver.find_element(By.NAME, "Ii")
        assert field.get_attribute("value") == "192.168.0.3"
        field.clear()
        field.send_keys(TRIAL_IP)
        driver.find_element(By.CSS_SELECTOR, "button[name=es]").click()
        browser.wait(driver, EC.url_contains("Ii="))
        # The device restarts on its trial address; the forwards follow it there.
        deadline = time.monotonic() + 30
        value = None
        while time.monotonic() < deadline:
            try:
                driver.get(net.url("/7Lan.htm"))
                value = driver.find_element(By.NAME, "Ii").get_attribute("value")
                if value == TRIAL_IP:
                    break
            except Exception:  # the device is restarting
                pass
            time.sleep(0.5)
        assert value == TRIAL_IP, net.errors()
    finally:
        driver.quit()


def test_a_taken_host_port_is_said_and_the_rest_runs():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        n = UserNet("usernet-taken", web_port=port, host="127.0.0.1")
        failed = True
        try:
            n.start()
            out = telnet_session(n.telnet_port, [], seconds=4, host=n.host)
            assert "Login: " in out, out
            err = n.errors()
            said = [line for line in err.splitlines() if str(port) in line]
            assert said == [f"qalmore-sim: host port 127.0.0.1:{port} cannot be forwarded to "
                            "the device's port 80 (Address already in use); the device runs "
                            "on without it; pick another port with "
                            f"--net user,hostfwd=tcp::{port + 1}-:80"], err
            assert "  web: " not in err
            assert f"  telnet: telnet 127.0.0.1 {n.telnet_port}" in err
            failed = False
        finally:
            n.finish(failed)


def test_forwards_aim_at_the_address_the_firmware_announces():
    # A static address from the image: the device sends nothing from it until asked, so
    # the forwards must follow what it announces from its first tick.
    n = UserNet("usernet-static")
    subprocess.run([os.environ["QALMORE_FLASH"], "set-network", n.image, "--ip", "192.168.0.42"],
                   check=True, capture_output=True)
    failed = True
    try:
        n.start()
        assert "  device: IP 192.168.0.42," in n.errors()
        n.wait_served(timeout=15)
        failed = False
    finally:
        n.finish(failed)


def test_a_forward_whose_device_does_not_answer_fails_its_client():
    # A paused device answers nothing: its forwarded client is refused, not held for
    # libslirp's 75 s (curl's own limit here is far above the refusal).
    n = UserNet("usernet-silent")
    sock = os.path.join(n.workdir, "control.sock")
    failed = True
    try:
        n.start("--control", sock)
        n.wait_served()
        with Control(sock) as c:
            c.request("pause")
            r = n.curl("/0Menu.htm", timeout=40)
            assert r.returncode in (52, 56), (r.returncode, r.stderr)  # reset or empty reply
            assert ("qalmore-sim: the device does not answer at 192.168.0.3; the clients of "
                    "the forwards are refused until it does") in n.errors()
            # Once it runs again it is served as before.
            c.request("resume")
        n.wait_served()
        failed = False
    finally:
        n.finish(failed)


def test_with_dhcp_the_device_takes_its_address_from_the_network():
    n = UserNet("usernet-dhcp", services=0x5F)  # the factory services and DHCP
    failed = True
    try:
        n.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and "192.168.0.15" not in n.errors():
            time.sleep(0.2)
        assert re.search(r"IP 192\.168\.0\.15, MAC [0-9A-F-]+, DHCP", n.errors()), n.errors()
        # The device answers ARP only for its leased address, so a page served through
        # the forward was served there.
        n.wait_served()
        failed = False
    finally:
        n.finish(failed)
