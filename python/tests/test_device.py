"""Device against the real simulator: start-up and its failures, pages, pins, the menu,
FTP, frames, the image's files, stop and restart."""

import io
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

import qalmore
import qalmore.device
from qalmore import Device, DeviceError, DeviceTimeout

# An ARP request for the device's factory address 192.168.0.3 from 02-00-00-00-00-77.
ARP_REQUEST = bytes.fromhex("ffffffffffff020000000077080600010800060400010200000000"
                            "77c0a8004d000000000000c0a80003")


@pytest.fixture(scope="module")
def shared_device():
    with Device(name="shared") as d:
        yield d


@pytest.fixture
def device(shared_device):
    """One device for the tests that leave it as they found it (stop_all may have ended it)."""
    if not shared_device.running:
        shared_device.start()
    return shared_device


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].startswith("Z")  # ended, not yet reaped
    except FileNotFoundError:
        return True


# ---- start-up ----

def test_a_simulator_that_exits_at_start_raises_with_its_message(tmp_path):
    image = tmp_path / "short.ini"
    image.write_bytes(b"\xff" * 1000)
    with pytest.raises(DeviceError) as e:
        Device(image=str(image))
    assert "the simulator ended at start with status 2" in str(e.value)
    assert "has 1000 bytes, not 524288" in e.value.log_tail
    assert "has 1000 bytes, not 524288" in str(e.value)
    assert not any(d.running and d.name == "device" for d in qalmore.device._running)


def test_a_taken_port_is_given_up_for_another(monkeypatch):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    picks = [(port, qalmore.free_port(), qalmore.free_port())]
    original = qalmore.device._pick_ports
    monkeypatch.setattr(qalmore.device, "_pick_ports",
                        lambda host: picks.pop(0) if picks else original(host))
    try:
        with Device(host="127.0.0.1") as d:
            assert d.web_port != port
            assert f"host port 127.0.0.1:{port} cannot be forwarded" in d.log()
            assert d.get("/0Menu.htm").status == 200
    finally:
        taken.close()


@pytest.mark.parametrize("body, message", [
    ("exec sleep 60", "printed no start-up block within 2 s"),
    # A start-up block, then silence on the control socket.
    ('echo "  stop: Ctrl+C or kill $$; the flash image is then saved" >&2; exec sleep 60',
     "no answer on the control socket"),
], ids=["silent", "no-control-socket"])
def test_a_simulator_that_never_answers_times_out(fake_sim, body, message):
    before = set(qalmore.device._running)
    start = time.monotonic()
    with pytest.raises(DeviceTimeout) as e:
        Device(sim=fake_sim(body), image=qalmore.find_image(qalmore.find_sim()), timeout=2)
    assert message in str(e.value)
    assert time.monotonic() - start < 30
    assert qalmore.device._running == before


def test_a_device_that_stops_answering_times_out(device):
    os.kill(device.pid, signal.SIGSTOP)
    try:
        with pytest.raises(DeviceTimeout, match=r"no reply from http://127\.[0-9.]+:\d+/0Menu\.htm"
                                                r" within 1 s"):
            device.get("/0Menu.htm", timeout=1)
        with pytest.raises(DeviceTimeout, match="no reply to status on the control socket "
                                                "within 1 s"):
            device.request("status", timeout=1)
    finally:
        os.kill(device.pid, signal.SIGCONT)
    assert device.status()["ticks"] > 0


@pytest.mark.parametrize("options, message", [
    (dict(sim="/nonexistent/qalmore-sim"), "/nonexistent/qalmore-sim is not an executable file"),
    (dict(image="/nonexistent/FLASH_LPC23XX.ini"), "FLASH_LPC23XX.ini"),
    (dict(pages="/nonexistent/pages"), "the folder of pages /nonexistent/pages does not exist"),
    (dict(user={"device_name": "x" * 21}), "qalmore-flash set-user failed"),
])
def test_bad_arguments_are_refused_before_the_run(options, message):
    before = set(qalmore.device._running)
    with pytest.raises((DeviceError, OSError)) as e:
        Device(**options)
    assert message in str(e.value)
    assert qalmore.device._running == before


