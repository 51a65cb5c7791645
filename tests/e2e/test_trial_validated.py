"""The trial of new network settings on a real link: validated through the web interface
within the trial period, the new address stays, also after a restart."""

import time

from lab import DEVICE_IP
from test_trial import NEW_IP, answers_ping, get, save_new_address_on_trial


def test_a_validated_address_stays(bare_lab):
    lab = bare_lab
    lab.make_flash_image()
    lab.start_sim()
    save_new_address_on_trial(lab)
    assert get(lab, "?em", NEW_IP) == 0
    started = time.monotonic()
    # Well past the trial period, the device still answers on the new address.
    while time.monotonic() - started < 130:
        assert answers_ping(lab, NEW_IP, 5)
        time.sleep(5)
    lab.stop_sim()
    lab.start_sim(wait_arp=False)
    lab.wait_arp_reply(NEW_IP)
    assert answers_ping(lab, NEW_IP, 20)
    assert not answers_ping(lab, DEVICE_IP, 1)
