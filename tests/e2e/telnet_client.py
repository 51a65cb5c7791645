"""Runs scripted Telnet sessions against the device with Python's telnetlib, inside the
peer namespace. Steps come as JSON on standard input; one JSON result per step goes to
standard output as a list.

Steps ("conn" names a connection; several may be open at once):
  {"op": "open", "conn": c, "host": h, "port": p, "negotiate": "echo" | "refuse"}
      "echo" answers the device's WILL ECHO with DO ECHO, as an interactive client does;
      "refuse" leaves telnetlib's own answers (DONT / WONT to everything).
  {"op": "send", "conn": c, "text": t}
  {"op": "expect", "conn": c, "text": t, "timeout": s}   read until t appears
  {"op": "read", "conn": c, "seconds": s}                 whatever arrives in s seconds
  {"op": "eof", "conn": c, "timeout": s}                  read until the device closes
      (ok false and "reset" true when it resets the connection instead)
  {"op": "raw", "conn": c, "host": h, "port": p, "send": hex, "seconds": s}
      a plain socket: sends the bytes, returns every byte received within s seconds (hex)
  {"op": "raw_more", "conn": c, "send": hex, "seconds": s}
      the same on a plain socket already open: the bytes go out in one write
  {"op": "close", "conn": c}
  {"op": "sleep", "seconds": s}
Results: {"ok": bool, "text": str, ...}; text is latin-1.
"""

import json
import socket
import sys
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import telnetlib

IAC, DO, DONT, WILL, WONT, ECHO = (telnetlib.IAC, telnetlib.DO, telnetlib.DONT, telnetlib.WILL,
                                   telnetlib.WONT, telnetlib.ECHO)


def echo_negotiation(sock, command, option):
    if command == WILL and option == ECHO:
        sock.sendall(IAC + DO + ECHO)
    elif command == WILL:
        sock.sendall(IAC + DONT + option)
    elif command == DO:
        sock.sendall(IAC + WONT + option)
    # WONT and DONT confirm a state: answering them again would never end.


def text(data):
    return data.decode("latin-1")


def receive(s, seconds):
    """Every byte a plain socket receives within the given seconds, as hex."""
    s.settimeout(0.2)
    end = time.monotonic() + seconds
    got = b""
    while time.monotonic() < end:
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            break
        got += chunk
        if len(got) > 1 << 20:
            break
    return got.hex()


def main():
    steps = json.load(sys.stdin)
    conns = {}
    results = []
    for step in steps:
        op = step["op"]
        conn = step.get("conn")
        try:
            if op == "open":
                tn = telnetlib.Telnet()
                if step.get("negotiate", "echo") == "echo":
                    tn.set_option_negotiation_callback(echo_negotiation)
                tn.open(step["host"], step.get("port", 23), timeout=step.get("timeout", 10))
                conns[conn] = tn
                results.append({"ok": True, "text": ""})
            elif op == "send":
                conns[conn].write(step["text"].encode("latin-1"))
                results.append({"ok": True, "text": ""})
            elif op == "expect":
                want = step["text"].encode("latin-1")
                got = conns[conn].read_until(want, step.get("timeout", 10))
                results.append({"ok": got.endswith(want), "text": text(got)})
            elif op == "read":
                end = time.monotonic() + step["seconds"]
                got = b""
                while time.monotonic() < end:
                    got += conns[conn].read_very_eager()
                    time.sleep(0.05)
                results.append({"ok": True, "text": text(got)})
            elif op == "eof":
                tn = conns[conn]
                end = time.monotonic() + step.get("timeout", 10)
                got = b""
                closed = reset = False
                while time.monotonic() < end:
                    try:
                        got += tn.read_very_eager()
                    except EOFError:
                        closed = True
                        break
                    except ConnectionResetError:
                        reset = True
                        break
                    time.sleep(0.05)
                # What came before a reset is kept: a caller may judge it.
                result = {"ok": closed, "text": text(got)}
                if reset:
                    result["reset"] = True
                results.append(result)
            elif op == "raw":
                s = socket.create_connection((step["host"], step.get("port", 23)), timeout=10)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conns[conn] = s
                s.sendall(bytes.fromhex(step.get("send", "")))
                results.append({"ok": True, "text": "", "hex": receive(s, step["seconds"])})
            elif op == "raw_more":
                s = conns[conn]
                s.sendall(bytes.fromhex(step["send"]))
                results.append({"ok": True, "text": "", "hex": receive(s, step["seconds"])})
            elif op == "close":
                conns.pop(conn).close()
                results.append({"ok": True, "text": ""})
            elif op == "sleep":
                time.sleep(step["seconds"])
                results.append({"ok": True, "text": ""})
            else:
                results.append({"ok": False, "text": f"unknown step {op}"})
        except (OSError, EOFError, KeyError) as e:
            results.append({"ok": False, "text": "", "error": f"{type(e).__name__}: {e}"})
    for c in conns.values():
        c.close()
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
