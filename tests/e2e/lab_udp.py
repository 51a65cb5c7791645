"""Sends UDP datagrams from a connected socket and says what came back (run in the peer
namespace).

    lab_udp.py ADDRESS PORT SOURCE_PORT COUNT [broadcast]

Sends up to COUNT datagrams 0.2 s apart and prints one word: "refused" when the socket
saw ECONNREFUSED (an ICMP port unreachable), "reply" when a datagram came back, "silent"
when nothing came after all of them."""

import socket
import sys


def main():
    address, port, source_port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if "broadcast" in sys.argv[5:]:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("", source_port))
    s.connect((address, port))
    s.settimeout(0.2)
    outcome = "silent"
    for i in range(count):
        try:
            s.send(b"qalmore-udp-%d" % i)
            s.recv(2048)
            outcome = "reply"
            break
        except ConnectionRefusedError:
            outcome = "refused"
            break
        except socket.timeout:
            continue
    s.close()
    print(outcome)


if __name__ == "__main__":
    main()
