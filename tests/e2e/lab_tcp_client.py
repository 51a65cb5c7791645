"""An echo client on the peer's own TCP stack: sends N pseudo-random bytes to host:port
while reading the echo, checks it byte for byte, then closes its side and waits for the
device's FIN (or its reset). Prints one JSON line with what happened; exits 1 when the echo
differs or the device did not close.

usage: lab_tcp_client.py HOST PORT BYTES SEED TIMEOUT"""

import json
import random
import socket
import sys
import threading
import time


def main():
    host, port, count, seed, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        int(sys.argv[4]), float(sys.argv[5])
    data = random.Random(seed).randbytes(count)
    start = time.monotonic()
    deadline = start + timeout
    sock = socket.create_connection((host, port), timeout=10)
    sock.settimeout(1.0)
    sent_error = []

    def sender():
        # send, not sendall: with the socket's time-out sendall may give up half-way
        # without saying how much went.
        view = memoryview(data)
        at = 0
        try:
            while at < len(view) and time.monotonic() < deadline:
                try:
                    at += sock.send(view[at:at + 4096])
                except socket.timeout:
                    continue
        except OSError as e:
            sent_error.append(repr(e))

    thread = threading.Thread(target=sender, daemon=True)
    thread.start()
    received = bytearray()
    while len(received) < count and time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        received += chunk
    thread.join(timeout=max(0.0, deadline - time.monotonic()))
    echoed = time.monotonic() - start

    # Our FIN, then the device's: recv gives b"" once it has closed its side.
    eof = reset = False
    if len(received) == count:
        sock.shutdown(socket.SHUT_WR)
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                reset = True
                break
            if not chunk:
                eof = True
                break
            received += chunk
    sock.close()
    same = bytes(received) == data
    first_difference = next((i for i, (a, b) in enumerate(zip(received, data)) if a != b), None)
    print(json.dumps({"sent": count, "received": len(received), "same": same,
                      "first_difference": first_difference, "eof": eof, "reset": reset,
                      "echo_seconds": round(echoed, 3),
                      "total_seconds": round(time.monotonic() - start, 3),
                      "send_error": sent_error}))
    return 0 if same and eof else 1


if __name__ == "__main__":
    sys.exit(main())
