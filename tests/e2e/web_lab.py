"""The web server in the lab: the demo image, curl in the peer namespace, and what a page
must look like once the device has replaced its markers."""

import os
import re
import shutil
import subprocess

from lab import DEVICE_IP, LAB_MAC, run

HERE = os.path.dirname(os.path.abspath(__file__))
WEB_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "web"))
MARKER = 0xA3
URL = f"http://{DEVICE_IP}"

PAGES = ["0Menu.htm", "7Lan.htm", "8Serv.htm", "9Io.htm", "AStat.htm", "BMail.htm",
         "CName.htm", "DLoad.htm"]


def tool():
    return os.environ["QALMORE_FLASH"]


def default_image():
    """The image the build packed from web/ (build/web/FLASH_LPC23XX.ini)."""
    path = os.path.join(os.path.dirname(os.path.dirname(tool())), "web", "FLASH_LPC23XX.ini")
    assert os.path.exists(path), f"{path} is missing: the build packs it"
    return path


def make_demo_image(lab, mac=LAB_MAC, services=None, extra_files=()):
    """The default image with the lab's MAC address, other user settings and more files."""
    image = os.path.join(lab.workdir, "FLASH_LPC23XX.ini")
    shutil.copy(default_image(), image)
    run(tool(), "set-network", image, "--mac", mac)
    if services is not None:
        run(tool(), "set-user", image, "--services", "%02X" % services)
    for path, name in extra_files:
        run(tool(), "add", image, path, "--name", name)
    lab.device_mac = mac
    return image


def start_demo(lab, **kw):
    make_demo_image(lab, **kw)
    lab.start_sim()
    wait_served(lab)


def wait_served(lab, timeout=20):
    """Until the web server answers (the application task starts it after the stack)."""
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = curl(lab, "/0Menu.htm", check=False, timeout=5)
        if r.returncode == 0 and r.stdout:
            return
        time.sleep(0.2)
    raise AssertionError("the web server did not answer")


def curl(lab, path, *args, check=True, timeout=30, http09=True):
    """curl in the peer namespace. The demo pages carry their own status line, but uploaded
    files and the device's error page have none, so --http0.9 unless told otherwise."""
    cmd = ["ip", "netns", "exec", lab.peer_ns, "curl", "-sS", *(["--http0.9"] if http09 else []),
           "--max-time", str(timeout), *args, URL + path]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 10)
    if check:
        assert r.returncode == 0, f"curl {path}: {r.returncode} {r.stderr!r}"
    return r


def page_bytes(name):
    with open(os.path.join(WEB_DIR, name), "rb") as f:
        return f.read()


# --- what the device shows with the lab's settings (factory values, the lab MAC) ---

def serial_number(mac):
    m = bytes.fromhex(mac.replace("-", ""))
    low = int.from_bytes(m[2:6], "big")
    return f"{low:02d}-{int.from_bytes(m[0:2], 'big'):02d}"


ANY_DECIMAL = rb"\d+"
ANY_HEX = rb"0x[0-9a-f]{4}"
ANY_UPTIME = rb"\d+ Days \d+:\d\d:\d\d"
ANY_ARP_IP = rb"(?:- - |\d+\.\d+\.\d+\.\d+)"
ANY_ARP_MAC = rb"(?:- - |[0-9a-f]{2}(?:-[0-9a-f]{2}){5}\x00)"


def lab_values(mac=LAB_MAC):
    """Value markers: exact texts, or patterns for the live ones."""
    v = {
        "N": b"Qalmore Number 1",
        "V": b"V1.3.005",
        "S": serial_number(mac).encode(),
        "M": mac.lower().encode() + b"\0",
        "Ii": b"192.168.0.3", "Is": b"255.255.254.0", "Ig": b"192.168.0.1",
        "Id": b"0.0.0.0", "Im": b"0.0.0.0", "IG": b"0.0.0.0", "IS": b"0.0.0.0",
        "FH": b"80", "FL": b"20", "pT": b"23", "u": b"ADMIN",
        "X0": b"User name", "X1": b"", "X2": b"qalmore@example.com", "X3": b"mail.example.com",
        "e": b"0", "R": b"none sent yet",
        "mh": b"0x2580", "ms": b"0x0000",
    }
    exact = {k: re.escape(t) for k, t in v.items()}
    exact.update({"U0": ANY_UPTIME, "mf": ANY_HEX})
    # The application's example recipient, or nothing where the start leaves it empty.
    exact["E"] = rb"(?:test@example\.com)?"
    for c in "abcdefghijklmnop":
        exact["K" + c] = re.escape(b"background-color:gray")
    for c in "abcdefghijklmnopqr":
        exact["s" + c] = ANY_DECIMAL
    for c in "bcdefgh":
        exact["a" + c] = ANY_ARP_IP
        exact["A" + c] = ANY_ARP_MAC
    return exact


# Conditions with the factory settings: LAN flags 0x0018, services 0x5D, serial settings
# 0x2020 and speed 7, all ports outputs, nothing changed, not on trial.
LAB_CONDITIONS = {
    "EA": 2, "ED": 2, "ES": 0, "EF": 0,
    "SF": 2, "ST": 2, "SS": 2, "Ss": 2, "SA": 0, "SD": 0,
    "U7": 0, "U8": 2, "UE": 0, "UO": 0, "UN": 2, "UH": 0, "U2": 0, "U1": 2, "UX": 2, "UR": 0,
    "Un": 0,
    "M0": 0, "M1": 0, "M2": 0, "M3": 0, "M4": 0, "M5": 0, "M6": 2,
}
for _k in range(1, 9):
    LAB_CONDITIONS[f"I{_k}"] = 0
    LAB_CONDITIONS[f"O{_k}"] = 2
    LAB_CONDITIONS[f"P{_k}"] = 0
for _c in "ABCDEFGHIJ":
    LAB_CONDITIONS["B" + _c] = 1 if _c == "H" else 0
for _c in ("N", "m", "n"):
    LAB_CONDITIONS[_c] = 1

CHECK_TEXTS = {1: b"selected", 2: b"checked", 3: b"disabled"}


def condition(text, conditions):
    c = text[0]
    if c in "Dd":
        inner = condition(text[1:], conditions)
        hit = inner == 0 if c == "D" else inner != 0
        return 3 if hit else 0
    if c in conditions:
        return conditions[c]
    return conditions.get(text[:2], 0)


def expected_pattern(content, values, conditions=LAB_CONDITIONS):
    """A regular expression for the page as the browser must receive it: every marker
    replaced by its text, the unknown ones left as they are, and nothing else changed."""
    out = []
    i = 0
    while i < len(content):
        if content[i] != MARKER or i + 4 > len(content):
            out.append(re.escape(content[i:i + 1]))
            i += 1
            continue
        marker = content[i + 1:i + 4].decode("latin-1")
        letter, args = marker[0], marker[1:]
        text = None
        if letter == "v":
            key = args if args in values else args[0]
            if key in values:
                text = values[key]
        elif letter in "sDd":
            r = condition(args if letter == "s" else marker, conditions)
            if r:
                text = re.escape(CHECK_TEXTS[r])
        out.append(text if text is not None else re.escape(content[i:i + 4]))
        i += 4
    return re.compile(b"".join(out), re.S)
