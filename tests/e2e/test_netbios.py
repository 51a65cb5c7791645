"""NetBIOS name queries from Samba's nmblookup: the device answers for its name with the
workstation suffix in any letter case, and for nothing else."""

import pytest

from lab import DEVICE_IP

DEVICE_NAME = "Qalmore-Lab"


@pytest.fixture(scope="module")
def named_lab(bare_lab):
    lab = bare_lab
    lab.make_flash_image()
    lab.set_user("--device-name", DEVICE_NAME)
    lab.start_sim()
    return lab


def lookup(lab, name):
    """nmblookup's answer lines for `name`, asked of the device by unicast. (This
    Samba's -R is --name-resolve; recursion desired is --recursion.)"""
    result = lab.peer("nmblookup", "-s", "/dev/null", "-U", DEVICE_IP, "--recursion", name,
                      check=False, timeout=30)
    return [line for line in result.stdout.splitlines() if "<" in line and ">" in line
            and not line.startswith("querying")]


@pytest.mark.parametrize("name", [f"{DEVICE_NAME}#00", f"{DEVICE_NAME.upper()}#00",
                                  f"{DEVICE_NAME.lower()}#00"])
def test_the_device_name_with_suffix_00_is_found(named_lab, name):
    assert lookup(named_lab, name) == [f"{DEVICE_IP} {name.split('#')[0]}<00>"]


@pytest.mark.parametrize("name", [f"{DEVICE_NAME}#20", f"{DEVICE_NAME}X#00"])
def test_no_answer_for_another_suffix_or_a_longer_name(named_lab, name):
    assert lookup(named_lab, name) == []
