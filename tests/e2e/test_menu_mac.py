"""The unlisted MAC command on a device that has no MAC address yet: the address is stored,
the device restarts, and its ARP replies carry the new address."""

import time

from test_menu import arp_reply_mac, check, command, logged_in, session

NEW_MAC = "02:11:22:33:44:55"


def test_mac_on_a_device_without_one_is_stored_and_used_after_the_restart(bare_lab):
    lab = bare_lab
    lab.make_flash_image(mac="00-00-00-00-00-00")
    lab.start_sim()
    assert arp_reply_mac(lab) == "00:00:00:00:00:00"
    r = session(lab, logged_in() + command("MAC 02-11-22-33-44-55", "Configuration saved\n\r")
                + [{"op": "eof", "conn": "a", "timeout": 10}])
    assert all(x["ok"] for x in r[:-1]), r
    # The device restarts from its saved image and comes up with the new address.
    deadline = time.monotonic() + 20
    mac = None
    while time.monotonic() < deadline:
        mac = arp_reply_mac(lab)
        if mac == NEW_MAC:
            break
        time.sleep(0.5)
    assert mac == NEW_MAC
    # Once set, the address stays.
    r = check(session(lab, logged_in() + command("MAC 02-66-66-66-66-66", "\r\n#")
                      + [{"op": "send", "conn": "a", "text": "quit\r\n"},
                         {"op": "eof", "conn": "a", "timeout": 10}]))
    assert "MAC may not be modified!!\r\n" in r[-3]["text"]
    assert arp_reply_mac(lab) == NEW_MAC