# ---- pages ----

@pytest.mark.parametrize("http_header, status", [(True, 200), (False, None)])
def test_pages_from_a_folder(tmp_path, http_header, status):
    pages = tmp_path / "pages"
    pages.mkdir()
    (pages / "1Hello.htm").write_bytes(b"<html><body>Hello from k</body></html>")
    (pages / "kNote.txt").write_bytes(b"a note")
    with Device(pages=str(pages), http_header=http_header) as d:
        page = d.get("/1.htm")
        assert page.status == status
        assert page.body == b"<html><body>Hello from k</body></html>"
        if status:
            assert page.headers["Content-Type"] == "text/html"
        names = {f.name: f for f in d.files()}
        assert names["1"].type == "HTM" and names["k"].type == "TXT"
        assert d.read_file("k").endswith(b"a note")
        assert d.get("/0Menu.htm").status == 200  # the demo pages are still there


def test_pages_alone_on_a_blank_image(tmp_path):
    pages = tmp_path / "pages"
    pages.mkdir()
    (pages / "0Home.htm").write_bytes(b"<html><body>only mine</body></html>")
    with Device(image=qalmore.BLANK, pages=str(pages)) as d:
        assert [f.name for f in d.files()] == ["0"]
        assert d.get("/0.htm").body == b"<html><body>only mine</body></html>"
        assert d.info("params")["network"]["mac"] == "02-00-00-00-00-01"
        assert b"Error 404" in d.get("/7Lan.htm").body  # no demo page


def test_a_raw_reply_has_no_status(device):
    reply = device.get("/nothere.htm")
    assert (reply.status, reply.reason, dict(reply.headers)) == (None, None, {})
    assert b"Error 404" in reply.body


def test_get_with_the_web_login(tmp_path):
    with Device(user={"services": "7D"}) as d:  # the factory services and web login
        assert d.get("/0Menu.htm").status == 401
        assert d.get("/0Menu.htm", auth=("ADMIN", "kBrovan")).status == 200


# ---- pins, control ----

def test_set_pin_drives_an_input_both_ways(device):
    for value in (0, 1, 0, 1):
        device.set_pin("P0.3", value)
        assert device.pin("P0.3") == value
        assert device.ports()[0]["levels"] >> 3 & 1 == value


@pytest.mark.parametrize("name, error", [
    ("P2.0", "P2.0 is an output"),
    ("P5.0", "not a pin name"),
    ("P0.32", "not a pin name"),
    ("p0.3", "not a pin name"),
])
def test_pins_that_cannot_be_set(device, name, error):
    # Both levels: one of them is the level an output already shows.
    for value in (0, 1):
        with pytest.raises((DeviceError, ValueError), match=error):
            device.set_pin(name, value)


def test_inject_and_frames(device):
    with device.frames() as log:
        assert device.inject(ARP_REQUEST) is True
        device.wait_for(lambda: any(f.data[12:14] == b"\x08\x06" for f in log.sent), timeout=5)
        device.get("/0Menu.htm")
    replies = [f for f in log.sent if f.data[12:14] == b"\x08\x06"]
    assert replies[0].data[:6] == bytes.fromhex("020000000077")
    assert replies[0].data[20:22] == b"\x00\x02"  # an ARP reply
    assert any(f.data[:6] == ARP_REQUEST[:6] and f.dir == "rx" for f in log)
    # The page's TCP segments both ways, port 80 on the device's side.
    assert any(f.data[23] == 6 and f.data[34:36] == b"\x00\x50" for f in log.sent)
    assert any(f.data[23] == 6 and f.data[36:38] == b"\x00\x50" for f in log.received)
    assert all(a.ticks <= b.ticks for a, b in zip(list(log), list(log)[1:]))


