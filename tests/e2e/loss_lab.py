"""The main services through a lossy path, with real clients: a 100 KB file by HTTP (curl)
and by FTP (curl), a 100 KB FTP store read back (lftp), a Telnet session of ten commands
(telnetlib). Every byte is compared, and afterwards the device's sockets are back as they
were before (the control socket's `info sockets`). The path itself (nftables on the bridge
lab, wirefilter between VDE switches) is the module's: it gives a `services` fixture and
imports the tests at the end of this file."""

import json
import os
import re
import subprocess
import sys
import time

from lab import DEVICE_IP, LAB_MAC, SYSTEM_PYTHON, run
from test_menu import STATISTICS

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from qalmore_control import Control  # noqa: E402

USER, PASSWORD = "ADMIN", "kBrovan"
FILE_SIZE = 100 * 1024
# Name 1 has room for 147451 bytes; it is the only file of the image.
NAME = "1"
TELNET_CLIENT = os.path.join(HERE, "telnet_client.py")
# A socket of the firmware that serves nobody is in one of these.
IDLE_STATES = {"FREE", "ALLOCATED", "CLOSED", "LISTEN"}


def content(seed):
    """100 KB that no two steps share, so that a stale file can never pass for a new one."""
    import random
    return random.Random(seed).randbytes(FILE_SIZE)


def make_image(workdir, path):
    """An image holding only the file to fetch (name 1), with the lab's MAC."""
    tool = os.environ["QALMORE_FLASH"]
    image = os.path.join(workdir, "FLASH_LPC23XX.ini")
    run(tool, "new", image)
    run(tool, "set-network", image, "--mac", LAB_MAC)
    run(tool, "add", image, path, "--name", NAME)


