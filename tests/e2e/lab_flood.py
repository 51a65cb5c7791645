"""Floods one interface with small frames for a bounded time and count (run in the peer
namespace). Prints the number of frames sent.

    lab_flood.py IFACE DST SECONDS MAX_FRAMES"""

import socket
import sys
import time


def main():
    iface, dst, seconds, max_frames = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    src = s.getsockname()[4]
    frame = bytes.fromhex(dst.replace(":", "")) + src + b"\x88\xb5" + b"qalmore flood".ljust(46, b".")
    sent = 0
    end = time.monotonic() + seconds
    while sent < max_frames and time.monotonic() < end:
        for _ in range(256):
            try:
                s.send(frame)
                sent += 1
            except OSError:
                pass  # the link's queue is full: go on
    print(sent)


if __name__ == "__main__":
    main()
