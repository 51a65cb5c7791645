"""The monitor's info requests over the control socket, against a run on the user-mode
network that curl reaches through a forward: no root, no namespace."""
import json
import re
import shutil
import socket
import subprocess

import pytest

from monitor_run import FLASH, IMAGE, Run, wait_for
from qalmore_control import ControlError

# The task table in start-list order, as the firmware names its tasks.
TASKS = ["Wdog", "ARP", "Eth", "TCP", "app", "maintenace", "DHCP", "dNS", "SMTP"]
TASK_STATES = {"IDLE", "RUN", "STOPPED", "SCHEDULED"}
CLOSED_LIKE = {"CLOSED", "LISTEN", "TIME_WAIT"}


@pytest.fixture(scope="module")
def web_run(tmp_path_factory):
    run = Run(tmp_path_factory.mktemp("monitor"))
    run.wait_served()
    yield run
    run.stop()


def test_info_tasks_lists_every_task_of_the_task_table_with_its_state(web_run):
    tasks = web_run.control.info("tasks")
    assert [t["name"] for t in tasks] == TASKS
    for t in tasks:
        assert set(t["state"].split("|")) <= TASK_STATES, t
        assert t["letter"] == t["name"][0]
    by_name = {t["name"]: t for t in tasks}
    # The heartbeat's periodic timer and the web server's traffic have run their tasks.
    assert by_name["Wdog"]["timer"] == dict(by_name["Wdog"]["timer"], running=True, period=4)
    assert by_name["Wdog"]["runs"] > 0 and by_name["Eth"]["runs"] > 0
    later = web_run.control.info("tasks")
    assert later[0]["runs"] >= tasks[0]["runs"]


