"""Sends Ethernet frames with scapy, in order, on one interface (run in the peer namespace).

    lab_send.py IFACE DST,SRC,TYPE,PAYLOAD_HEX,LENGTH ...

LENGTH pads the frame with zero bytes to that many bytes (0: no padding)."""

import sys

from scapy.all import Ether, Raw, conf, sendp  # noqa: E402


def main():
    iface = sys.argv[1]
    frames = []
    for desc in sys.argv[2:]:
        dst, src, ethertype, payload, length = desc.split(",")
        frame = bytes(Ether(dst=dst, src=src, type=int(ethertype, 16)) / Raw(bytes.fromhex(payload)))
        if int(length) > len(frame):
            frame += bytes(int(length) - len(frame))
        frames.append(frame)
    conf.verb = 0
    socket = conf.L2socket(iface=iface)
    try:
        for frame in frames:
            socket.send(frame)
    finally:
        socket.close()


if __name__ == "__main__":
    main()
