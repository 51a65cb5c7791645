"""Three devices at once. The parametrised test gets a device of its own for each name
(an indirect parameter: a dict of Device arguments); under pytest-xdist (`pytest -n 4`) the
three run side by side. The last test starts all three in one test with qalmore_factory.
Each device has host ports of its own, so none of them clash."""

import pytest

NAMES = ["North", "South", "East"]


@pytest.mark.parametrize("qalmore_device, name",
                         [({"user": {"device_name": n}}, n) for n in NAMES],
                         indirect=["qalmore_device"], ids=NAMES)
def test_each_device_serves_its_own_name(qalmore_device, name):
    assert f'value="{name}"' in qalmore_device.get("/CName.htm").text
    with qalmore_device.telnet() as menu:
        assert f"Device identification: {name}\n" in menu.login()


def test_three_devices_side_by_side(qalmore_factory):
    devices = {n: qalmore_factory(user={"device_name": n}) for n in NAMES}
    assert len({(d.host, d.web_port) for d in devices.values()}) == 3
    for name, d in devices.items():
        assert f'value="{name}"' in d.get("/CName.htm").text
        with d.ftp() as ftp:  # each device's passive data connection reaches that device
            listing = []
            ftp.retrlines("LIST", listing.append)
        assert any(line.endswith(" C.HTM") for line in listing)
    assert all(d.running for d in devices.values())
