"""The trial of new network settings on a real link: a new address saved through the web
interface's trial path makes the device restart on it; unless it is validated, the device
comes back on the old address 120 s later."""

import time

from lab import DEVICE_IP

NEW_IP = "192.168.0.77"


def answers_ping(lab, ip, seconds):
    """Whether the device answers for `ip`. The peer forgets its neighbours first: the
    device answers a ping sent to its MAC under any address, but ARP only for its own."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        lab.peer("ip", "neigh", "flush", "all", check=False)
        if lab.peer("ping", "-c", "1", "-W", "1", ip, check=False).returncode == 0:
            return True
        time.sleep(0.2)
    return False


def get(lab, query, ip=DEVICE_IP):
    return lab.peer("curl", "-sS", "--http0.9", "-m", "5", "-o", "/dev/null",
                    f"http://{ip}/7{query}", check=False).returncode


def save_new_address_on_trial(lab):
    assert answers_ping(lab, DEVICE_IP, 10)
    assert get(lab, f"?Ii={NEW_IP}&eS") == 0
    # The reset comes 2 s later; the device restarts on the new address.
    assert answers_ping(lab, NEW_IP, 20)
    assert not answers_ping(lab, DEVICE_IP, 1)


def test_an_unvalidated_address_is_dropped_after_the_trial_period(bare_lab):
    lab = bare_lab
    lab.make_flash_image()
    lab.start_sim()
    save_new_address_on_trial(lab)
    restarted = time.monotonic()
    assert answers_ping(lab, DEVICE_IP, 150)
    elapsed = time.monotonic() - restarted
    assert 110 < elapsed < 140, elapsed
    assert not answers_ping(lab, NEW_IP, 1)
