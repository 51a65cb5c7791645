"""Hostile traffic with scapy, run in the peer namespace; prints one JSON object.

    lab_hostile.py IFACE DEVICE_IP DEVICE_MAC ATTACK [ARGUMENTS]

Attacks:
  blind-rst SPORT DPORT NEXT_SEQ  RSTs for a session's ports: random sequence numbers, and a
                                  few inside the receive window that miss NEXT_SEQ
  zero-window PORT SPORT HOLD     a handshake announcing window 0, held shut HOLD seconds,
                                  then opened; reports what came while shut and after
  spoof-syn PORT COUNT FIRST_IP   COUNT SYNs from addresses that never answer
  ping-from SOURCE                an echo request from SOURCE (broadcast, zero); reports
                                  every echo reply the device sent
  mss-zero PORT SPORT PATH        a handshake with an MSS option of 0, then a GET, its data
                                  acknowledged; reports the largest segment
  syn-to DESTINATION PORT SPORT   a SYN to DESTINATION (a broadcast or multicast address),
                                  once to the broadcast MAC and once to the device's; reports
                                  every segment the device sent back
  zero-reader PORT SPORT PATH HOLD  a GET whose reader shuts its window after the first
                                  data and answers every probe with window 0 without taking
                                  its octet, for HOLD seconds; then it opens the window and
                                  reads to the end; reports resets, probes and what it read

Segments to SPORT must not reach the peer's own stack, or it would reset the connection:
the test drops them with nftables before they get there (scapy sees them before)."""

import ipaddress
import json
import random
import sys
import time

from scapy.all import ICMP, IP, TCP, AsyncSniffer, Ether, Raw, conf, send, sendp, sr1  # noqa: E402

conf.verb = 0


def payload(p):
    return bytes(p[TCP].payload) if TCP in p else b""


def blind_rst(device, sport, dport, next_seq):
    rng = random.Random(16)
    sent = 0
    seqs = [rng.getrandbits(32) for _ in range(200)]
    seqs += [(next_seq + d) & 0xFFFFFFFF for d in (1, 2, 100, 500, 1000)]
    for seq in seqs:
        for flags in ("R", "RA"):
            send(IP(dst=device) / TCP(sport=sport, dport=dport, flags=flags, seq=seq,
                                      ack=rng.getrandbits(32), window=0))
            sent += 1
    return {"sent": sent}


def handshake(device, port, sport, window, options):
    syn = IP(dst=device) / TCP(sport=sport, dport=port, flags="S", seq=1000, window=window,
                               options=options)
    synack = sr1(syn, timeout=3)
    if synack is None or TCP not in synack or synack[TCP].flags & 0x12 != 0x12:
        return None
    return synack[TCP].seq + 1


def sniffer(device, port, sport, prn=None):
    """A capture of the device's segments to SPORT; `seen` lists them as they come."""
    seen = []

    def on_packet(p):
        seen.append(p)
        if prn is not None:
            prn(p)

    s = AsyncSniffer(filter=f"tcp and src host {device} and src port {port} and dst port {sport}",
                     prn=on_packet, store=False)
    s.start()
    time.sleep(0.3)  # the capture is open before anything is sent
    s.seen = seen
    return s


def zero_window(device, port, sport, hold):
    s = sniffer(device, port, sport)
    next_device = handshake(device, port, sport, 0, [("MSS", 1460)])
    if next_device is None:
        s.stop()
        return {"connected": False}
    ack = IP(dst=device) / TCP(sport=sport, dport=port, flags="A", seq=1001, ack=next_device,
                               window=0)
    send(ack)
    time.sleep(hold)
    shut = list(s.seen)
    held = b"".join(payload(p) for p in shut)
    probes = sum(1 for p in shut if not payload(p) and p[TCP].flags == 0x10
                 and p[TCP].seq == (next_device - 1) & 0xFFFFFFFF)
    ack[TCP].window = 8192
    send(ack)  # the window opens
    time.sleep(2)
    s.stop()
    after = b"".join(payload(p) for p in s.seen[len(shut):])
    send(IP(dst=device) / TCP(sport=sport, dport=port, flags="R", seq=1001))
    return {"connected": True, "held": held.hex(), "probes": probes, "after": after.hex()}


def spoof_syn(device, port, count, first_ip):
    first = ipaddress.ip_address(first_ip)
    rng = random.Random(port)
    for i in range(count):
        send(IP(src=str(first + i), dst=device) /
             TCP(sport=rng.randint(20000, 60000), dport=port, flags="S", seq=rng.getrandbits(32),
                 window=8192))
    return {"sent": count}


def ping_from(iface, device, device_mac, source):
    s = AsyncSniffer(iface=iface, filter=f"icmp and src host {device}", store=True)
    s.start()
    time.sleep(0.3)  # the capture is open before anything is sent
    sendp(Ether(dst=device_mac) / IP(src=source, dst=device) / ICMP(id=0x4242, seq=1) /
          Raw(b"hostile"), iface=iface)
    time.sleep(2)
    s.stop()
    replies = [p for p in s.results if ICMP in p and p[ICMP].type == 0]
    return {"replies": len(replies), "to": [p[IP].dst for p in replies]}