def test_info_sockets_follows_a_web_connection_from_established_to_closed(web_run):
    def http_sockets():
        return [s for s in web_run.control.info("sockets")["tcp"] if s["owner"] == "http"]

    # curl holds a connection open without a request while its standard input stays open.
    client = subprocess.Popen(["curl", "-sS", "-m", "20", f"telnet://127.0.0.1:{web_run.web_port}"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        sockets = wait_for(http_sockets, lambda ss: any(s["state"] == "ESTABLISHED" for s in ss))
        held = next(s for s in sockets if s["state"] == "ESTABLISHED")
        assert held["local_port"] == 80 and held["remote_port"] != 0
        assert held["remote_ip"] != "0.0.0.0"
        assert held["rx_window"] > 0
        client.stdin.write(b"GET /0Menu.htm HTTP/1.0\r\n\r\n")
        client.stdin.flush()
        out, err = client.communicate(timeout=20)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    assert b"</html>" in out.lower(), (out[-200:], err)

    def that_socket():
        return web_run.control.info("sockets")["tcp"][held["socket"]]
    closed = wait_for(that_socket, lambda s: s["state"] in CLOSED_LIKE)
    assert closed["owner"] == "http"


def test_info_arp_shows_the_gateway_once_the_device_has_talked(web_run):
    assert web_run.curl("/0Menu.htm").returncode == 0
    entries = web_run.control.info("arp")["entries"]
    gateway = [e for e in entries if e["ip"] == "192.168.0.1"]
    assert len(gateway) == 1, entries
    assert gateway[0]["state"] == "RESOLVED"
    assert re.fullmatch(r"([0-9a-f]{2}-){5}[0-9a-f]{2}", gateway[0]["mac"])
    assert gateway[0]["mac"] != "00-00-00-00-00-00"


def flash_listing(image):
    """The file rows of qalmore-flash list: (names, address, length, type)."""
    out = subprocess.run([FLASH, "list", str(image)], capture_output=True, text=True,
                         check=True).stdout
    rows, on = [], False
    for line in out.splitlines():
        if line.startswith("files:"):
            on = True
            continue
        if line.startswith("parameter blocks:"):
            break
        if on and not line.strip().startswith("name "):
            m = re.match(r"\s+(.+?)\s+(0x[0-9A-F]{5})\s+(\d+)\s+(.+)$", line)
            assert m, line
            rows.append((m.group(1), m.group(2), int(m.group(3)), m.group(4)))
    return rows


def test_info_files_equals_the_listing_of_the_saved_image(web_run, tmp_path):
    # A file the device stores while it runs: an upload of file 'l' that answers with page D.
    page = tmp_path / "note.txt"
    page.write_bytes(b"monitor test upload\n" * 20)
    r = web_run.curl("/lD.txt", "--http0.9", "-F", f"f=@{page};type=text/plain")
    assert r.returncode == 0, r.stderr
    files = web_run.control.info("files")
    assert any(f["names"] == "l" and f["length"] == 400 for f in files), files
    web_run.control.save()
    listed = flash_listing(web_run.image)
    assert [(f["names"], f["address"], f["length"], f["type"]) for f in files] == listed


def test_info_params_never_shows_a_configured_password(tmp_path):
    image = tmp_path / "FLASH_LPC23XX.ini"
    shutil.copy(IMAGE, image)
    secrets = {"login": "Tq8zVx3w", "smtp": "Rk4pLm9n"}
    for option, key in (("--password-file", "login"), ("--smtp-password-file", "smtp")):
        (tmp_path / key).write_text(secrets[key] + "\n")
        subprocess.run([FLASH, "set-user", str(image), option, str(tmp_path / key)],
                       check=True, capture_output=True)
    run = Run(tmp_path, None, "--fast")
    try:
        # Raw lines: neither secret may appear anywhere in them, escaped or not.
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        raw.connect(run.sock)
        raw.settimeout(10)
        wait_for(lambda: run.control.info("params")["user"], lambda u: u is not None)
        raw.sendall(b'{"cmd":"info","what":"params"}\n')
        line = b""
        while not line.endswith(b"\n"):
            line += raw.recv(65536)
        raw.close()
        for secret in secrets.values():
            assert secret.encode() not in line
        params = json.loads(line)["params"]
        for user in (params["user"], params["working"]["user"]):
            assert user["login_password"] == "***" and user["smtp_password"] == "***"
            assert user["login_name"] == "ADMIN"
    finally:
        run.stop()


def test_info_views_answer_a_busy_device_and_an_unknown_word_lists_the_known_ones(web_run):
    c = web_run.control
    words = ["tasks", "timers", "heap", "sockets", "arp", "dhcp", "dns", "smtp", "files",
             "params", "ethernet", "version"]
    # Fetches go on while every view is asked for, so the views are taken between ticks
    # and frames of a device at work.
    fetches = [subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "-m", "10",
                                 web_run.url("/0Menu.htm")]) for _ in range(3)]
    for w in words:
        reply = c.request("info", what=w)
        assert reply["what"] == w and w in reply
    assert all(f.wait(timeout=20) == 0 for f in fetches)
    stats = {s["name"]: s["value"] for s in c.info("ethernet")["statistics"]}
    assert stats["Rx TCP"] > 0 and stats["TCP sent"] > 0
    heap = c.info("heap")
    assert heap["size"] == 9600 and heap["free"] == heap["size"] - heap["used"]
    assert c.info("version")["firmware"] == "V1.3.005"
    with pytest.raises(ControlError) as e:
        c.request("info", what="registers")
    assert "unknown info word 'registers'" in str(e.value)
    assert all(w in str(e.value) for w in words)
    assert web_run.proc.poll() is None


def test_info_dhcp_counts_down_to_t1_t2_and_the_end_of_the_lease(tmp_path):
    # libslirp's DHCP server leases for a day and sends no T1 or T2: the client takes half
    # and seven eighths of the lease (RFC 2131 4.4.5).
    image = tmp_path / "FLASH_LPC23XX.ini"
    shutil.copy(IMAGE, image)
    subprocess.run([FLASH, "set-user", str(image), "--services", "5F"], check=True,
                   capture_output=True)
    # In real time: libslirp answers in host time, and a --fast device would give up its
    # round of DISCOVERs before the first answer came.
    run = Run(tmp_path, None)
    try:
        dhcp = wait_for(lambda: run.control.info("dhcp"), lambda d: d["state"] == "BOUND", 60)
        assert dhcp["server"] == "192.168.0.1" and dhcp["ip"] == dhcp["offered"] != "0.0.0.0"
        assert 0 < dhcp["t1_left_s"] <= 43200
        assert dhcp["t2_left_s"] - dhcp["t1_left_s"] == 75600 - 43200
        assert dhcp["lease_left_s"] - dhcp["t2_left_s"] == 86400 - 75600
        later = wait_for(lambda: run.control.info("dhcp"),
                         lambda d: d["t1_left_s"] < dhcp["t1_left_s"])
        assert later["lease_left_s"] - later["t1_left_s"] == 86400 - 43200
    finally:
        run.stop()
