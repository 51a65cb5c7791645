"""Debian's chromium in the lab, driven by playwright-core: it shows the main page and a
form page of a reply without a status line, submits a form that changes a setting, and
uploads a file through the demo page's multipart form. The screenshots are kept."""

import json
import os
import shutil
import subprocess

import pytest

import web_lab
from lab import LAB_MAC
from web_lab import curl, serial_number

HERE = os.path.dirname(os.path.abspath(__file__))


def browser():
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.fail("chromium is missing: run scripts/install-deps")
    if not os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")):
        pytest.fail("playwright-core is missing: run scripts/install-deps (npm ci in tests/e2e)")
    return chromium


@pytest.fixture(scope="module")
def web(bare_lab):
    browser()
    web_lab.start_demo(bare_lab)
    return bare_lab


def test_chromium_shows_the_pages_and_submits_a_form(web):
    shots = os.path.join(os.environ.get("QALMORE_ARTIFACTS", web.dir), "screenshots")
    os.makedirs(shots, exist_ok=True)
    profile = os.path.join(web.dir, "chromium-profile")
    upload = os.path.join(web.dir, "from-chromium.htm")
    with open(upload, "w") as f:
        f.write('<html><body><p id="uploaded">uploaded by chromium</p></body></html>\n')
    r = subprocess.run(
        ["ip", "netns", "exec", web.peer_ns, "node", os.path.join(HERE, "browser_steps.js"),
         web_lab.URL, browser(), profile, shots, upload],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=180, cwd=HERE)
    assert r.returncode == 0, r.stderr[-3000:]
    seen = json.loads(r.stdout.strip().splitlines()[-1])

    assert seen["menuTitle"] == "Qalmore - Menu"
    assert "Qalmore Number 1" in seen["menuHeader"]
    rows = "\n".join(seen["menuRows"])
    assert serial_number(LAB_MAC) in rows
    assert "192.168.0.3" in rows and "V1.3.005" in rows

    assert seen["lanIp"] == "192.168.0.3"
    assert seen["lanDuplex"] and seen["lanAuto"]
    assert seen["lanValidateDisabled"]  # nothing is on trial

    assert seen["nameAfterSave"] == "Browser lab"
    assert "Browser lab" in seen["menuHeaderAfter"]
    # The device itself shows the new name to every client.
    assert b"Browser lab" in curl(web, "/0Menu.htm").stdout

    assert seen["uploadReplyTitle"] == "Qalmore - Upload"
    assert seen["uploadedText"] == "uploaded by chromium"
    for name in ("menu.png", "lan.png"):
        assert os.path.getsize(os.path.join(shots, name)) > 1000