def test_wait_for(device):
    assert device.wait_for(lambda: device.status()["ticks"]) > 0
    with pytest.raises(DeviceTimeout, match="the moon did not hold within 0.2 s"):
        device.wait_for(lambda: False, timeout=0.2, what="the moon")


def test_a_simulator_that_ends_is_reported_at_once():
    with Device() as d:
        os.kill(d.pid, signal.SIGKILL)
        start = time.monotonic()
        with pytest.raises(DeviceError, match=r"not running \(exit status -9\)"):
            d.wait_for(lambda: False, timeout=30)
        assert time.monotonic() - start < 10
        with pytest.raises(DeviceError, match="not running"):
            d.get("/")


# ---- the menu and FTP ----

def test_menu_session(device):
    with device.telnet() as t:
        banner = t.login()
        assert "Device identification: Qalmore Number 1" in banner
        stats = t.command("5")
        assert stats.lstrip().startswith("Stats. menu") and stats.endswith("\r\n#")
        assert "ipstat" in stats
        assert "Total Rx frames" in t.command("ipstat")
        assert t.command("nonsense") == "\r\n??\r\n#"  # the echo left out
        assert "Bye Bye" in t.command("quit")
    # The menu takes one client at a time: the next session finds it free.
    with device.telnet() as t:
        assert "Main menu" in t.login()


def test_a_refused_menu_login(device):
    with device.telnet() as t:
        with pytest.raises(DeviceError, match="the menu refused the login 'ADMIN'"):
            t.login(password="wrong")


def test_ftp_lists_and_fetches_a_file(device):
    ftp = device.ftp()
    try:
        listing = []
        ftp.retrlines("LIST", listing.append)
        assert any(line.endswith(" 7.HTM") for line in listing)
        data = io.BytesIO()
        ftp.retrbinary("RETR 7", data.write)
    finally:
        ftp.quit()
    assert data.getvalue() == device.read_file("7")


def test_a_refused_ftp_login(device):
    with pytest.raises(DeviceError, match="FTP login .* failed"):
        device.ftp(password="wrong")


# ---- stop, the image after it, restart ----

def test_stop_returns_the_status_and_leaves_the_image(tmp_path):
    d = Device(user={"device_name": "kept"})
    try:
        pid = d.pid
        assert d.stop() == 0
        assert gone(pid)
        assert d.stop() == 0  # once stopped, it stays so
        assert os.path.getsize(d.image) == 524288
        assert "kept" in subprocess.run([qalmore.device.find_flash(d.sim), "list", d.image],
                                        capture_output=True, text=True, check=True).stdout
        assert any(f.name == "7" for f in d.files())
        with pytest.raises(DeviceError, match="not running"):
            d.status()
    finally:
        d.close()
    assert not os.path.exists(d.dir)


def test_restart_keeps_the_image_and_the_ports():
    with Device() as d:
        ports = (d.web_port, d.telnet_port, d.ftp_port)
        with d.ftp() as ftp:
            ftp.storbinary("STOR k.txt", io.BytesIO(b"uploaded"))
        first = d.pid
        d.restart()
        assert d.pid != first and gone(first)
        assert (d.web_port, d.telnet_port, d.ftp_port) == ports
        assert d.get("/k.txt").body == b"uploaded"


def test_stop_all_ends_every_device():
    devices = [Device(), Device()]
    pids = [d.pid for d in devices]
    qalmore.stop_all()
    assert all(gone(pid) for pid in pids)
    assert [d.exit_status for d in devices] == [0, 0]
    for d in devices:
        d.close()


def test_a_net_of_ones_own_is_passed_as_it_is():
    with Device(net="user") as d:
        assert d.status()["backend"] == "user"
        with pytest.raises(DeviceError, match="no host forwards"):
            d.url()


def test_devices_side_by_side_each_serve_ftp():
    # Both devices offer the same passive data ports.
    with Device() as a, Device() as b:
        assert a.host != b.host
        for d in (a, b):
            d.save()
        listings = []
        for d in (a, b):
            with d.ftp(timeout=5) as ftp:
                lines = []
                ftp.retrlines("LIST", lines.append)
                listings.append(lines)
        assert listings[0] == listings[1] and listings[0]


