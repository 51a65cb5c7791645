#!/usr/bin/python3
"""Soak: every service of the device under load at once for a bounded time.

The demo device runs in a lab like the end-to-end tests' (tests/e2e/lab.py) with its control
socket open. From the peer namespace, all at the same time for --minutes:

- a ping flood (ping -f);
- parallel HTTP clients, each fetching the main page one request after the other;
- Telnet sessions with Python's telnetlib, one after the other: login, a few menus, close;
- FTP cycles with Python's ftplib, one after the other: store a file, list, fetch it back
  and compare.

Every 10 s it prints the free heap the device reports (control socket, "status"). At the
end, once the load has stopped and the closing connections are through: every server must
answer again (ping, a page, a Telnet login, an FTP login), the free heap must be what it was
after start-up and a first round of each client (the rings and buffers taken at first use
stay taken; nothing may go on being taken), the simulator must end with status 0, and the
saved flash image must list as it did before the run (the FTP file deleted again). It
prints the figures of each load and exits 1 when an end check fails.

Run as root from the repository after building:
    sudo bench/soak.py [--build build] [--minutes 3] [--http-clients 4]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from lab import DEVICE_IP, SYSTEM_PYTHON, Lab, run  # noqa: E402
import web_lab  # noqa: E402
from qalmore_control import Control  # noqa: E402
from web_bench import CLIENT as HTTP_CLIENT  # noqa: E402

FTP_NAME = "S.txt"

TELNET_LOOP = r'''
import json, sys, time, warnings
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import telnetlib
host, seconds = sys.argv[1], float(sys.argv[2])
IAC, DO, DONT, WILL, WONT, ECHO = (telnetlib.IAC, telnetlib.DO, telnetlib.DONT, telnetlib.WILL,
                                   telnetlib.WONT, telnetlib.ECHO)
def negotiate(sock, command, option):
    if command == WILL and option == ECHO:
        sock.sendall(IAC + DO + ECHO)
    elif command == WILL:
        sock.sendall(IAC + DONT + option)
    elif command == DO:
        sock.sendall(IAC + WONT + option)
END = b"Leave command mode\n\r"
PROMPT = b"\r\n#"
refused = 0
def connect():
    # One client at a time: the last session's connection may still be closing.
    global refused
    deadline = time.monotonic() + 3
    while True:
        tn = telnetlib.Telnet()
        tn.set_option_negotiation_callback(negotiate)
        try:
            tn.open(host, 23, timeout=10)
            return tn
        except ConnectionRefusedError:
            refused += 1
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)
def session():
    tn = connect()
    try:
        # Every reply read to its end, so that closing sends a FIN, not a RST.
        for send, want in ((None, b"Login: "), (b"ADMIN\r\n", b"Password: "),
                           (b"kBrovan\r\n", END), (b"5\r\n", PROMPT), (b"ipstat\r\n", PROMPT),
                           (b"memory\r\n", PROMPT), (b"up\r\n", PROMPT), (b"1\r\n", PROMPT),
                           (b"show_config\r\n", PROMPT), (b"up\r\n", PROMPT)):
            if send:
                tn.write(send)
            if not tn.read_until(want, 10).endswith(want):
                return False
        return True
    finally:
        tn.close()
ok = failed = 0
errors = []
stop = time.monotonic() + seconds
while time.monotonic() < stop:
    try:
        if session():
            ok += 1
        else:
            failed += 1
    except (OSError, EOFError) as e:
        failed += 1
        errors.append(repr(e))
        time.sleep(0.5)
print(json.dumps({"sessions": ok, "failed": failed, "refused_then_retried": refused,
                  "errors": errors[-5:]}))
'''

FTP_LOOP = r'''
import ftplib, io, json, os, random, sys, time
host, seconds, name = sys.argv[1], float(sys.argv[2]), sys.argv[3]
rng = random.Random(23)
ok = failed = refused = 0
moved = 0
def connect():
    # One client at a time: the last cycle's connection may still be closing.
    global refused
    deadline = time.monotonic() + 3
    while True:
        try:
            return ftplib.FTP(host, timeout=20)
        except ConnectionRefusedError:
            refused += 1
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)
errors = []
stop = time.monotonic() + seconds
while time.monotonic() < stop:
    content = bytes(rng.randrange(256) for _ in range(rng.randint(1000, 3000)))
    try:
        ftp = connect()
        try:
            ftp.login("ADMIN", "kBrovan")
            ftp.set_pasv(True)
            ftp.storbinary("STOR " + name, io.BytesIO(content))
            ftp.retrlines("LIST", lambda line: None)
            back = io.BytesIO()
            ftp.retrbinary("RETR " + name, back.write)
            ftp.quit()
        finally:
            ftp.close()
        if back.getvalue() == content:
            ok += 1
            moved += 2 * len(content)
        else:
            failed += 1
            errors.append("fetched back %d bytes, stored %d" % (len(back.getvalue()), len(content)))
    except ftplib.all_errors + (EOFError,) as e:
        failed += 1
        errors.append(repr(e))
        time.sleep(0.5)
print(json.dumps({"cycles": ok, "failed": failed, "refused_then_retried": refused,
                  "bytes": moved, "errors": errors[-5:]}))
'''


def peer_process(lab, *cmd):
    return subprocess.Popen(["ip", "netns", "exec", lab.peer_ns, *cmd],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def heap_free(control):
    return control.status()["heap_free"]


def serves(lab):
    """Which servers answer now, each tried for up to 10 s."""
    checks = {
        "ping": [lambda: lab.peer("ping", "-c", "1", "-W", "1", DEVICE_IP, check=False).returncode == 0],
        "http": [lambda: b"</html>" in web_lab.curl(lab, "/0Menu.htm", check=False, timeout=5).stdout],
        "telnet": [lambda: '"sessions": 1' in lab.peer(SYSTEM_PYTHON, "-c", TELNET_LOOP, DEVICE_IP, "0.1",
                                                         check=False, timeout=60).stdout],
        "ftp": [lambda: lab.peer(SYSTEM_PYTHON, os.path.join(ROOT, "tests", "e2e", "lab_ftp.py"),
                                 "login", DEVICE_IP, "ADMIN", "kBrovan", check=False,
                                 timeout=60).stdout.find("230") >= 0],
    }
    out = {}
    for name, (attempt,) in checks.items():
        deadline = time.monotonic() + 10
        out[name] = False
        while time.monotonic() < deadline:
            if attempt():
                out[name] = True
                break
            time.sleep(0.5)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--minutes", type=float, default=3.0)
    parser.add_argument("--http-clients", type=int, default=4)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("soak: needs root for network namespaces")
    if not 0 < args.minutes <= 60:
        sys.exit("soak: --minutes must lie between 0 and 60")
    os.environ["QALMORE_SIM"] = os.path.join(args.build, "qalmore-sim")
    os.environ["QALMORE_FLASH"] = os.path.join(args.build, "tools", "qalmore-flash")
    for tool in (os.environ["QALMORE_SIM"], os.environ["QALMORE_FLASH"]):
        if not os.path.exists(tool):
            sys.exit(f"soak: {tool} is missing: build first, or give --build")
    seconds = args.minutes * 60

    work = tempfile.mkdtemp(prefix="qalmore-soak-")
    lab = Lab("soak", work)
    failed = []
    try:
        lab.build()
        image = web_lab.make_demo_image(lab)
        listing_before = run(os.environ["QALMORE_FLASH"], "list", image).stdout
        control_path = os.path.join(lab.dir, "control.sock")
        lab.start_sim("--control", control_path, capture=False)
        web_lab.wait_served(lab)
        with Control(control_path) as control:
            started = heap_free(control)
            # One round of each client: the buffers taken at first use.
            first = serves(lab)
            time.sleep(7)  # through the time-wait of the last connections
            baseline = heap_free(control)
            print(f"free heap: {started} bytes after start-up, {baseline} after a first round "
                  f"of each client ({first})", flush=True)

            print(f"load for {seconds:.0f} s: ping flood, {args.http_clients} HTTP clients, "
                  "Telnet sessions, FTP cycles", flush=True)
            loads = {
                "ping": peer_process(lab, "ping", "-f", "-q", "-w", str(int(seconds)), DEVICE_IP),
                "http": peer_process(lab, SYSTEM_PYTHON, "-c", HTTP_CLIENT, DEVICE_IP, "/0Menu.htm",
                                     str(seconds), str(args.http_clients)),
                "telnet": peer_process(lab, SYSTEM_PYTHON, "-c", TELNET_LOOP, DEVICE_IP, str(seconds)),
                "ftp": peer_process(lab, SYSTEM_PYTHON, "-c", FTP_LOOP, DEVICE_IP, str(seconds),
                                    FTP_NAME),
            }
            start = time.monotonic()
            lowest = baseline
            while any(p.poll() is None for p in loads.values()):
                time.sleep(10)
                free = heap_free(control)
                lowest = min(lowest, free)
                print(f"  {time.monotonic() - start:5.0f} s: free heap {free} bytes", flush=True)
                if time.monotonic() - start > seconds + 120:
                    for p in loads.values():
                        if p.poll() is None:
                            p.kill()
                    failed.append("a load did not end in time")
            results = {name: p.communicate() for name, p in loads.items()}
            for name, (out, err) in results.items():
                text = out.strip().splitlines()
                print(f"{name}: {' / '.join(text[-2:]) if text else err.strip()[-300:]}")

            time.sleep(10)  # the last connections close
            end = serves(lab)
            end_heap = heap_free(control)
            print(f"after the load: servers {end}; free heap {end_heap} bytes "
                  f"(lowest during the load {lowest})")
            for name, ok in end.items():
                if not ok:
                    failed.append(f"{name} does not answer after the load")
            if end_heap != baseline:
                failed.append(f"free heap {end_heap} bytes at the end, {baseline} before the load")
        lab.peer(SYSTEM_PYTHON, os.path.join(ROOT, "tests", "e2e", "lab_ftp.py"), "delete",
                 DEVICE_IP, "passive", FTP_NAME, check=False, timeout=60)
        code = lab.stop_sim()
        if code != 0:
            failed.append(f"the simulator ended with status {code}: {lab.sim_errors()[-300:]}")
        listing_after = run(os.environ["QALMORE_FLASH"], "list", image, check=False).stdout
        if listing_after != listing_before:
            failed.append("the saved image lists otherwise than before:\n" + listing_after)
        else:
            print("the saved image lists as before the run")
    finally:
        lab.finish(failed=bool(failed))
    if failed:
        print("soak FAILED:\n  " + "\n  ".join(failed))
        return 1
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
