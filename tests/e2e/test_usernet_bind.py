"""The user-mode network's forwards on an address beyond loopback: the start-up block names
the address each socket is bound to, and says in one line that the device's logins are then
reachable from the network. The simulator runs in a network namespace of its own holding
only loopback, so that nothing listens on this host's own interfaces."""

import os
import re
import secrets
import shutil
import subprocess
import tempfile
import time

import pytest

from usernet import default_image

WEB_PORT = 18081


@pytest.fixture
def netns():
    if os.geteuid() != 0:
        pytest.skip("needs root for a network namespace")
    for name in ("QALMORE_SIM", "QALMORE_FLASH"):
        if name not in os.environ:
            pytest.fail(f"{name} is not set: run the tests through ctest")
    ns = f"qlm-b-{secrets.token_hex(4)}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
        yield ns
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)


def start(ns, workdir, forwards):
    err = open(os.path.join(workdir, "..", "sim.err"), "w+")
    proc = subprocess.Popen(["ip", "netns", "exec", ns, os.environ["QALMORE_SIM"], "--headless",
                             "--workdir", workdir, "--net", "user," + forwards],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        err.seek(0)
        text = err.read()
        if re.search(r"stop: Ctrl\+C or kill \d+", text):
            return proc, text
        assert proc.poll() is None, text
        time.sleep(0.05)
    proc.kill()
    raise AssertionError("no start-up block: " + text)


@pytest.mark.parametrize("forwards,web,note", [
    (f"hostfwd=tcp:0.0.0.0:{WEB_PORT}-:80",
     f"  web: http://0.0.0.0:{WEB_PORT}/ (every interface of this host)",
     f"  note: 0.0.0.0:{WEB_PORT} listens beyond loopback: the device's logins are then "
     "reachable from the network"),
    (f"hostfwd=tcp:127.0.0.1:{WEB_PORT}-:80", f"  web: http://127.0.0.1:{WEB_PORT}/", None),
])
def test_the_block_names_the_bound_address_and_warns_beyond_loopback(netns, forwards, web,
                                                                      note):
    top = tempfile.mkdtemp(prefix="qalmore-usernet-bind-")
    workdir = os.path.join(top, "run")
    os.mkdir(workdir)
    shutil.copy(default_image(), os.path.join(workdir, "FLASH_LPC23XX.ini"))
    proc, err = start(netns, workdir, forwards)
    try:
        lines = err.splitlines()
        assert web in lines, err
        notes = [line for line in lines if line.startswith("  note: ")]
        assert notes == ([note] if note else []), err
        # The forward really listens where the line says: curl reaches the page inside
        # the namespace.
        served = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not served:
            r = subprocess.run(["ip", "netns", "exec", netns, "curl", "-sS", "-m", "3",
                                f"http://127.0.0.1:{WEB_PORT}/0Menu.htm"], capture_output=True)
            served = r.returncode == 0 and b"<title>Qalmore - Menu</title>" in r.stdout
            time.sleep(0.2)
        assert served, err
        listening = subprocess.run(["ip", "netns", "exec", netns, "ss", "-Hltn",
                                    f"sport = :{WEB_PORT}"], capture_output=True, text=True)
        bound = web.split("//")[1].split("/")[0]
        assert bound in listening.stdout, listening.stdout
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        shutil.rmtree(top, ignore_errors=True)
