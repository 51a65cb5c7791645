"""The Telnet server and the device reset, driven from the peer namespace: a binary-mode
negotiation sent in one segment gets its answers byte for byte from a plain socket, and the
menu's reset sends nothing after the request (the device restarts and answers again)."""

import json
import os
import time

from lab import DEVICE_IP, SYSTEM_PYTHON
from test_tcp import segments

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "telnet_client.py")
TELNET_PORT = 23


def session(lab, steps, timeout=120):
    r = lab.peer(SYSTEM_PYTHON, CLIENT, input=json.dumps(steps), timeout=timeout)
    return json.loads(r.stdout)


def check(results):
    for r in results:
        assert r["ok"], results
    return results


def peer_payloads(lab):
    """The TCP payloads the device received on the Telnet port, in order."""
    return [s["payload"] for s in segments(lab.captured())
            if s["dst"] == DEVICE_IP and s["dport"] == TELNET_PORT and s["payload"]]


def test_binary_mode_negotiation_in_one_segment_is_answered_byte_for_byte(lab):
    # (asked in one segment, the answers), with binary from the client already on.
    cases = [("fffd03fffb18fffb00", "fffc03fffe18fffd00"),
             ("fffb18fffb00fffd05", "fffe18fffd00fffc05")]
    for asked, answers in cases:
        r = check(session(lab, [
            {"op": "raw", "conn": "a", "host": DEVICE_IP, "send": "", "seconds": 2},
            {"op": "raw_more", "conn": "a", "send": "fffb00", "seconds": 1},
            {"op": "raw_more", "conn": "a", "send": asked, "seconds": 2},
            {"op": "close", "conn": "a"},
            {"op": "sleep", "seconds": 6},  # the one session ends before the next case
        ]))
        assert "4c6f67696e3a20" in r[0]["hex"], r  # "Login: "
        assert r[1]["hex"] == "fffd00", r
        assert r[2]["hex"] == answers, r
        # The question really came in one segment.
        assert bytes.fromhex(asked) in peer_payloads(lab)


LOGIN = [
    {"op": "open", "conn": "a", "host": DEVICE_IP, "negotiate": "echo"},
    {"op": "expect", "conn": "a", "text": "Login: "},
    {"op": "send", "conn": "a", "text": "ADMIN\r\n"},
    {"op": "expect", "conn": "a", "text": "Password: "},
    {"op": "send", "conn": "a", "text": "kBrovan\r\n"},
    {"op": "expect", "conn": "a", "text": "quit           Leave command mode\n\r"},
    {"op": "send", "conn": "a", "text": "4\r\n"},
    {"op": "expect", "conn": "a", "text": "Leave command mode\n\r\r\n#"},
]


def test_the_menu_reset_sends_nothing_after_the_request(lab):
    r = check(session(lab, LOGIN + [
        {"op": "send", "conn": "a", "text": "reset\r\n"},
        {"op": "read", "conn": "a", "seconds": 3},
    ]))
    after = r[-1]["text"]
    # The echo of the line may come; the prompt that follows the command must not.
    assert "#" not in after, after
    assert after in ("", "r", "re", "res", "rese", "reset", "reset\r\n"), after
    # The device came up again by itself and answers.
    deadline = time.monotonic() + 30
    while lab.arp_reply_mac() is None:
        assert time.monotonic() < deadline, "the device did not come back after its reset"
    r = check(session(lab, LOGIN[:2]))
