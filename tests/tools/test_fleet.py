"""qalmore-fleet as a user runs it: bad input is one line, status 2 and nothing written; a
small fleet on a switch of its own comes up, answers, is shown by status, and goes down with
every image saved; a device that dies is reported as dead, not started again."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
FLEET = os.path.join(HERE, "..", "..", "tools", "qalmore-fleet")
FLASH = os.path.abspath(os.environ.get("QALMORE_FLASH", "build/tools/qalmore-flash"))
DEFAULT_IMAGE = os.path.join(os.path.dirname(os.path.dirname(FLASH)), "web", "FLASH_LPC23XX.ini")


def fleet(*args, timeout=120):
    env = dict(os.environ, QALMORE_FLASH=FLASH)
    return subprocess.run([sys.executable, FLEET, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL)


def tree(path):
    found = []
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            found.append((os.path.relpath(full, path), os.path.getsize(full)))
    return sorted(found)


@pytest.fixture
def short_image(tmp_path):
    path = tmp_path / "short.ini"
    with open(DEFAULT_IMAGE, "rb") as f:
        path.write_bytes(f.read()[:4096])
    return path


@pytest.fixture
def other_fleet(tmp_path):
    """A stopped fleet of two devices, made with a fleet.json of the tool's own form."""
    folder = tmp_path / "other"
    r = fleet("up", 2, folder, "--first-ip", "10.9.0.2/24")
    assert r.returncode == 0, r.stderr
    assert fleet("down", folder).returncode == 0
    return folder


BAD = [
    # (arguments with DIR as {dir}, the line's text, what DIR holds beforehand)
    (["up", "0", "{dir}"], "N must be a whole number from 1 to 65000, not '0'", None),
    (["up", "65001", "{dir}"], "N must be a whole number from 1 to 65000, not '65001'", None),
    (["up", "ten", "{dir}"], "N must be a whole number from 1 to 65000, not 'ten'", None),
    (["up", "2", "{dir}", "--net", "/nonexistent/switch"],
     "--net 'vde:///nonexistent/switch' cannot be opened: No such file or directory", None),
    (["up", "2", "{dir}", "--net", "nosuchmodule://x"],
     "--net 'nosuchmodule://x' cannot be opened: vdeplug has no module for 'nosuchmodule://'",
     None),
    (["up", "2", "{dir}", "--image", "{short}"],
     "--image '{short}' has 4096 bytes; a flash image has 524288", None),
    (["up", "10", "{dir}", "--first-ip", "192.168.0.250/24"],
     "10 devices from 192.168.0.250 do not fit in 192.168.0.0/24 (254 hosts, 5 from "
     "192.168.0.250 on, without its network and broadcast addresses)", None),
    (["up", "2", "{dir}", "--first-ip", "10.0.0.0/24"],
     "2 devices from 10.0.0.0 do not fit in 10.0.0.0/24 (254 hosts, 0 from 10.0.0.0 on, "
     "without its network and broadcast addresses)", None),
    # The demo image's mask is 255.255.254.0.
    (["up", "10", "{dir}", "--first-ip", "192.168.1.250"],
     "10 devices from 192.168.1.250 do not fit in 192.168.0.0/23 (510 hosts, 5 from "
     "192.168.1.250 on, without its network and broadcast addresses)", None),
    (["up", "2", "{dir}", "--first-ip", "192.168.0.300"],
     "--first-ip '192.168.0.300' is not A.B.C.D or A.B.C.D/PREFIX (PREFIX 1 to 30)", None),
    (["up", "2", "{dir}"],
     "DIR '{dir}' holds files that are not a fleet's (notes.txt): choose an empty or new one",
     "foreign"),
    (["up", "3", "{dir}"],
     "DIR '{dir}' holds another fleet (2 devices): 'qalmore-fleet up 2 {dir}' starts it again",
     "fleet"),
    (["up", "2", "{dir}", "--first-ip", "10.9.0.5/24"],
     "DIR '{dir}' holds another fleet (--first-ip 10.9.0.2/24): give no options to start it "
     "again", "fleet"),
    (["status", "{dir}"], "DIR '{dir}' holds no fleet (fleet.json is missing)", "foreign"),
    (["down", "{dir}"], "DIR '{dir}' holds no fleet (fleet.json is missing)", "foreign"),
]


@pytest.mark.parametrize("args,line,holds", BAD, ids=[" ".join(b[0]) + (f" [{b[2]}]" if b[2] else "")
                                                      for b in BAD])
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, short_image, args, line, holds,
                                                  request):
    folder = tmp_path / "fleet"
    if holds == "foreign":
        folder.mkdir()
        (folder / "notes.txt").write_text("mine\n")
    elif holds == "fleet":
        folder = request.getfixturevalue("other_fleet")
    before = tree(folder) if folder.exists() else None
    fill = {"dir": folder, "short": short_image}
    r = fleet(*[a.format(**fill) for a in args])
    assert r.returncode == 2, r
    assert r.stderr.splitlines() == ["qalmore-fleet: " + line.format(**fill)]
    assert r.stdout == ""
    if before is None:
        assert not folder.exists()
    else:
        assert tree(folder) == before


