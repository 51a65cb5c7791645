"""Two devices on one link: a Linux bridge in the peer namespace joins the lab's device
end and a third namespace with a second device. dnsmasq's replies are broadcast, so each
device sees the other's OFFER and ACK; each must take only its own and end with an
address of its own."""

import re
import secrets
import threading

import pytest

from dhcp_lab import SERVICES_WITH_DHCP, dhcp_messages, dnsmasq_dhcp, leased_address, \
    sent_by, wait_address_line
from lab import PEER_ADDRESS, Lab, mac_colons, run
from web_lab import make_demo_image

MAC_1 = "02-00-5e-10-00-03"
MAC_2 = "02-00-5e-10-00-04"


@pytest.fixture(scope="module")
def second(bare_lab, request):
    """The bridge and the second device's namespace; a Lab that only runs its simulator."""
    lab = bare_lab
    token = secrets.token_hex(4)
    bridge, ns, dev_if, port = f"qb{token}", f"qlm-e-{token}", f"qe{token}", f"qf{token}"
    lab.peer("ip", "link", "add", bridge, "type", "bridge", "forward_delay", "0")
    lab.peer("ip", "addr", "del", PEER_ADDRESS, "dev", lab.peer_if)
    lab.peer("ip", "link", "set", lab.peer_if, "master", bridge)
    lab.peer("ip", "addr", "add", PEER_ADDRESS, "dev", bridge)
    lab.peer("ip", "link", "set", bridge, "up")
    run("ip", "netns", "add", ns)
    other = Lab(request.module.__name__ + "-2")
    try:
        for key in ("all", "default"):
            lab.ns(ns, "sysctl", "-qw", f"net.ipv6.conf.{key}.disable_ipv6=1")
        run("ip", "link", "add", dev_if, "netns", ns, "type", "veth", "peer", "name", port,
            "netns", lab.peer_ns)
        lab.ns(ns, "ip", "link", "set", dev_if, "mtu", "1600", "up")
        lab.peer("ip", "link", "set", port, "mtu", "1600", "master", bridge, "up")
        for link in (bridge, port):
            lab.peer("ethtool", "-K", link, "tx", "off")
        other.dev_ns, other.dev_if = ns, dev_if
        other.peer_ns, other.peer_if = lab.peer_ns, bridge
        yield other
    finally:
        other.finish(failed=getattr(request.module, "lab_failed", False))
        run("ip", "netns", "del", ns, check=False)


def arp_reply_mac(lab, interface, ip):
    result = lab.peer("arping", "-c", "1", "-w", "2", "-I", interface, ip, check=False,
                      timeout=15)
    found = re.search(r"reply from \S+ \[([0-9A-Fa-f:]{17})\]", result.stdout)
    return found.group(1).lower() if found else None


def test_two_devices_on_one_link_each_get_their_own_address(bare_lab, second):
    lab = bare_lab
    dnsmasq = dnsmasq_dhcp(lab, interface=second.peer_if)
    make_demo_image(lab, mac=MAC_1, services=SERVICES_WITH_DHCP)
    make_demo_image(second, mac=MAC_2, services=SERVICES_WITH_DHCP)
    # Started together, so that their exchanges overlap.
    starter = threading.Thread(target=second.start_sim, kwargs={"wait_arp": False})
    starter.start()
    lab.start_sim(wait_arp=False)
    starter.join()

    ips = [leased_address(dnsmasq, MAC_1), leased_address(dnsmasq, MAC_2)]
    assert None not in ips and ips[0] != ips[1], open(dnsmasq.log_path).read()
    for device, mac, ip in ((lab, MAC_1, ips[0]), (second, MAC_2, ips[1])):
        resolved = f"{ip} : {mac} (Resolved)"
        lines = wait_address_line(device, resolved, timeout=20)
        assert resolved in lines, lines
        assert arp_reply_mac(lab, second.peer_if, ip) == mac_colons(mac)

    # Each saw the other's replies go by, and asked only for its own address.
    for device, mac, other_mac, ip in ((lab, MAC_1, MAC_2, ips[0]),
                                       (second, MAC_2, MAC_1, ips[1])):
        frames = device.captured()
        replies_to_other = [m for m in dhcp_messages(frames)
                            if m["op"] == 2 and m["chaddr"] == mac_colons(other_mac)]
        assert replies_to_other, f"{mac} saw none of {other_mac}'s replies"
        requested = {".".join(map(str, m["options"][50])) for m in sent_by(frames, mac)
                     if m["type"] == 3 and 50 in m["options"]}
        assert requested == {ip}
