"""An offered address that another host already holds: the probe of it is answered, the
device declines it and starts over, and takes the next address the server offers."""

from dhcp_lab import (SERVER, SERVICES_WITH_DHCP, dnsmasq_dhcp, ip_text, leased_address,
                      sent_by, wait_address_line)
from lab import mac_colons
from web_lab import make_demo_image

TAKEN = "192.168.0.50"   # reserved for the device, but held by the peer
FREE = "192.168.0.60"    # the server's only other address


def test_an_answered_probe_declines_and_starts_over(bare_lab):
    lab = bare_lab
    mac = mac_colons("02-00-5e-10-00-03")
    lab.peer("ip", "addr", "add", f"{TAKEN}/32", "dev", lab.peer_if)
    dnsmasq = dnsmasq_dhcp(lab, f"--dhcp-host={mac},{TAKEN}",
                           range_=f"{FREE},{FREE},255.255.255.0,2m")
    make_demo_image(lab, services=SERVICES_WITH_DHCP)
    lab.start_sim(wait_arp=False)
    resolved = f"{FREE} : {lab.device_mac} (Resolved)"
    lines = wait_address_line(lab, resolved, timeout=60)
    assert resolved in lines, (lines, open(dnsmasq.log_path).read())
    assert leased_address(dnsmasq, mac, timeout=5) == FREE
    assert "DHCPDECLINE" in open(dnsmasq.log_path).read()

    frames = lab.captured()
    sent = sent_by(frames, mac)
    assert [m["type"] for m in sent[:3]] == [1, 3, 4], [m["type"] for m in sent]
    request, decline = sent[1], sent[2]
    assert ip_text(request["options"][50]) == TAKEN
    # DECLINE names the address and the server, goes out from 0.0.0.0 by broadcast.
    assert decline["order"] == [53, 50, 54]
    assert ip_text(decline["options"][50]) == TAKEN
    assert ip_text(decline["options"][54]) == SERVER
    assert (decline["src"], decline["dst"], decline["ciaddr"]) == \
        ("0.0.0.0", "255.255.255.255", "0.0.0.0")
    # Between REQUEST and DECLINE: the probe from 0.0.0.0 and the peer's answer.
    messages = [(i, m) for i, f in enumerate(frames) for m in sent_by([f], mac)]
    req_at = next(i for i, m in messages if m["type"] == 3)
    dec_at = next(i for i, m in messages if m["type"] == 4)
    arp = [f for f in frames[req_at:dec_at] if f[12:14] == b"\x08\x06"]
    probe = [f for f in arp if f[20:22] == b"\x00\x01" and ip_text(f[38:42]) == TAKEN]
    answer = [f for f in arp if f[20:22] == b"\x00\x02" and ip_text(f[28:32]) == TAKEN]
    assert probe and ip_text(probe[0][28:32]) == "0.0.0.0"
    assert answer and answer[0][22:28].hex(":") == lab.peer_mac.lower()
    # And then discovery again, bound to the other address.
    assert sent[3]["type"] == 1 and sent[3]["src"] == "0.0.0.0"
    assert any(m["type"] == 3 and ip_text(m["options"].get(50, b"")) == FREE for m in sent[3:])
    assert lines.index(f"0.0.0.0 : {lab.device_mac} (Resolving)") < lines.index(resolved)
