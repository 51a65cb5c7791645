"""Renewal against dnsmasq with its shortest lease and its own T1 and T2 (60 s and 105 s
of 2 minutes): the device renews by unicast REQUEST to the server before T1 runs out, and
keeps its address across renewals, as dnsmasq's lease file shows."""

import time

from dhcp_lab import (SERVER, SERVICES_WITH_DHCP, dnsmasq_dhcp, lease_entries, leased_address,
                      sent_by, wait_address_line)
from lab import mac_colons
from web_lab import make_demo_image

RENEWALS = 3
T1 = 60  # dnsmasq's T1 of a 2-minute lease


def test_the_device_renews_by_unicast_and_keeps_its_address(bare_lab):
    lab = bare_lab
    dnsmasq = dnsmasq_dhcp(lab)
    make_demo_image(lab, services=SERVICES_WITH_DHCP)
    lab.start_sim(wait_arp=False)
    mac = mac_colons(lab.device_mac)
    ip = leased_address(dnsmasq, mac)
    assert ip is not None, open(dnsmasq.log_path).read()
    resolved = f"{ip} : {lab.device_mac} (Resolved)"
    assert resolved in wait_address_line(lab, resolved, timeout=15)

    # Each renewal moves the lease's end on; the address stays.
    expiries = [lease_entries(dnsmasq.lease_file)[mac][0]]
    deadline = time.monotonic() + RENEWALS * T1 + 60
    while len(expiries) <= RENEWALS and time.monotonic() < deadline:
        expiry, address = lease_entries(dnsmasq.lease_file).get(mac, (0, None))
        assert address == ip
        if expiry > expiries[-1]:
            expiries.append(expiry)
        time.sleep(0.5)
    assert len(expiries) > RENEWALS, (expiries, open(dnsmasq.log_path).read())
    lab.wait_arp_reply(ip)

    # On the wire: after the first exchange only REQUESTs unicast to the server, from the
    # device's address with it in ciaddr and no requested address or server identifier.
    sent = sent_by(lab.captured(), mac)
    renewals = [m for m in sent if m["dst"] == SERVER]
    assert len(renewals) >= RENEWALS, [(m["type"], m["dst"]) for m in sent]
    peer_mac = lab.peer_mac.lower()
    for m in renewals:
        assert m["type"] == 3
        assert m["order"] == [53, 55]
        assert (m["src"], m["ciaddr"], m["dst_mac"]) == (ip, ip, peer_mac)
    first = next(i for i, m in enumerate(sent) if m["dst"] == SERVER)
    assert [m["type"] for m in sent[first:]] == [3] * (len(sent) - first)
    # The window shows renewing as rebinding, then bound again.
    lines = lab.address_lines()
    assert f"{ip} : {lab.device_mac} (Rebinding)" in lines
    assert lines[-1] == resolved, lines
