"""The DHCP client against dnsmasq: the device takes the address, mask and gateway it is
given, the window's address text tells the client's state, and the exchange on the wire
is the one the client is meant to send."""

import re
import struct
import time

from lab import DEVICE_IP, mac_colons
from web_lab import make_demo_image

SERVICES_WITH_DHCP = 0x5F  # the factory services and DHCP
RANGE = "192.168.0.50,192.168.0.59,255.255.255.0,2m"
GATEWAY = "192.168.0.2"
DNS = "192.168.0.53"


def dhcp_messages(frames):
    """(message type, options dict, source IP, destination IP, raw BOOTP) for every DHCP
    message in the frames."""
    found = []
    for f in frames:
        if len(f) < 14 + 20 + 8 + 240 or f[12:14] != b"\x08\x00" or f[23] != 17:
            continue
        ihl = (f[14] & 0x0F) * 4
        udp = 14 + ihl
        sport, dport = struct.unpack(">HH", f[udp:udp + 4])
        if {sport, dport} != {67, 68}:
            continue
        bootp = f[udp + 8:]
        if bootp[236:240] != b"\x63\x82\x53\x63":
            continue
        options, order, i = {}, [], 240
        while i < len(bootp) and bootp[i] != 255:
            if bootp[i] == 0:
                i += 1
                continue
            code, n = bootp[i], bootp[i + 1]
            options[code] = bootp[i + 2:i + 2 + n]
            order.append(code)
            i += 2 + n
        found.append({"type": options.get(53, b"\x00")[0], "options": options, "order": order,
                      "src": ".".join(map(str, f[26:30])), "dst": ".".join(map(str, f[30:34])),
                      "bootp": bootp})
    return found


def from_dhcp(lab, ip):
    """Address, mask and gateway from DHCP as the LAN page shows them."""
    page = lab.peer("curl", "-sS", "--http0.9", "-m", "5", f"http://{ip}/7", check=False,
                    encoding="latin-1").stdout
    found = re.search(r"From DHCP<td>([\d.]+) / ([\d.]+), gateway ([\d.]+)", page)
    return found.groups() if found else None


def leased_address(lab, dnsmasq, timeout=30):
    deadline = time.monotonic() + timeout
    mac = mac_colons(lab.device_mac)
    while time.monotonic() < deadline:
        with open(dnsmasq.lease_file) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 3 and fields[1] == mac:
                    return fields[2]
        time.sleep(0.1)
    return None


def test_the_device_takes_its_address_from_dnsmasq(bare_lab):
    lab = bare_lab
    dnsmasq = lab.start_dnsmasq("--port=0", f"--dhcp-range={RANGE}",
                                f"--dhcp-option=option:router,{GATEWAY}",
                                f"--dhcp-option=option:dns-server,{DNS}")
    make_demo_image(lab, services=SERVICES_WITH_DHCP)
    lab.start_sim(wait_arp=False)
    ip = leased_address(lab, dnsmasq)
    assert ip is not None, open(dnsmasq.log_path).read()
    assert ip != DEVICE_IP
    lab.wait_arp_reply(ip)
    assert from_dhcp(lab, ip) == (ip, "255.255.255.0", GATEWAY)

    # The window first shows the client at work, then the address it obtained.
    deadline = time.monotonic() + 10
    while not any(line.startswith(ip) and line.endswith(" (Resolved)")
                  for line in lab.address_lines()) and time.monotonic() < deadline:
        time.sleep(0.1)
    lines = lab.address_lines()
    assert lines[0].endswith(" (Resolving)"), lines
    assert lines[-1] == f"{ip} : {lab.device_mac} (Resolved)", lines

    # On the wire: DISCOVER, REQUEST for the offered address, and the probe of it.
    sent = [m for m in dhcp_messages(lab.captured()) if m["dst"] == "255.255.255.255"
            and m["bootp"][0] == 1]
    assert [m["type"] for m in sent[:1]] == [1]
    discover = sent[0]
    assert discover["order"] == [53, 55]
    assert discover["options"][55] == bytes([1, 3, 6, 12, 51, 58, 59])
    assert discover["bootp"][10:12] == b"\x80\x00"
    assert len(discover["bootp"]) == 300
    request = next(m for m in sent if m["type"] == 3)
    assert request["order"] == [53, 50, 54, 55]
    assert ".".join(map(str, request["options"][50])) == ip
    assert ".".join(map(str, request["options"][54])) == "192.168.0.1"
