#!/usr/bin/env python3
"""Writes the seed corpus of device_fuzz: one folder per protocol under the given directory
(default: fuzz/seeds beside this script). Each seed is an input of the target: a
configuration byte, then records of ticks, mend flags, frame length and frame. The harness
mends checksums, lengths and TCP sequence and acknowledgement numbers, so they are left 0."""
import os
import struct
import sys

DEVICE_MAC = bytes.fromhex("020000000003")
PEER_MAC = bytes.fromhex("020000000010")
BROADCAST_MAC = b"\xff" * 6
DEVICE_IP = bytes([192, 168, 0, 3])
PEER_IP = bytes([192, 168, 0, 1])
BROADCAST_IP = b"\xff" * 4

MEND_ALL = 0x07
AUTH = 0x01
DHCP = 0x02
CREDENTIALS = "QURNSU46a0Jyb3Zhbg=="  # ADMIN:kBrovan, the factory login

SYN, ACK, PSH, FIN, RST = 0x02, 0x10, 0x08, 0x01, 0x04


def ether(payload, ethertype=0x0800, destination=DEVICE_MAC, source=PEER_MAC):
    return destination + source + struct.pack(">H", ethertype) + payload


def ipv4(protocol, payload, source=PEER_IP, destination=DEVICE_IP):
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0x1234, 0, 64,
                         protocol, 0, source, destination)
    return header + payload


def tcp(source_port, destination_port, flags, data=b"", options=b"", window=8192):
    offset = (20 + len(options)) // 4
    header = struct.pack(">HHIIBBHHH", source_port, destination_port, 0, 0, offset << 4,
                         flags, window, 0, 0)
    return header + options + data


def udp(source_port, destination_port, data):
    return struct.pack(">HHHH", source_port, destination_port, 8 + len(data), 0) + data


def record(frame, ticks=1, flags=MEND_ALL):
    return struct.pack(">BBH", ticks, flags, len(frame)) + frame


class Session:
    """A TCP client of one device port: handshake, data, acknowledgements."""

    def __init__(self, port, client_port=40000, mss=1460):
        self.port = port
        self.client_port = client_port
        self.records = [record(self.segment(SYN, options=struct.pack(">BBH", 2, 4, mss))),
                        record(self.segment(ACK), ticks=2)]

    def segment(self, flags, data=b"", options=b"", window=8192):
        return ether(ipv4(6, tcp(self.client_port, self.port, flags, data, options, window)))

    def send(self, text, ticks=2):
        data = text.encode("latin-1") if isinstance(text, str) else text
        self.records.append(record(self.segment(ACK | PSH, data), ticks=ticks))
        return self

    def acks(self, count=4, ticks=3, window=8192):
        for _ in range(count):
            self.records.append(record(self.segment(ACK, window=window), ticks=ticks))
        return self

    def close(self):
        self.records.append(record(self.segment(FIN | ACK), ticks=2))
        self.records.append(record(self.segment(ACK), ticks=4))
        return self

    def raw(self, flags, data=b"", ticks=2, window=8192):
        self.records.append(record(self.segment(flags, data, window=window), ticks=ticks))
        return self


def seed(config, *sessions_or_records):
    out = bytes([config])
    for item in sessions_or_records:
        if isinstance(item, Session):
            out += b"".join(item.records)
        else:
            out += item
    return out


def arp(operation, target_ip, sender_ip=PEER_IP, destination=BROADCAST_MAC):
    body = struct.pack(">HHBBH6s4s6s4s", 1, 0x0800, 6, 4, operation, PEER_MAC, sender_ip,
                       b"\0" * 6 if operation == 1 else DEVICE_MAC, target_ip)
    return ether(body, 0x0806, destination)


def icmp_echo(data=b"abcdefghijklmnopqrstuvwabcdefghi", source=PEER_IP, destination=DEVICE_IP):
    return ether(ipv4(1, struct.pack(">BBHHH", 8, 0, 0, 0x4142, 7) + data, source, destination))


def dhcp_reply(message_type, xid=0):
    body = struct.pack(">BBBBIHH4s4s4s4s16s64s128s", 2, 1, 6, 0, xid, 0, 0x8000, b"\0" * 4,
                       bytes([192, 168, 0, 50]), PEER_IP, b"\0" * 4, DEVICE_MAC + b"\0" * 10,
                       b"", b"")
    options = b"\x63\x82\x53\x63" + bytes([53, 1, message_type]) + bytes([54, 4]) + PEER_IP
    options += bytes([51, 4, 0, 0, 0x0e, 0x10, 1, 4, 255, 255, 255, 0, 3, 4]) + PEER_IP
    options += bytes([6, 4]) + PEER_IP + b"\xff"
    return ether(ipv4(17, udp(67, 68, body + options), PEER_IP, BROADCAST_IP), destination=BROADCAST_MAC)


def dns_reply(port=1024):
    question = b"\x04mail\x07example\x03com\x00" + struct.pack(">HH", 1, 1)
    answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([192, 168, 0, 25])
    message = struct.pack(">HHHHHH", 1, 0x8180, 1, 1, 0, 0) + question + answer
    return ether(ipv4(17, udp(53, port, message)))