class Services:
    """The clients of one lossy path. `peer(*cmd, **kw)` runs a command where the clients
    are; `directory` keeps their files; `control_path` is the simulator's control socket."""

    def __init__(self, peer, directory, control_path):
        self.peer = peer
        self.dir = directory
        self.control_path = control_path
        self.served = content(1)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    # --- the device's sockets ---

    def busy_sockets(self):
        with Control(self.control_path) as c:
            tcp = c.info("sockets")["tcp"]
        return [s for s in tcp if s["state"] not in IDLE_STATES]

    def wait_sockets_idle(self, wait=60):
        """Until no TCP socket of the device holds a connection. A connection whose last
        segments were lost closes by the device's own timers, so this waits for them."""
        deadline = time.monotonic() + wait
        while True:
            busy = self.busy_sockets()
            if not busy or time.monotonic() >= deadline:
                return busy
            time.sleep(0.5)

    # --- the clients ---

    def curl(self, url, *args, timeout=150):
        return self.peer("curl", "-sS", "--max-time", str(timeout), *args, url, check=False,
                         timeout=timeout + 10)

    def curl_ftp(self, path, *args, timeout=150, wait=20):
        """The FTP server takes one client; a refused connection (the last one still
        closing after a lost segment) is tried again for `wait` s."""
        deadline = time.monotonic() + wait
        while True:
            r = self.curl(f"ftp://{USER}:{PASSWORD}@{DEVICE_IP}{path}", *args, timeout=timeout)
            if r.returncode != 7 or time.monotonic() >= deadline:
                return r
            time.sleep(0.5)

    def http_get(self):
        r = self.curl(f"http://{DEVICE_IP}/{NAME}", "--http0.9", "-o",
                      os.path.join(self.dir, "http.back"))
        assert r.returncode == 0, r.stderr
        return self.read("http.back")

    def ftp_get(self):
        back = os.path.join(self.dir, "ftp.back")
        r = self.curl_ftp(f"/{NAME}.bin", "-o", back)
        assert r.returncode == 0, r.stderr
        return self.read("ftp.back")

    def ftp_store_and_read_back(self, data):
        """lftp stores `data` as 1.bin and fetches it back in one session. It retries a
        refused login on its own; each step has its time-out, none is stretched for loss."""
        source = self.write("store.src", data)
        back = os.path.join(self.dir, "store.back")
        settings = ("set net:max-retries 8; set net:reconnect-interval-base 1; "
                    "set net:reconnect-interval-multiplier 1; set net:timeout 30; "
                    "set cmd:fail-exit yes; set ftp:passive-mode on; ")
        r = self.peer("lftp", "-u", f"{USER},{PASSWORD}", "-e",
                      settings + f"put {source} -o {NAME}.bin; get {NAME}.bin -o {back}; quit",
                      DEVICE_IP, check=False, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        return self.read("store.back")

    def telnet_ten_commands(self):
        """Logs in, runs ten menu commands and quits; returns the step results."""
        steps = [{"op": "open", "conn": "a", "host": DEVICE_IP, "negotiate": "echo",
                  "timeout": 30},
                 {"op": "expect", "conn": "a", "text": "Login: ", "timeout": 30},
                 {"op": "send", "conn": "a", "text": USER + "\r\n"},
                 {"op": "expect", "conn": "a", "text": "Password: ", "timeout": 30},
                 {"op": "send", "conn": "a", "text": PASSWORD + "\r\n"},
                 {"op": "expect", "conn": "a", "text": "quit           Leave command mode\n\r",
                  "timeout": 30}]
        for line, until in TELNET_COMMANDS:
            steps += [{"op": "send", "conn": "a", "text": line + "\r\n"},
                      {"op": "expect", "conn": "a", "text": until, "timeout": 30}]
        steps += [{"op": "send", "conn": "a", "text": "quit\r\n"},
                  {"op": "eof", "conn": "a", "timeout": 30}]
        r = self.peer(SYSTEM_PYTHON, TELNET_CLIENT, input=json.dumps(steps), timeout=600)
        return json.loads(r.stdout)


MENU_END = "Leave command mode\n\r\r\n#"
SHOW_CONFIG = ("show_config\r\n\r\nIP address = 192.168.0.3\r\n"
               "MAC address = 02-00-5e-10-00-03\r\nSubnet mask = 255.255.254.0\r\n"
               "Default gateway = 192.168.0.1\r\nLAN speed AUTO\r\n"
               "DHCP_SERVER - disabled\r\n\r\n#")
# Ten commands through four menus, each with what its answer ends with.
TELNET_COMMANDS = [("1", MENU_END), ("show_config", SHOW_CONFIG), ("help", MENU_END),
                   ("up", MENU_END), ("5", MENU_END), ("ipstat", "\r\n\r\n#"),
                   ("up_time", "\r\n#"), ("memory", "\r\n#"), ("up", MENU_END),
                   ("help", MENU_END)]


def check_telnet(results):
    # The device sends its FIN once more and then gives the connection up with a reset, so
    # on a lossy link a session whose two FINs were lost ends so; every byte still came.
    for r in results[:-1]:
        assert r["ok"], results
    assert results[-1]["ok"] or results[-1].get("reset"), results
    # The answer to show_config is the whole of it, byte for byte.
    answers = [r["text"] for r in results[7:-2:2]]
    assert answers[1] == SHOW_CONFIG, answers[1]
    stats = re.findall(r"\r\n([A-Za-z ]+) = (\d+)", answers[5])
    # The counters of the menu's test, in its order (a later counter may follow them).
    assert [name for name, _ in stats][:len(STATISTICS)] == STATISTICS, answers[5]
    assert results[-1]["text"].endswith("Bye Bye\n\r\r\n#"), results[-1]


# --- the tests every lossy path runs (a module imports them beside its `services`) ---

def test_a_100_kb_file_by_http(services):
    assert services.http_get() == services.served


def test_the_same_file_by_ftp(services):
    assert services.ftp_get() == services.served


def test_a_100_kb_ftp_store_reads_back(services):
    data = content(2)
    assert services.ftp_store_and_read_back(data) == data


def test_a_telnet_session_of_ten_commands(services):
    check_telnet(services.telnet_ten_commands())


# Run after the others (pytest keeps the order of definition).
def test_no_connection_is_left_open(services):
    assert services.wait_sockets_idle() == []
