"""Web authentication in the lab: with it switched on, curl without credentials gets the
401 reply and with -u the page; wrong or over-long credentials are refused; an upload
without credentials writes nothing."""

import os

import pytest

import web_lab
from web_lab import curl, expected_pattern, lab_values, page_bytes

SERVICES_WITH_WEB_AUTH = 0x5D | 0x20
UNAUTHORIZED = b"HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=Qalmore\r\n\r\n"


@pytest.fixture(scope="module")
def web(bare_lab):
    web_lab.make_demo_image(bare_lab, services=SERVICES_WITH_WEB_AUTH)
    bare_lab.start_sim()
    # Until the server answers at all: the 401 reply is an answer.
    import time
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if curl(bare_lab, "/", "-i", check=False, timeout=5).stdout:
            break
        time.sleep(0.2)
    return bare_lab


def status(lab, path, *args):
    r = curl(lab, path, "-o", "/dev/null", "-w", "%{http_code}", *args)
    return r.stdout.decode()


def test_without_credentials_curl_gets_the_401_reply(web):
    assert curl(web, "/0Menu.htm", "-i").stdout == UNAUTHORIZED
    assert status(web, "/0Menu.htm") == "401"


def test_with_the_login_curl_gets_the_page(web):
    got = curl(web, "/0Menu.htm", "-u", "ADMIN:kBrovan").stdout
    assert expected_pattern(page_bytes("0Menu.htm"), lab_values()).fullmatch(got)


@pytest.mark.parametrize("credentials", ["ADMIN:kbrovan", "admin:kBrovan", "ADMIN:",
                                         "ADMIN:kBrovan-and-more-characters"])
def test_wrong_credentials_get_the_401_reply(web, credentials):
    assert curl(web, "/0Menu.htm", "-i", "-u", credentials).stdout == UNAUTHORIZED


def test_an_upload_without_credentials_writes_nothing(web):
    path = os.path.join(web.dir, "up.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(1000))
    reply = curl(web, "/lD.bin", "-i", "-F", f"f=@{path};type=application/octet-stream").stdout
    assert reply == UNAUTHORIZED
    missing = curl(web, "/l", "-u", "ADMIN:kBrovan").stdout
    assert len(missing) == 438  # the "No file" page: nothing was stored
    curl(web, "/lD.bin", "-u", "ADMIN:kBrovan", "-F", f"f=@{path};type=application/octet-stream")
    with open(path, "rb") as f:
        assert curl(web, "/l", "-u", "ADMIN:kBrovan").stdout == f.read()
