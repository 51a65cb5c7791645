"""The main services through 5% frame loss each way on the bridge lab (nftables in the peer
namespace drops them): a 100 KB file by HTTP and by FTP, a 100 KB FTP store read back and a
Telnet session of ten commands all complete with every byte as sent, and no connection of
the device is left open afterwards."""

import os
import re

import pytest

import loss_lab
from lab import DEVICE_IP
# The tests of every lossy path, in the order they run.
from loss_lab import (test_a_100_kb_file_by_http, test_the_same_file_by_ftp,  # noqa: F401
                      test_a_100_kb_ftp_store_reads_back, test_a_telnet_session_of_ten_commands,
                      test_no_connection_is_left_open)

LOSS = f"""table inet loss {{
  chain in {{ type filter hook input priority 0; ip saddr {DEVICE_IP} numgen random mod 100 < 5 counter drop; }}
  chain out {{ type filter hook output priority 0; ip daddr {DEVICE_IP} numgen random mod 100 < 5 counter drop; }}
}}
"""


@pytest.fixture(scope="module")
def services(bare_lab):
    lab = bare_lab
    control = os.path.join(lab.dir, "control.sock")
    s = loss_lab.Services(lab.peer, lab.dir, control)
    loss_lab.make_image(lab.workdir, s.write("served.bin", s.served))
    lab.device_mac = loss_lab.LAB_MAC
    lab.start_sim("--control", control)
    assert s.busy_sockets() == []
    lab.peer("nft", "-f", "-", input=LOSS)
    return s


# Last: after the transfers.
def test_frames_were_lost_both_ways(services, bare_lab):
    rules = bare_lab.peer("nft", "list", "table", "inet", "loss").stdout
    dropped = [int(n) for n in re.findall(r"counter packets (\d+)", rules)]
    assert len(dropped) == 2 and min(dropped) > 0, rules
