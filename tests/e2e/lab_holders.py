"""Clients that hold the web server's connections without a request, beside curl fetches;
run in the peer namespace, prints one JSON object.

    lab_holders.py HOST HOLDERS TRICKLERS FETCHES MAX_TIME [PATH]

HOLDERS connections to port 80 are opened and kept open: each one that the device ends is
opened again at once. TRICKLERS of them send a request header one byte a second, the others
send nothing. Once they are all open, curl fetches PATH (default /0Menu.htm) FETCHES times,
one after the other, each with --max-time MAX_TIME. Reports every fetch's curl exit status,
its time and its size, and how often the holders were ended and opened again."""

import json
import selectors
import socket
import subprocess
import sys
import threading
import time

TRICKLE = b"GET /0Menu.htm HTTP/1.0\r\nX-Slow: " + b"a" * 4000


class Holders:
    def __init__(self, host, count, tricklers):
        self.host = host
        self.count = count
        self.tricklers = tricklers
        self.sel = selectors.DefaultSelector()
        self.socks = [None] * count
        self.sent = [0] * count
        self.opened = 0
        self.ended = 0
        self.stop = threading.Event()

    def open(self, k):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((self.host, 80))
        self.socks[k] = s
        self.sent[k] = 0
        self.sel.register(s, selectors.EVENT_READ, k)
        self.opened += 1

    def close(self, k):
        s = self.socks[k]
        self.sel.unregister(s)
        s.close()
        self.ended += 1
        self.open(k)

    def run(self):
        for k in range(self.count):
            self.open(k)
        next_byte = time.monotonic() + 1
        while not self.stop.is_set():
            for key, _ in self.sel.select(timeout=0.05):
                k = key.data
                try:
                    if self.socks[k].recv(4096) == b"":
                        self.close(k)
                except BlockingIOError:
                    pass
                except OSError:
                    self.close(k)
            if time.monotonic() >= next_byte:
                next_byte += 1
                for k in range(self.tricklers):
                    try:
                        self.socks[k].send(TRICKLE[self.sent[k]:self.sent[k] + 1])
                        self.sent[k] += 1
                    except OSError:
                        pass  # not connected yet, or ended: seen by the next select
        for s in self.socks:
            s.close()


def main():
    host, holders, tricklers, fetches, max_time = sys.argv[1:6]
    path = sys.argv[6] if len(sys.argv) > 6 else "/0Menu.htm"
    h = Holders(host, int(holders), int(tricklers))
    t = threading.Thread(target=h.run)
    t.start()
    time.sleep(1.5)  # every holder has connected and sent its first bytes
    results = []
    try:
        for _ in range(int(fetches)):
            start = time.monotonic()
            r = subprocess.run(["curl", "-sS", "--max-time", max_time, f"http://{host}{path}"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            results.append({"code": r.returncode, "seconds": time.monotonic() - start,
                            "size": len(r.stdout), "error": r.stderr.decode(errors="replace")[-200:]})
    finally:
        h.stop.set()
        t.join()
    print(json.dumps({"fetches": results, "holders_opened": h.opened, "holders_ended": h.ended}))


if __name__ == "__main__":
    main()
