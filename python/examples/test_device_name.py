"""The device name over a restart. The menu shows the name in its banner ("Device
identification: ..."); the Device page (CName.htm) changes it and stores it in flash at
once; the menu's administration command "reset" restarts the device from its flash, and a
restart of the simulator (a power cycle) starts from the image it saved."""

BANNER = "Device identification: "


def banner_name(menu_text):
    return menu_text.split(BANNER, 1)[1].split("\n", 1)[0]


def test_a_new_name_is_kept_over_a_restart(qalmore_device):
    d = qalmore_device
    with d.telnet() as menu:
        assert banner_name(menu.login()) == "Qalmore Number 1"

    assert d.get("/CName.htm?N=Pump%20house%203").status == 200

    with d.telnet() as menu:
        menu.login()
        assert "Admin. menu" in menu.command("4")
        # The device restarts at once, from its flash: no prompt follows.
        menu.command("reset", until=None)
    with d.telnet() as menu:
        assert banner_name(menu.login()) == "Pump house 3"

    d.restart()  # stop the simulator and start it again on the image it saved
    with d.telnet() as menu:
        assert banner_name(menu.login()) == "Pump house 3"
    assert "Pump house 3" in d.get("/CName.htm").text
