"""ARP, IPv4, ICMP and UDP on a real link, with the peer's own clients: arping, ping, a
connected UDP socket, and hand-made datagrams from scapy that the device must not answer."""

import os
import re

import pytest
from scapy.layers.inet import ICMP, IP, UDP
from scapy.layers.l2 import Ether

from lab import DEVICE_IP, SYSTEM_PYTHON, mac_colons

PEER_IP = "192.168.0.1"
SUBNET_BROADCAST = "192.168.1.255"  # 192.168.0.0/23
CLOSED_PORT = 40007  # the device binds no UDP port here
HERE = os.path.dirname(os.path.abspath(__file__))


def ping(lab, *args, count=5):
    result = lab.peer("ping", "-n", "-c", str(count), "-i", "0.2", "-W", "2", *args,
                      check=False, timeout=60)
    out = result.stdout + result.stderr
    summary = re.search(r"(\d+) packets transmitted, (\d+) received", out)
    assert summary, out
    return int(summary.group(1)), int(summary.group(2)), out


def from_device(lab, frame):
    return frame[6:12] == bytes.fromhex(lab.device_mac.replace("-", ""))


def device_ip_packets(lab, frames):
    return [Ether(f)[IP] for f in frames if from_device(lab, f) and f[12:14] == b"\x08\x00"]


def test_arping_gets_replies_from_the_device_mac(lab):
    result = lab.peer("arping", "-c", "3", "-w", "5", "-I", lab.peer_if, DEVICE_IP,
                      check=False, timeout=30)
    replies = re.findall(r"reply from (\S+) \[([0-9A-Fa-f:]{17})\]", result.stdout)
    assert len(replies) == 3, result.stdout + result.stderr
    assert {(ip, mac.lower()) for ip, mac in replies} == {(DEVICE_IP, mac_colons(lab.device_mac))}


@pytest.mark.parametrize("size", [56, 0, 1472])
def test_ping_is_answered(lab, size):
    sent, received, out = ping(lab, "-s", str(size), DEVICE_IP)
    assert sent == received == 5, out
    assert "wrong data" not in out and "DUP!" not in out, out
    # 8 ICMP header bytes in front of the payload; the device sends with TTL 128.
    replies = re.findall(r"^(\d+) bytes from ([\d.]+): icmp_seq=\d+ ttl=(\d+)", out, re.M)
    assert replies == [(str(size + 8), DEVICE_IP, "128")] * 5, out


def test_a_ping_whose_reply_would_not_fit_the_transmit_buffer_is_not_answered(lab):
    # The link takes frames of up to 1536 bytes; the device's transmit buffer holds
    # frames below that: 1493 data bytes make a 1535-byte reply, 1494 cannot be answered.
    sent, received, out = ping(lab, "-s", "1493", DEVICE_IP, count=2)
    assert sent == received == 2, out
    sent, received, out = ping(lab, "-s", "1494", DEVICE_IP, count=2)
    assert sent == 2 and received == 0, out
    # Nor does anything go out in its place: every datagram from the device is whole.
    for p in device_ip_packets(lab, lab.peer_captured()):
        assert len(bytes(p)) >= p.len, p.summary()


def test_ping_to_the_subnet_broadcast_is_answered_from_the_device_address(lab):
    sent, received, out = ping(lab, "-b", SUBNET_BROADCAST)
    assert sent == received == 5, out
    sources = set(re.findall(r"bytes from ([\d.]+)", out))
    assert sources == {DEVICE_IP}, out
    # The requests really went to the broadcast MAC and address.
    requests = [Ether(f) for f in lab.peer_captured()
                if not from_device(lab, f) and f[12:14] == b"\x08\x00"]
    assert any(p[Ether].dst == "ff:ff:ff:ff:ff:ff" and p[IP].dst == SUBNET_BROADCAST and
               ICMP in p and p[ICMP].type == 8 for p in requests)