def mss_zero(device, port, sport, path):
    state = {"largest": 0, "total": 0, "fin": False}

    def on_segment(p):
        data = payload(p)
        state["largest"] = max(state["largest"], len(data))
        state["total"] += len(data)
        if p[TCP].flags & 0x01:
            state["fin"] = True
        if data or p[TCP].flags & 0x01:
            end = p[TCP].seq + len(data) + (1 if p[TCP].flags & 0x01 else 0)
            send(IP(dst=device) / TCP(sport=sport, dport=port, flags="A", seq=state["seq"],
                                      ack=end & 0xFFFFFFFF, window=8192))

    s = sniffer(device, port, sport, prn=on_segment)
    next_device = handshake(device, port, sport, 8192, [("MSS", 0)])
    if next_device is None:
        s.stop()
        return {"connected": False}
    request = f"GET {path} HTTP/1.0\r\n\r\n".encode()
    state["seq"] = 1001 + len(request)
    send(IP(dst=device) / TCP(sport=sport, dport=port, flags="A", seq=1001, ack=next_device,
                              window=8192))
    send(IP(dst=device) / TCP(sport=sport, dport=port, flags="PA", seq=1001, ack=next_device,
                              window=8192) / Raw(request))
    deadline = time.monotonic() + 10
    while not state["fin"] and time.monotonic() < deadline:
        time.sleep(0.1)
    s.stop()
    send(IP(dst=device) / TCP(sport=sport, dport=port, flags="R", seq=state["seq"]))
    return {"connected": True, "largest": state["largest"], "total": state["total"],
            "fin": state["fin"]}


def syn_to(iface, device, device_mac, destination, port, sport):
    s = sniffer(device, port, sport)
    for mac in ("ff:ff:ff:ff:ff:ff", device_mac):
        sendp(Ether(dst=mac) / IP(dst=destination) /
              TCP(sport=sport, dport=port, flags="S", seq=4242, window=8192,
                  options=[("MSS", 1460)]), iface=iface)
    time.sleep(2)
    s.stop()
    # A connection that the SYN may have half opened is not left waiting for our ACK.
    send(IP(dst=device) / TCP(sport=sport, dport=port, flags="R", seq=4243))
    return {"replies": [str(p[TCP].flags) for p in s.seen]}


def zero_reader(device, port, sport, path, hold):
    state = {"next": None, "data": bytearray(), "shut": True, "probes": 0, "resets": 0,
             "fin": False, "seq": 0, "shut_at": None}

    def answer():
        send(IP(dst=device) / TCP(sport=sport, dport=port, flags="A", seq=state["seq"],
                                  ack=state["next"], window=0 if state["shut"] else 65535))

    def on_segment(p):
        t = p[TCP]
        if t.flags & 0x04:
            state["resets"] += 1
            return
        data = payload(p)
        if not data and not t.flags & 0x01:
            return
        # How far into the segment our next octet lies: a stack takes the new part of a
        # segment that overlaps what it has (a probe's octet taken just as the window
        # opened comes again at the head of the next segment).
        skip = (state["next"] - t.seq) & 0xFFFFFFFF if state["next"] is not None else None
        if state["shut"] and state["shut_at"] is not None:
            state["probes"] += 1  # not taken: the window is shut
        elif skip is not None and (skip < len(data) or (skip == len(data) and t.flags & 0x01)):
            state["data"] += data[skip:]
            state["next"] = (state["next"] + len(data) - skip) & 0xFFFFFFFF
            if t.flags & 0x01:
                state["fin"] = True
                state["next"] = (state["next"] + 1) & 0xFFFFFFFF
            if state["shut"] and state["shut_at"] is None:
                state["shut_at"] = time.monotonic()  # the first data shuts the window
        answer()

    s = sniffer(device, port, sport, prn=on_segment)
    next_device = handshake(device, port, sport, 1200, [("MSS", 1460)])
    if next_device is None:
        s.stop()
        return {"connected": False}
    request = f"GET {path} HTTP/1.0\r\n\r\n".encode()
    state["next"] = next_device
    state["seq"] = 1001 + len(request)
    send(IP(dst=device) / TCP(sport=sport, dport=port, flags="A", seq=1001, ack=next_device,
                              window=1200))
    send(IP(dst=device) / TCP(sport=sport, dport=port, flags="PA", seq=1001, ack=next_device,
                              window=1200) / Raw(request))
    deadline = time.monotonic() + 10
    while state["shut_at"] is None and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(hold)
    held = len(state["data"])
    resets = state["resets"]
    state["shut"] = False
    answer()  # the window opens
    deadline = time.monotonic() + 30
    while not state["fin"] and not state["resets"] and time.monotonic() < deadline:
        time.sleep(0.1)
    s.stop()
    send(IP(dst=device) / TCP(sport=sport, dport=port, flags="R", seq=state["seq"]))
    return {"connected": True, "held": held, "resets_while_shut": resets,
            "probes": state["probes"], "resets": state["resets"], "fin": state["fin"],
            "data": bytes(state["data"]).hex()}


def main():
    iface, device, device_mac, attack, *args = sys.argv[1:]
    conf.iface = iface
    if attack == "blind-rst":
        out = blind_rst(device, int(args[0]), int(args[1]), int(args[2]))
    elif attack == "zero-window":
        out = zero_window(device, int(args[0]), int(args[1]), float(args[2]))
    elif attack == "spoof-syn":
        out = spoof_syn(device, int(args[0]), int(args[1]), args[2])
    elif attack == "ping-from":
        out = ping_from(iface, device, device_mac, args[0])
    elif attack == "syn-to":
        out = syn_to(iface, device, device_mac, args[0], int(args[1]), int(args[2]))
    elif attack == "zero-reader":
        out = zero_reader(device, int(args[0]), int(args[1]), args[2], float(args[3]))
    elif attack == "mss-zero":
        out = mss_zero(device, int(args[0]), int(args[1]), args[2])
    else:
        sys.exit(f"unknown attack {attack}")
    print(json.dumps(out))


if __name__ == "__main__":
    main()
