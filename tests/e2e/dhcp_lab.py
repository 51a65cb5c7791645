"""What the DHCP lab modules share: dnsmasq's settings, the DHCP messages of a capture
taken apart, and the device's lease as dnsmasq's lease file and the window show it."""

import re
import struct
import time

from lab import mac_colons

SERVICES_WITH_DHCP = 0x5F  # the factory services and DHCP
LEASE = "2m"               # the shortest lease dnsmasq hands out
RANGE = f"192.168.0.50,192.168.0.59,255.255.255.0,{LEASE}"
GATEWAY = "192.168.0.2"
DNS = "192.168.0.53"
SERVER = "192.168.0.1"     # the peer end, where dnsmasq runs


def dnsmasq_dhcp(lab, *extra, interface=None, range_=RANGE, dns=DNS, dns_port=0):
    """dnsmasq as DHCP server, giving out the lab's gateway and `dns` as DNS server; as
    DNS server too when `dns_port` is not 0."""
    return lab.start_dnsmasq(f"--port={dns_port}", f"--dhcp-range={range_}",
                             f"--dhcp-option=option:router,{GATEWAY}",
                             f"--dhcp-option=option:dns-server,{dns}", *extra,
                             interface=interface)


def ip_text(octets):
    return ".".join(map(str, octets))


def dhcp_messages(frames):
    """Every DHCP message in the frames, taken apart: type (option 53), options by code,
    order (codes as sent), src, dst, ciaddr, yiaddr, chaddr (colon text), bootp (raw)."""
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
                      "src": ip_text(f[26:30]), "dst": ip_text(f[30:34]),
                      "dst_mac": f[0:6].hex(":"), "op": bootp[0],
                      "ciaddr": ip_text(bootp[12:16]), "yiaddr": ip_text(bootp[16:20]),
                      "chaddr": bootp[28:34].hex(":"), "bootp": bootp})
    return found


def sent_by(frames, mac):
    """The DHCP messages a client with this MAC sent."""
    mac = mac_colons(mac)
    return [m for m in dhcp_messages(frames) if m["op"] == 1 and m["chaddr"] == mac]


def lease_entries(lease_file):
    """dnsmasq's leases as {mac: (expiry, address)}."""
    entries = {}
    try:
        with open(lease_file) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 3:
                    entries[fields[1]] = (int(fields[0]), fields[2])
    except FileNotFoundError:
        pass
    return entries


def leased_address(dnsmasq, mac, timeout=30):
    """The address dnsmasq has leased to this MAC, once it has."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        entry = lease_entries(dnsmasq.lease_file).get(mac_colons(mac))
        if entry is not None:
            return entry[1]
        time.sleep(0.1)
    return None


def from_dhcp(lab, ip):
    """Address, mask and gateway from DHCP as the LAN page shows them."""
    page = lab.peer("curl", "-sS", "--http0.9", "-m", "5", f"http://{ip}/7", check=False,
                    encoding="latin-1").stdout
    found = re.search(r"From DHCP<td>([\d.]+) / ([\d.]+), gateway ([\d.]+)", page)
    return found.groups() if found else None


def wait_address_line(lab, line, timeout):
    """Until the window has been given this address text; the texts so far."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = lab.address_lines()
        if line in lines:
            return lines
        if lab.sim.poll() is not None:
            raise RuntimeError(f"the simulator ended with {lab.sim.returncode}")
        time.sleep(0.2)
    return lab.address_lines()