def netbios_name(name, suffix=0):
    padded = (name.upper().ljust(15) + chr(suffix)).encode("latin-1")
    encoded = bytes(c for b in padded for c in (0x41 + (b >> 4), 0x41 + (b & 15)))
    return bytes([32]) + encoded + b"\0"


def netbios_query(name="QALMORE", destination=DEVICE_IP):
    message = struct.pack(">HHHHHH", 0x1234, 0x0110, 1, 0, 0, 0) + netbios_name(name)
    message += struct.pack(">HH", 0x20, 1)
    mac = DEVICE_MAC if destination == DEVICE_IP else BROADCAST_MAC
    return ether(ipv4(17, udp(137, 137, message), PEER_IP, destination), destination=mac)


def upload(target="/k1.txt", content=b"hello, flash\r\n", boundary="XyZ"):
    body = ("--%s\r\nContent-Disposition: form-data; name=\"f\"; filename=\"k.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\n" % boundary).encode() + content
    body += ("\r\n--%s--\r\n" % boundary).encode()
    head = ("POST %s HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\n\r\n" % (target, len(body), boundary))
    return head.encode() + body


def seeds():
    yield "arp", "request", seed(0, record(arp(1, DEVICE_IP)))
    yield "arp", "reply_then_ping", seed(0, record(arp(2, DEVICE_IP, destination=DEVICE_MAC)),
                                         record(icmp_echo()))
    yield "icmp", "echo", seed(0, record(icmp_echo()), record(icmp_echo(b"x" * 1400)))
    yield "icmp", "broadcast_source", seed(0, record(icmp_echo(source=BROADCAST_IP,
                                                             destination=bytes([192, 168, 1, 255]))))
    yield "udp", "dhcp_offer_ack", seed(DHCP, record(dhcp_reply(2), ticks=20),
                                        record(dhcp_reply(5), ticks=20))
    yield "udp", "dns_reply", seed(0, record(dns_reply()), record(dns_reply(53)))
    yield "udp", "netbios_query", seed(0, record(netbios_query()),
                                       record(netbios_query(destination=bytes([192, 168, 1, 255]))))
    yield "http", "get_page", seed(0, Session(80).send("GET /0 HTTP/1.0\r\n\r\n").acks(8).close())
    yield "http", "get_form", seed(0, Session(80).send(
        "GET /8?N=dev%41ce&L=ADMIN&X3=smtp.example.com&Ii=192.168.0.3 HTTP/1.0\r\n\r\n").acks(8))
    yield "http", "get_status", seed(0, Session(80, mss=536).send("GET /A HTTP/1.0\r\n\r\n").acks(8))
    yield "http", "auth_get", seed(AUTH, Session(80).send(
        "GET /7?es=1 HTTP/1.0\r\nHost: d\r\n").send(
        "Authorization: Basic %s\r\n\r\n" % CREDENTIALS).acks(8))
    yield "http", "auth_refused", seed(AUTH, Session(80).send("GET /0 HTTP/1.0\r\n\r\n").acks(2))
    yield "http", "head_options", seed(0, Session(80).send("HEAD / HTTP/1.0\r\n\r\n"),
                                       Session(80, 40001).send("OPTIONS / HTTP/1.0\r\n\r\n"))
    yield "http", "zero_window", seed(0, Session(80).raw(ACK | PSH, b"GET /0 HTTP/1.0\r\n\r\n",
                                                         window=0).acks(3, 40, 0).acks(6))
    yield "upload", "small_file", seed(0, Session(80).send(upload()).acks(6))
    yield "upload", "auth_in_pieces", seed(AUTH, Session(80).send(upload()[:60]).send(
        ("Authorization: Basic %s\r\n" % CREDENTIALS) + upload()[60:].decode()).acks(6))
    login = b"\xff\xfd\x01\xff\xfb\x03ADMIN\r\n"
    yield "telnet", "login_and_menu", seed(0, Session(23).acks(2).send(login).acks(2).send(
        "kBrovan\r\n").acks(3).send("?\r\n").acks(6).send("stat\r\n").acks(8).close())
    yield "telnet", "login_one_segment", seed(0, Session(23).acks(2).send(
        "ADMIN\r\nkBrovan\r\n\r\n").acks(6))
    yield "telnet", "zero_window", seed(0, Session(23).raw(ACK, window=0).acks(3, 60, 0).acks(6))
    yield "ftp", "session", seed(0, Session(21).acks(2).send("USER ADMIN\r\n").acks(2).send(
        "PASS kBrovan\r\n").acks(2).send("SYST\r\n").acks(2).send("PASV\r\n").acks(2).send(
        "LIST\r\n").acks(3).send("RETR 0Menu.htm\r\n").acks(4).send("QUIT\r\n").acks(2))
    yield "ftp", "active_store", seed(0, Session(21).acks(2).send("USER ADMIN\r\nPASS kBrovan\r\n")
                                      .acks(2).send("PORT 192,168,0,1,156,64\r\n").acks(2)
                                      .send("STOR k.txt\r\n").acks(4))
    yield "tcp", "rst_and_syns", seed(0, Session(23).acks(1).raw(RST), Session(80, 40002).raw(RST | ACK),
                                      Session(80, 40003).raw(SYN))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
    for folder, name, data in seeds():
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
