"""Debian's chromium in the lab's peer namespace, driven by selenium: it shows the main page
and a form page, submits a form that changes a setting, and uploads a file through the demo
page's multipart form. The screenshots are kept. curl takes the demo pages as HTTP/1.0
replies, without --http0.9."""

import os

import pytest

import browser
import web_lab
from lab import LAB_MAC
from browser import EC, By
from web_lab import curl, serial_number


@pytest.fixture(scope="module")
def web(bare_lab):
    browser.require()
    web_lab.start_demo(bare_lab)
    return bare_lab


@pytest.fixture(scope="module")
def chromium(web):
    driver = browser.start(web.dir, netns=web.peer_ns)
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def shots(web):
    path = os.path.join(os.environ.get("QALMORE_ARTIFACTS", web.dir), "screenshots")
    os.makedirs(path, exist_ok=True)
    return path


def text(driver, css):
    return driver.find_element(By.CSS_SELECTOR, css).text


def test_main_page_shows_the_device(chromium):
    chromium.get(f"{web_lab.URL}/0Menu.htm")
    assert chromium.title == "Qalmore - Menu"
    assert "Qalmore Number 1" in text(chromium, "header")
    rows = "\n".join(r.text for r in chromium.find_elements(By.CSS_SELECTOR, "main table tr"))
    assert serial_number(LAB_MAC) in rows
    assert "192.168.0.3" in rows and "V1.3.005" in rows


def test_lan_page_shows_the_settings_as_form_fields(chromium, shots):
    chromium.get(f"{web_lab.URL}/7Lan.htm")
    assert chromium.find_element(By.NAME, "Ii").get_attribute("value") == "192.168.0.3"
    assert chromium.find_element(By.CSS_SELECTOR, "input[name=E][value=D]").is_selected()
    assert chromium.find_element(By.CSS_SELECTOR, "input[name=E][value=A]").is_selected()
    # Nothing is on trial, so there is nothing to validate.
    assert not chromium.find_element(By.CSS_SELECTOR, "button[name=em]").is_enabled()
    chromium.save_screenshot(os.path.join(shots, "lan.png"))
    assert os.path.getsize(os.path.join(shots, "lan.png")) > 1000


def test_form_changes_the_device_name(web, chromium, shots):
    chromium.get(f"{web_lab.URL}/CName.htm")
    field = chromium.find_element(By.NAME, "N")
    field.clear()
    field.send_keys("Browser lab")
    field.find_element(By.XPATH, "ancestor::form//button").click()
    browser.wait(chromium, EC.url_contains("CName.htm?N="))
    assert chromium.find_element(By.NAME, "N").get_attribute("value") == "Browser lab"
    chromium.get(f"{web_lab.URL}/0Menu.htm")
    assert "Browser lab" in text(chromium, "header")
    chromium.save_screenshot(os.path.join(shots, "menu.png"))
    assert os.path.getsize(os.path.join(shots, "menu.png")) > 1000
    # The device itself shows the new name to every client.
    assert b"Browser lab" in curl(web, "/0Menu.htm").stdout


def test_upload_through_the_page_form(web, chromium):
    upload = os.path.join(web.dir, "from-chromium.htm")
    with open(upload, "w") as f:
        f.write('<html><body><p id="uploaded">uploaded by chromium</p></body></html>\n')
    chromium.get(f"{web_lab.URL}/DLoad.htm")
    form = chromium.find_element(By.CSS_SELECTOR, 'form[action="/kD.htm"]')
    form.find_element(By.CSS_SELECTOR, "input[type=file]").send_keys(upload)
    form.find_element(By.TAG_NAME, "button").click()
    browser.wait_gone(chromium, form)
    assert chromium.title == "Qalmore - Upload"
    chromium.get(f"{web_lab.URL}/k.htm")
    assert text(chromium, "#uploaded") == "uploaded by chromium"


def test_curl_takes_every_demo_page_as_an_http_reply(web):
    for page in web_lab.PAGES:
        r = curl(web, "/" + page, "-i", http09=False)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        assert head == b"HTTP/1.0 200 OK\r\nContent-Type: text/html", (page, head)
        assert body.rstrip().endswith(b"</html>"), page
