"""The maintenance menu over Telnet with Python's telnetlib in the peer namespace: the
negotiation, the login, the banner and the main menu, commands that show and ping, the one
client rule and the end of a session."""

import json
import os
import re

from lab import DEVICE_IP, SYSTEM_PYTHON

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "telnet_client.py")
PEER_IP = "192.168.0.1"

MAIN_MENU = ("\n\n\r     Main menu\n\r===================\n\r"
             "1              Configure LAN interface\n\r"
             "2              Configure serial interface\n\r"
             "3              Go to I/O menu\n\r"
             "4              Go to administration menu\n\r"
             "5              Go to overview/statistics menu\n\r"
             "help           Display menu specific help\n\r"
             "quit           Leave command mode\n\r")

STATISTICS = ["Total Rx frames", "Rx overruns", "Rx ARP", "Rx ICMP", "Rx UDP", "Rx TCP",
              "Rx checksum errors", "Rx other protocols", "Foreign Rx ARP", "Foreign Rx ICMP",
              "Foreign Rx UDP", "Foreign Rx TCP", "Total Tx frames", "ARP sent", "ICMP sent",
              "UDP sent", "TCP sent", "Other events"]


def session(lab, steps, timeout=120):
    r = lab.peer(SYSTEM_PYTHON, CLIENT, input=json.dumps(steps), timeout=timeout)
    return json.loads(r.stdout)


def opened(conn="a", negotiate="echo"):
    return [{"op": "open", "conn": conn, "host": DEVICE_IP, "negotiate": negotiate}]


def logged_in(conn="a"):
    return opened(conn) + [
        {"op": "expect", "conn": conn, "text": "Login: "},
        {"op": "send", "conn": conn, "text": "ADMIN\r\n"},
        {"op": "expect", "conn": conn, "text": "Password: "},
        {"op": "send", "conn": conn, "text": "kBrovan\r\n"},
        {"op": "expect", "conn": conn, "text": "quit           Leave command mode\n\r"},
    ]


def command(line, until, conn="a", timeout=10):
    return [{"op": "send", "conn": conn, "text": line + "\r\n"},
            {"op": "expect", "conn": conn, "text": until, "timeout": timeout}]


def quit_session(conn="a"):
    return [{"op": "send", "conn": conn, "text": "quit\r\n"},
            {"op": "eof", "conn": conn, "timeout": 10}]


def check(results):
    for r in results:
        assert r["ok"], results
    return results


def test_banner_and_main_menu_follow_the_negotiation_and_the_login(lab):
    r = check(session(lab, logged_in() + quit_session()))
    login, password, menu = r[1]["text"], r[3]["text"], r[5]["text"]
    assert login.endswith("\r\nLogin: ")
    assert password == "ADMIN\r\n\r\nPassword: "
    assert "kBrovan" not in menu  # the password is echoed masked
    # One '*' per character of the password, none for the line's end, also when the line
    # comes in one piece.
    stars = "*" * len("kBrovan")
    assert menu.startswith(stars + "\r\n\n\rSerial number: ")
    banner = menu[len(stars + "\r\n"):]
    assert re.match(r"^\n\rSerial number: \d{2,}-\d{2,}\n\rSoftware version V1\.3\.005\n\r"
                    r"Device identification: Qalmore Number 1", banner), banner
    assert banner.endswith(MAIN_MENU)


def test_a_wrong_password_closes_the_connection(lab):
    r = session(lab, opened() + [
        {"op": "expect", "conn": "a", "text": "Login: "},
        {"op": "send", "conn": "a", "text": "ADMIN\r\n"},
        {"op": "expect", "conn": "a", "text": "Password: "},
        {"op": "send", "conn": "a", "text": "guess\r\n"},
        {"op": "eof", "conn": "a", "timeout": 10},
    ])
    assert r[-1]["ok"], r
    assert "Login incorrect" in r[-1]["text"]
    assert "Serial number" not in r[-1]["text"]