def test_a_fleet_comes_up_answers_and_goes_down_with_its_images_saved(tmp_path):
    folder = tmp_path / "fleet"
    r = fleet("up", 3, folder, "--first-ip", "10.1.2.3/24", "--json")
    assert r.returncode == 0, r.stderr
    shown = json.loads(r.stdout)
    assert [d["name"] for d in shown["devices"]] == ["DEV001", "DEV002", "DEV003"]
    assert [d["ip"] for d in shown["devices"]] == ["10.1.2.3", "10.1.2.4", "10.1.2.5"]
    macs = [d["mac"] for d in shown["devices"]]
    assert len(set(macs)) == 3 and all(m.startswith("02-") for m in macs)
    assert shown["url"] == f"vde://{folder}/switch"
    try:
        # Each image holds its own parameters.
        for d in shown["devices"]:
            listing = subprocess.run([FLASH, "list", folder / d["name"].lower() / "FLASH_LPC23XX.ini"],
                                     capture_output=True, text=True, check=True).stdout
            assert f"IP address:      {d['ip']}" in listing
            assert "subnet mask:     255.255.255.0" in listing
            assert f"device name:     {d['name']}" in listing
            assert f"MAC address:     {d['mac']}" in listing

        status = json.loads(fleet("status", folder, "--json").stdout)
        assert [(d["state"], d["ip"], d["backend"]) for d in status["devices"]] == \
            [("alive", d["ip"], "vde") for d in shown["devices"]]
        assert all(d["ticks"] > 0 and d["heap_free"] > 0 for d in status["devices"])

        # A device that dies is reported, and stays dead.
        os.kill(shown["devices"][1]["pid"], signal.SIGKILL)
        deadline = time.monotonic() + 10
        while True:
            status = json.loads(fleet("status", folder, "--json").stdout)
            if status["devices"][1]["state"] != "alive" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert status["devices"][1]["state"] == "dead (signal 9)"
        assert [d["state"] for d in status["devices"][::2]] == ["alive", "alive"]
        text = fleet("status", folder).stdout
        assert "2 of 3 devices alive" in text
    finally:
        r = fleet("down", folder)
    assert r.returncode == 1, r
    assert r.stdout.splitlines() == [f"2 of 2 devices stopped with their images saved in {folder}"]
    assert r.stderr.splitlines() == ["qalmore-fleet: DEV002 had ended before: signal 9"]
    status = json.loads(fleet("status", folder, "--json").stdout)
    assert [d["state"] for d in status["devices"]] == ["dead (exit 0)", "dead (signal 9)",
                                                      "dead (exit 0)"]
    assert status["switch_pid"] is None


def test_a_switch_the_descriptor_limit_cannot_hold_is_named_before_anything_is_written(tmp_path):
    import resource

    folder = tmp_path / "fleet"

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))

    r = subprocess.run([sys.executable, FLEET, "up", "100", str(folder)], capture_output=True,
                       text=True, timeout=60, preexec_fn=low_limit,
                       env=dict(os.environ, QALMORE_FLASH=FLASH))
    assert r.returncode == 2, r
    assert r.stderr.splitlines() == [
        "qalmore-fleet: the switch for these devices needs 296 open files, but the hard limit "
        "is 200: raise it (ulimit -Hn as root, or nofile in /etc/security/limits.conf), or give "
        "fewer devices"]
    assert not folder.exists()


def test_progress_is_shown_on_a_terminal_and_not_in_a_pipe(tmp_path):
    import pty

    folder = tmp_path / "fleet"
    controller, terminal = pty.openpty()
    p = subprocess.Popen([sys.executable, FLEET, "up", "3", str(folder), "--first-ip",
                          "10.4.0.2/24"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=terminal, env=dict(os.environ, QALMORE_FLASH=FLASH))
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal closed with the last writer
            break
        if not chunk:
            break
        shown += chunk
    out, _ = p.communicate(timeout=120)
    os.close(controller)
    try:
        assert p.returncode == 0, shown
        text = shown.decode()
        for line in ("writing images: 3/3", "devices started: 3/3", "devices answering: 3/3"):
            assert line in text, text
        assert b"answering" not in out
    finally:
        assert fleet("down", folder).returncode == 0


def control(path, request, timeout=10):
    import socket

    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(str(path))
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
    return json.loads(data)


def test_a_switch_that_stops_reading_neither_freezes_the_devices_nor_outlives_down(tmp_path):
    folder = tmp_path / "fleet"
    r = fleet("up", 1, folder, "--first-ip", "10.5.0.2/24")
    assert r.returncode == 0, r.stderr
    switch = int((folder / "switch.pid").read_text())
    ctl = folder / "dev001" / "control"
    try:
        os.kill(switch, signal.SIGSTOP)
        # ARP requests that the device answers: far more answers than the kernel keeps for
        # a switch that reads none (about 270 here); each injection is answered at once.
        request = (b"\xff" * 6 + bytes.fromhex("02aabbccdd01") + b"\x08\x06" +
                   bytes.fromhex("000108000604000102aabbccdd01") + bytes([10, 5, 0, 1]) +
                   b"\x00" * 6 + bytes([10, 5, 0, 2])).ljust(60, b"\0")
        for _ in range(600):
            assert control(ctl, {"cmd": "inject", "frame": request.hex()}, timeout=3)["ok"]
            time.sleep(0.002)
        # The device goes on: its ticks still count.
        ticks = control(ctl, {"cmd": "status"})["ticks"]
        time.sleep(0.5)
        assert control(ctl, {"cmd": "status"})["ticks"] > ticks
    finally:
        down = fleet("down", folder)
    assert down.returncode == 0, down.stderr
    assert down.stdout.splitlines() == [f"1 of 1 devices stopped with their images saved in {folder}"]
    # The stopped switch was ended too, and the next up starts a switch of its own again.
    assert not os.path.exists(f"/proc/{switch}/cmdline") or \
        b"vde_switch" not in open(f"/proc/{switch}/cmdline", "rb").read()
    again = fleet("up", 1, folder)
    try:
        assert again.returncode == 0, again.stderr
        assert json.loads(fleet("status", folder, "--json").stdout)["devices"][0]["state"] == "alive"
    finally:
        assert fleet("down", folder).returncode == 0
