"""The DHCP client against dnsmasq: the device takes the address, mask, gateway and DNS
server it is given, the window's address text tells the client's state, and the exchange
on the wire is the one the client is meant to send."""

import os
import re
import subprocess
import time

from dhcp_lab import (GATEWAY, SERVER, SERVICES_WITH_DHCP, dnsmasq_dhcp, from_dhcp,
                      ip_text, leased_address, sent_by, wait_address_line)
from lab import DEVICE_IP
from web_lab import make_demo_image

MAIL_NAME = "mail.lab.test"  # known to the DNS server that DHCP names, and only there


def test_the_device_takes_its_address_from_dnsmasq(bare_lab):
    lab = bare_lab
    # dnsmasq is the DNS server too; the image names another one.
    dnsmasq = dnsmasq_dhcp(lab, "--log-queries", f"--host-record={MAIL_NAME},192.168.0.25",
                           dns=SERVER, dns_port=53)
    image = make_demo_image(lab, services=SERVICES_WITH_DHCP)
    tool = os.environ["QALMORE_FLASH"]
    subprocess.run([tool, "set-network", image, "--dns", "192.168.0.99"], check=True)
    subprocess.run([tool, "set-user", image, "--smtp-server", MAIL_NAME], check=True)
    lab.start_sim(wait_arp=False)
    ip = leased_address(dnsmasq, lab.device_mac)
    assert ip is not None, open(dnsmasq.log_path).read()
    assert ip != DEVICE_IP
    lab.wait_arp_reply(ip)
    assert from_dhcp(lab, ip) == (ip, "255.255.255.0", GATEWAY)

    # The window first shows the client at work, then the address it obtained.
    resolved = f"{ip} : {lab.device_mac} (Resolved)"
    lines = wait_address_line(lab, resolved, timeout=10)
    assert lines[0].endswith(" (Resolving)"), lines
    assert lines[-1] == resolved, lines

    # On the wire: DISCOVER, REQUEST for the offered address, and the probe of it.
    sent = [m for m in sent_by(lab.captured(), lab.device_mac) if m["dst"] == "255.255.255.255"]
    discover = sent[0]
    assert discover["type"] == 1
    assert discover["order"] == [53, 55]
    assert discover["options"][55] == bytes([1, 3, 6, 12, 51, 58, 59])
    assert discover["bootp"][10:12] == b"\x80\x00"
    assert len(discover["bootp"]) == 300
    request = next(m for m in sent if m["type"] == 3)
    assert request["order"] == [53, 50, 54, 55]
    assert ip_text(request["options"][50]) == ip
    assert ip_text(request["options"][54]) == SERVER
    mac = bytes.fromhex(lab.device_mac.replace("-", ""))
    probes = [f for f in lab.captured() if f[12:14] == b"\x08\x06" and f[20:22] == b"\x00\x01"
              and f[22:28] == mac and ip_text(f[38:42]) == ip]
    assert probes and all(ip_text(f[28:32]) == "0.0.0.0" for f in probes)

    # The test e-mail looks the mail server up at the DNS server DHCP gave.
    lab.peer("curl", "-sS", "--http0.9", "-m", "5", f"http://{ip}/BMail.htm?M=a%40lab.test",
             check=False)
    deadline = time.monotonic() + 15
    query = re.compile(rf"query\[A\] {re.escape(MAIL_NAME)} from {re.escape(ip)}\b")
    while not query.search(open(dnsmasq.log_path).read()) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert query.search(open(dnsmasq.log_path).read()), open(dnsmasq.log_path).read()