def udp_outcome(lab, address, source_port, *flags):
    result = lab.peer(SYSTEM_PYTHON, os.path.join(HERE, "lab_udp.py"), address,
                      str(CLOSED_PORT), str(source_port), "5", *flags, check=False,
                      timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def port_unreachables(lab, source_port):
    """The device's port unreachables for datagrams the peer sent from `source_port`."""
    found = []
    for p in device_ip_packets(lab, lab.peer_captured()):
        if ICMP in p and p[ICMP].type == 3 and p[ICMP].code == 3:
            quoted = IP(bytes(p[ICMP].payload))
            if UDP in quoted and quoted[UDP].sport == source_port:
                found.append(p)
    return found


def test_udp_to_a_closed_port_is_refused(lab):
    assert udp_outcome(lab, DEVICE_IP, 41001) == "refused"
    answers = port_unreachables(lab, 41001)
    assert answers, "ECONNREFUSED without a port unreachable from the device"
    quoted = IP(bytes(answers[0][ICMP].payload))
    assert answers[0].src == DEVICE_IP and answers[0].dst == PEER_IP
    assert (quoted.src, quoted.dst, quoted[UDP].dport) == (PEER_IP, DEVICE_IP, CLOSED_PORT)


def test_udp_to_the_broadcast_address_gets_no_answer(lab):
    assert udp_outcome(lab, SUBNET_BROADCAST, 41002, "broadcast") == "silent"
    # The device did take the datagrams in: they are in its capture.
    received = [Ether(f) for f in lab.captured() if not from_device(lab, f)]
    assert any(UDP in p and p[IP].dst == SUBNET_BROADCAST and p[UDP].sport == 41002
               for p in received)
    # A unicast behind them is answered, so the broadcasts were looked at and left alone.
    assert udp_outcome(lab, DEVICE_IP, 41003) == "refused"
    assert port_unreachables(lab, 41002) == []


# Each spoilt datagram and its control get tags of their own: the echo identifier or the
# UDP source port by which their answers are told apart.
next_tag = [int.from_bytes(os.urandom(2), "big") % 10000]


def take_tag():
    next_tag[0] += 1
    return next_tag[0]


def echo_request():
    tag = take_tag()
    return IP(src=PEER_IP, dst=DEVICE_IP) / ICMP(type=8, id=tag, seq=1) / (b"qalmore-echo-%d" % tag)


def closed_port_datagram():
    tag = take_tag()
    return (IP(src=PEER_IP, dst=DEVICE_IP) / UDP(sport=42000 + tag, dport=CLOSED_PORT) /
            (b"qalmore-udp-%d" % tag))


def answered(lab, datagram):
    """Whether the peer's capture holds the device's answer to `datagram`."""
    for p in device_ip_packets(lab, lab.peer_captured()):
        if ICMP not in p:
            continue
        if ICMP in datagram and p[ICMP].type == 0 and p[ICMP].id == datagram[ICMP].id:
            return True
        if UDP in datagram and p[ICMP].type == 3:
            quoted = IP(bytes(p[ICMP].payload))
            if UDP in quoted and quoted[UDP].sport == datagram[UDP].sport:
                return True
    return False


def bad_header_checksum(datagram):
    raw = bytearray(bytes(datagram))
    raw[10] ^= 0x5A  # still a wrong sum whatever the right one was
    return bytes(raw)


def more_fragments(datagram):
    d = datagram.copy()
    d.flags = "MF"
    return bytes(d)  # scapy fills in a correct header checksum


@pytest.mark.parametrize("build", [echo_request, closed_port_datagram], ids=["echo", "udp"])
@pytest.mark.parametrize("spoil", [bad_header_checksum, more_fragments],
                         ids=["bad-checksum", "more-fragments"])
def test_spoilt_datagrams_are_not_answered(lab, build, spoil):
    spoilt = build()
    control = build()
    # The device takes frames in order: once the control is answered, the spoilt datagram
    # in front of it has been dealt with.
    lab.send([{"dst": mac_colons(lab.device_mac), "type": 0x0800, "payload": spoil(spoilt)},
              {"dst": mac_colons(lab.device_mac), "type": 0x0800, "payload": bytes(control)}])
    lab.wait_peer_captured(lambda _: answered(lab, control))
    assert answered(lab, control), "the intact datagram was not answered"
    assert not answered(lab, spoilt)
    # The spoilt one did reach the device.
    assert lab.wait_captured(lambda f: spoil(spoilt) in f, timeout=1) is not None