# ---- time control and the firmware's views ----

def test_pause_step_resume():
    with Device() as d:
        ticks = d.pause()
        assert d.status()["paused"] is True
        with pytest.raises(DeviceError, match="already paused"):
            d.pause()
        assert d.step(5) == ticks + 5
        assert d.status()["ticks"] == ticks + 5  # nothing ran after the step
        assert d.resume() == ticks + 5
        assert d.status()["paused"] is False
        for call in (d.resume, lambda: d.step(1)):
            with pytest.raises(DeviceError, match="not paused"):
                call()
        d.wait_for(lambda: d.status()["ticks"] > ticks + 5, what="ticks after resume")


@pytest.mark.parametrize("ticks", [0, 1000001])
def test_a_step_out_of_range_is_refused(ticks):
    with Device(paused=True) as d:
        with pytest.raises(DeviceError, match="the simulator refused step"):
            d.step(ticks)


def test_a_device_started_paused_runs_no_tick_until_told():
    with Device(paused=True) as d:
        assert d.status()["ticks"] == 0
        assert not d._controller_started()
        assert d.step(40) == 40
        assert d._controller_started()  # in the ticks stepped
        d.resume()
        assert d.get("/0Menu.htm").status == 200


@pytest.mark.parametrize("what, check", [
    ("version", lambda v: v["firmware"] == "V1.3.005"),
    ("heap", lambda v: v["size"] == 9600 and 0 < v["free"] < 9600),
    ("tasks", lambda v: any(t["name"] == "Wdog" for t in v)),
    ("sockets", lambda v: any(s["local_port"] == 80 and s["state"] == "LISTEN"
                              for s in v["tcp"])),
    ("params", lambda v: v["network"]["ip"] == "192.168.0.3"),
])
def test_info(device, what, check):
    assert check(device.info(what))


def test_info_of_an_unknown_word_lists_the_known_ones(device):
    with pytest.raises(DeviceError, match=r"unknown info word 'moon' \(tasks, timers, heap"):
        device.info("moon")


@pytest.fixture
def vde_switch(tmp_path):
    if shutil.which("vde_switch") is None:
        pytest.fail("vde_switch is missing: run scripts/install-deps")
    path, pid_file = tmp_path / "switch", tmp_path / "switch.pid"
    subprocess.run(["vde_switch", "--daemon", "--sock", str(path), "--pidfile", str(pid_file)],
                   check=True, timeout=30, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not (pid_file.exists() and pid_file.read_text().strip()):
        assert time.monotonic() < deadline, "vde_switch did not start"
        time.sleep(0.05)
    yield path
    try:
        os.kill(int(pid_file.read_text()), signal.SIGTERM)
    except ProcessLookupError:
        pass


def test_two_devices_on_a_vde_switch(vde_switch):
    net = f"vde://{vde_switch}"
    with Device(net=net) as a, \
            Device(net=net, network={"mac": "02-00-00-00-00-02", "ip": "192.168.0.4"}) as b:
        assert (a.status()["backend"], a.status()["backend_open"]) == ("vde", True)
        # An ARP request from A's addresses, handed to B: B's answer crosses the switch to A.
        request = bytearray(ARP_REQUEST)
        request[6:12] = request[22:28] = bytes.fromhex("020000000001")
        request[28:32] = bytes([192, 168, 0, 3])
        request[38:42] = bytes([192, 168, 0, 4])
        with a.frames() as log:
            assert b.inject(bytes(request))
            a.wait_for(lambda: any(f.dir == "rx" and f.data[12:14] == b"\x08\x06"
                                   for f in log), timeout=10, what="B's ARP reply at A")
        reply = next(f.data for f in log if f.dir == "rx")
        assert reply[6:12] == bytes.fromhex("020000000002") and reply[20:22] == b"\x00\x02"
