"""The demo pages after a change, in Debian's chromium driven by selenium: the I/O page shows
the outputs it has just written (and the device drives them), and the LAN page's reply to new
network settings links to the new address, where the settings are validated."""

import time

import pytest

import browser
import web_lab
from browser import EC, By
from lab import DEVICE_IP

NEW_IP = "192.168.0.77"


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


def checked(driver, name):
    return [e.is_selected() for e in driver.find_elements(By.NAME, name)]


def led_bits(lab):
    """Bits 7 to 1 of the LED port as the last ports message showed them (bit 0 is the
    heartbeat)."""
    return lab.led_rows()[-1][-8:-1]


def test_io_page_keeps_the_outputs_it_wrote(web, chromium):
    chromium.get(f"{web_lab.URL}/9Io.htm")
    for n in range(8):
        assert checked(chromium, f"O{n}") == [False], n
    # Port 6 (bit 5) is never driven by a write, so its box cannot be ticked.
    assert not chromium.find_element(By.NAME, "O5").is_enabled()
    for n in (2, 3, 7):
        chromium.find_element(By.NAME, f"O{n}").click()
    chromium.find_element(By.CSS_SELECTOR, "input[name=P4][value=i]").click()
    button = chromium.find_element(By.CSS_SELECTOR, "button[name=p]")
    button.click()
    browser.wait_gone(chromium, button)
    assert "p=1" in chromium.current_url
    for n in range(8):
        assert checked(chromium, f"O{n}") == [n in (2, 3, 7)], n
    # The direction chosen for port 5 is shown, not the page's default.
    assert checked(chromium, "P4") == [True, False]
    assert checked(chromium, "P3") == [False, True]

    # The device drove them: bits 7, 3 and 2 high, bit 5 as it was, bit 1 cleared; bit 4
    # is an input now ('^').
    deadline = time.monotonic() + 5
    while led_bits(web) != "101^110" and time.monotonic() < deadline:
        time.sleep(0.1)
    assert led_bits(web) == "101^110", web.led_rows()[-1]

    # A plain visit claims nothing about the outputs.
    chromium.get(f"{web_lab.URL}/9Io.htm")
    for n in range(8):
        assert checked(chromium, f"O{n}") == [False], n


def test_lan_reply_links_to_the_new_address_where_the_trial_is_validated(web, chromium):
    chromium.get(f"{web_lab.URL}/7Lan.htm")
    assert not chromium.find_element(By.CSS_SELECTOR, "p.r").is_displayed()
    field = chromium.find_element(By.NAME, "Ii")
    field.clear()
    field.send_keys(NEW_IP)
    save = chromium.find_element(By.CSS_SELECTOR, "button[name=es]")
    save.click()
    browser.wait_gone(chromium, save)
    notice = chromium.find_element(By.CSS_SELECTOR, "p.r")
    assert notice.is_displayed()
    link = chromium.find_element(By.ID, "new")
    assert link.get_attribute("href") == f"http://{NEW_IP}/7Lan.htm"
    assert link.text == f"http://{NEW_IP}/7Lan.htm"

    # The device restarts on the new address 2 s later; the link then reaches it.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if web.peer("ping", "-c", "1", "-W", "1", NEW_IP, check=False).returncode == 0:
            break
        time.sleep(0.2)
    else:
        raise AssertionError(f"the device did not come up on {NEW_IP}")
    deadline = time.monotonic() + 20
    while web.peer("curl", "-sS", "-m", "2", "-o", "/dev/null", f"http://{NEW_IP}/0Menu.htm",
                   check=False).returncode != 0:
        assert time.monotonic() < deadline, "the web server did not come up"
        time.sleep(0.2)
    link.click()
    browser.wait(chromium, EC.url_to_be(f"http://{NEW_IP}/7Lan.htm"))
    assert chromium.find_element(By.NAME, "Ii").get_attribute("value") == NEW_IP
    assert not chromium.find_element(By.CSS_SELECTOR, "p.r").is_displayed()
    validate = chromium.find_element(By.CSS_SELECTOR, "button[name=em]")
    assert validate.is_enabled()
    validate.click()
    browser.wait_gone(chromium, validate)
    # Validated: nothing on trial any more, and the device stays on the new address.
    assert not chromium.find_element(By.CSS_SELECTOR, "button[name=em]").is_enabled()
    # The peer forgets its neighbours first: the device answers a ping sent to its MAC
    # under any address, but ARP only for its own.
    web.peer("ip", "neigh", "flush", "all", check=False)
    assert web.peer("ping", "-c", "1", "-W", "1", NEW_IP, check=False).returncode == 0
    assert web.peer("ping", "-c", "1", "-W", "1", DEVICE_IP, check=False).returncode != 0