def test_show_config_in_the_lan_menu(lab):
    r = check(session(lab, logged_in() + command("1", "Leave command mode\n\r\r\n#")
                      + command("show_config", "\r\n#") + quit_session()))
    assert r[-3]["text"] == ("show_config\r\n\r\nIP address = 192.168.0.3\r\n"
                             "MAC address = 02-00-5e-10-00-03\r\nSubnet mask = 255.255.254.0\r\n"
                             "Default gateway = 192.168.0.1\r\nLAN speed AUTO\r\n"
                             "DHCP_SERVER - disabled\r\n\r\n#")


def test_ipstat_prints_18_counters(lab):
    r = check(session(lab, logged_in() + command("5", "Leave command mode\n\r\r\n#")
                      + command("ipstat", "\r\n\r\n#") + quit_session()))
    text = r[-3]["text"]
    assert text.startswith("ipstat\r\n\r\nEthernet Statistics\r\n")
    lines = re.findall(r"\r\n([A-Za-z ]+) = (\d+)", text)
    # The 18 Ethernet counters, then the failed logins of Telnet and FTP.
    assert [name for name, _ in lines] == STATISTICS + ["Failed logins"]
    counts = dict(lines)
    assert int(counts["Rx TCP"]) > 0 and int(counts["TCP sent"]) > 0


def test_ping_the_peer(lab):
    lab.peer("ip", "neigh", "flush", "all", check=False)
    r = check(session(lab, logged_in() + command("1", "Leave command mode\n\r\r\n#")
                      + command(f"ping {PEER_IP}", f"PING response from {PEER_IP}\r\n")
                      + quit_session()))
    assert f"PING response from {PEER_IP}\r\n" in r[-3]["text"]


def test_a_second_client_waits_until_the_first_leaves(lab):
    steps = logged_in("a") + opened("b") + quit_session("a") + [{"op": "sleep", "seconds": 6}] \
        + logged_in("c") + quit_session("c")
    r = session(lab, steps)
    second = r[len(logged_in("a"))]
    assert not second["ok"] and "ConnectionRefused" in second.get("error", ""), r
    rest = r[len(logged_in("a")) + 1:]
    assert all(x["ok"] for x in rest), rest


def test_quit_closes_after_bye_bye(lab):
    r = check(session(lab, logged_in() + quit_session()))
    assert r[-1]["text"] == "quit\r\n\n\rBye Bye\n\r\r\n#"


def test_a_client_that_refuses_every_option_gets_the_login_without_a_negotiation_loop(lab):
    before = len([f for f in lab.captured() if b"\xff\xfc\x01" in f])
    r = check(session(lab, opened(negotiate="refuse") + [
        {"op": "expect", "conn": "a", "text": "Login: "},
        {"op": "read", "conn": "a", "seconds": 3},
        {"op": "close", "conn": "a"},
    ]))
    assert r[2]["text"] == ""
    wont_echo = len([f for f in lab.captured() if b"\xff\xfc\x01" in f]) - before
    assert wont_echo == 0


def arp_reply_mac(lab):
    """The MAC address in the device's answer to an ARP request from the peer."""
    lab.peer("ip", "neigh", "flush", "all", check=False)
    r = lab.peer("arping", "-c", "1", "-w", "5", "-I", lab.peer_if, DEVICE_IP, check=False)
    m = re.search(r"\[([0-9A-Fa-f:]{17})\]", r.stdout)
    return m.group(1).lower() if m else None


def http_status(lab, host=DEVICE_IP, path="/"):
    """curl's exit code and the first line of the answer, from the peer."""
    r = lab.peer("curl", "-sS", "--http0.9", "-m", "5", "-o", "-", f"http://{host}{path}",
                 check=False)
    return r.returncode, r.stdout[:200]


def test_set_web_switches_the_web_server_at_once(lab):
    code, _ = http_status(lab)
    assert code == 0
    r = check(session(lab, logged_in() + command("4", "Leave command mode\n\r\r\n#")
                      + command("set_web disable", "\r\n#") + quit_session()))
    code, _ = http_status(lab)
    assert code == 7  # curl: failed to connect (refused)
    r = check(session(lab, logged_in() + command("4", "Leave command mode\n\r\r\n#")
                      + command("set_web enable", "\r\n#") + quit_session()))
    code, _ = http_status(lab)
    assert code == 0
