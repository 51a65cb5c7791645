"""Debian's chromium, driven by Debian's python3-selenium through /usr/bin/chromedriver.

chromedriver runs in the test's own namespace and talks to the browser over a pipe
(--remote-debugging-pipe), so the browser itself can be started in another network
namespace (the lab's peer end) through `ip netns exec`, or on loopback without one."""

import os
import shutil
import stat

import pytest

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
except ImportError:  # require() says what to install
    webdriver = By = EC = None

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"

ARGS = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-quic",
        "--remote-debugging-pipe", "--window-size=1000,720"]


def require():
    """Fails the test with the command that installs what is missing."""
    if webdriver is None:
        pytest.fail("python3-selenium is missing: run scripts/install-deps")
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            pytest.fail(f"{path} is missing: run scripts/install-deps")


def _launcher(directory, netns):
    """A one-line program that starts chromium inside `netns`; chromedriver takes one path."""
    path = os.path.join(directory, f"chromium-in-{netns}")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nexec ip netns exec {netns} {CHROMIUM} "$@"\n')
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def start(directory, netns=None):
    """A new browser with a fresh profile under `directory`; the caller quits it."""
    require()
    profile = os.path.join(directory, "chromium-profile")
    shutil.rmtree(profile, ignore_errors=True)
    options = webdriver.ChromeOptions()
    options.binary_location = _launcher(directory, netns) if netns else CHROMIUM
    for arg in ARGS + [f"--user-data-dir={profile}"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    log = os.path.join(directory, "chromedriver.log")
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=log), options=options)
    driver.set_page_load_timeout(30)
    return driver


def wait(driver, condition, timeout=20):
    return WebDriverWait(driver, timeout).until(condition)


def wait_gone(driver, element, timeout=20):
    """Waits until `element`'s page has been replaced (a form sent, a link followed).

    While the old document is being torn down, chromedriver may answer a question about one
    of its nodes with "Node with given id does not belong to the document" instead of a stale
    element error; both mean the page is gone."""
    def gone(_):
        try:
            element.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as e:
            if "does not belong to the document" in str(e):
                return True
            raise
    return wait(driver, gone, timeout)
