"""A server that goes away: the device renews in vain, rebinds by broadcast, gives the
address up before its lease ends, looks for a server for a whole retry cycle and then
goes back to the address it had before DHCP."""

import time

from dhcp_lab import (SERVER, SERVICES_WITH_DHCP, dhcp_messages, dnsmasq_dhcp, leased_address,
                      sent_by, wait_address_line)
from lab import DEVICE_IP, mac_colons, read_pcap
from web_lab import make_demo_image

LEASE = 120
NO_SERVER_CYCLE = 11 + 4 + 8 + 16 + 32  # restart delay, then DISCOVERs 4..32 s apart


def test_without_a_server_the_device_rebinds_and_falls_back(bare_lab):
    lab = bare_lab
    dnsmasq = dnsmasq_dhcp(lab)
    make_demo_image(lab, services=SERVICES_WITH_DHCP)
    lab.start_sim(wait_arp=False)
    mac = mac_colons(lab.device_mac)
    ip = leased_address(dnsmasq, mac)
    assert ip is not None, open(dnsmasq.log_path).read()
    resolved = f"{ip} : {lab.device_mac} (Resolved)"
    assert resolved in wait_address_line(lab, resolved, timeout=15)
    bound = time.monotonic()
    lab.stop_service(dnsmasq)

    # Back on the address of the parameters, without a DHCP state in the window.
    fallback = f"{DEVICE_IP} : {lab.device_mac}"
    lines = wait_address_line(lab, fallback, timeout=LEASE + NO_SERVER_CYCLE + 60)
    assert fallback in lines, lines
    fell_back = time.monotonic()
    lab.wait_arp_reply(DEVICE_IP)
    assert lab.arp_reply_mac(ip) is None

    sent = sent_by(lab.captured(), mac)
    first_renewal = next(i for i, m in enumerate(sent) if m["dst"] == SERVER)
    after = sent[first_renewal:]
    # Renewal unicast, then rebinding broadcast, both from the leased address ...
    renewing = [m for m in after if m["type"] == 3 and m["dst"] == SERVER]
    rebinding = [m for m in after if m["type"] == 3 and m["dst"] == "255.255.255.255"]
    assert renewing and rebinding, [(m["type"], m["src"], m["dst"]) for m in after]
    for m in renewing + rebinding:
        assert (m["src"], m["ciaddr"], m["order"]) == (ip, ip, [53, 55])
    # ... then a new discovery from 0.0.0.0: one whole cycle of five DISCOVERs.
    discovers = [m for m in after if m["type"] == 1]
    assert [m["src"] for m in discovers] == ["0.0.0.0"] * 5
    assert after.index(discovers[0]) > after.index(rebinding[-1])
    assert not [m for m in after if m["type"] == 3 and m["src"] == "0.0.0.0"]

    lines = lab.address_lines()
    at = lines.index(resolved)
    rebinding_line = f"{ip} : {lab.device_mac} (Rebinding)"
    given_up = f"0.0.0.0 : {lab.device_mac} (Resolving)"
    assert rebinding_line in lines[at:] and given_up in lines[at:], lines
    assert lines[at:].index(rebinding_line) < lines[at:].index(given_up) < lines[at:].index(fallback)
    # The address went before the lease's end: the first DISCOVER comes 11 s (and a
    # little jitter) after that.
    timed = [(t, dhcp_messages([f])) for t, f in read_pcap(lab.device_pcap)]
    last_ack = max(t for t, m in timed if m and m[0]["op"] == 2 and m[0]["type"] == 5)
    first_discover = min(t for t, m in timed if m and m[0]["op"] == 1 and m[0]["type"] == 1
                         and t > last_ack)
    assert first_discover - last_ack < LEASE + 11 + 3
    assert fell_back - bound < LEASE + NO_SERVER_CYCLE + 30
