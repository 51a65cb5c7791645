#!/usr/bin/env python3
"""Example: drive a running simulator through its control socket.

    build/qalmore-sim --headless --control /tmp/qalmore.sock &
    tools/control_example.py /tmp/qalmore.sock

Waits until the Ethernet start-up has set the LED port, toggles input pin P0.3 and reads
it back, then prints the device's address and status.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qalmore_control import Control  # noqa: E402

PORT, BIT = 0, 3


def level(ports, port, bit):
    return ports[port]["levels"] >> bit & 1


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/tmp/qalmore.sock"
    with Control(path, timeout=30) as c:
        c.subscribe("ports", "address")
        # The start-up row: the LED port's low byte is all outputs once the controller runs.
        if c.ports()[2]["directions"] & 0xFF != 0xFF:
            c.wait_event("ports", lambda e: e["ports"][2]["directions"] & 0xFF == 0xFF)
        print(c.ports()[2]["row"])
        before = level(c.ports(), PORT, BIT)
        c.toggle(PORT, BIT)
        event = c.wait_event("ports", lambda e: level(e["ports"], PORT, BIT) != before)
        after = level(event["ports"], PORT, BIT)
        print(f"P{PORT}.{BIT}: {before} -> {after}")
        print("address:", c.address())
        status = c.status()
        print(f"ticks {status['ticks']}, heap free {status['heap_free']} bytes,",
              f"network {status['backend']}")
        return 0 if after != before else 1


if __name__ == "__main__":
    sys.exit(main())
