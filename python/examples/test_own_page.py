"""A page of one's own in the image: pages/1Pump.htm is stored as file 1 of the demo image
(the first character of its name), with the status line browsers need, and the device fills
in its markers (0xA3 'v' and a value's two letters: N- the device name, Ii the IP address,
V- the firmware version) when it serves the page."""

import os

import pytest

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")


@pytest.mark.qalmore(pages=PAGES, user={"device_name": "Pump house 3"})
def test_the_page_shows_the_device_name_and_address(qalmore_device):
    page = qalmore_device.get("/1.htm")
    assert page.status == 200
    assert page.headers["Content-Type"] == "text/html"
    assert "<p>Device: Pump house 3</p>" in page.text
    assert "<p>Address: 192.168.0.3</p>" in page.text
    assert "<p>Firmware: V1.3.005</p>" in page.text


@pytest.mark.qalmore(pages=PAGES)
def test_the_page_is_in_the_image_beside_the_demo_pages(qalmore_device):
    files = {f.name: f for f in qalmore_device.files()}
    assert files["1"].type == "HTM"
    assert b"\xa3vN-" in qalmore_device.read_file("1")  # stored with its markers
    assert qalmore_device.get("/0Menu.htm").status == 200
