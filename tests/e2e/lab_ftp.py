"""Python's ftplib against the device, run in the peer namespace. Prints one JSON line.

usage: lab_ftp.py ACTION HOST [ARGUMENTS]
  cycle HOST MODE NAME FILE     log in, list, store FILE as NAME, list, fetch it back, SIZE
                                (MODE: passive or active)
  delete HOST MODE NAME         log in, delete NAME, list
  login HOST USER PASSWORD      the login's reply, then what PWD gets
  hold HOST SECONDS             log in, wait, quit
  lines HOST LINE...            log in, send each raw line, the reply to each
  vanish HOST NAME BYTES        log in, start storing BYTES bytes as NAME, send half, then
                                reset both connections
  list HOST MODE                log in and list"""

import ftplib
import io
import json
import os
import socket
import struct
import sys
import time

USER, PASSWORD = "ADMIN", "kBrovan"


def connect(host, timeout=30, wait=10):
    """A refused connection is tried again for `wait` s: the device serves one client, and
    the last one's connection may still be closing."""
    deadline = time.monotonic() + wait
    while True:
        try:
            return ftplib.FTP(host, timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.3)


def listing(ftp):
    lines = []
    ftp.retrlines("LIST", lines.append)
    return lines


def cycle(host, mode, name, path):
    with open(path, "rb") as f:
        content = f.read()
    ftp = connect(host)
    out = {"login": ftp.login(USER, PASSWORD)}
    ftp.set_pasv(mode == "passive")
    out["before"] = listing(ftp)
    out["stored"] = ftp.storbinary(f"STOR {name}", io.BytesIO(content))
    out["listed"] = listing(ftp)
    back = io.BytesIO()
    out["retrieved"] = ftp.retrbinary(f"RETR {name}", back.write)
    out["same"] = back.getvalue() == content
    out["size"] = ftp.size(name)
    out["quit"] = ftp.quit()
    return out


def delete(host, mode, name):
    ftp = connect(host)
    ftp.login(USER, PASSWORD)
    ftp.set_pasv(mode == "passive")
    out = {"deleted": ftp.delete(name), "after": listing(ftp), "quit": ftp.quit()}
    return out


def login(host, user, password):
    ftp = connect(host, timeout=10)
    out = {}
    try:
        out["login"] = ftp.login(user, password)
    except ftplib.error_perm as e:
        out["login"] = str(e)
    try:
        out["pwd"] = ftp.sendcmd("PWD")
    except ftplib.all_errors as e:
        out["pwd"] = str(e)
    ftp.close()
    return out


def hold(host, seconds):
    ftp = connect(host)
    out = {"login": ftp.login(USER, PASSWORD)}
    print(json.dumps({"ready": True}), flush=True)
    time.sleep(float(seconds))
    out["quit"] = ftp.quit()
    return out


def lines(host, *raw):
    ftp = connect(host, timeout=10)
    ftp.login(USER, PASSWORD)
    out = []
    for line in raw:
        ftp.sock.sendall(line.encode("latin-1") + b"\r\n")
        try:
            out.append(ftp.getline())
        except ftplib.all_errors as e:
            out.append("error: " + str(e))
    ftp.close()
    return {"replies": out}


def vanish(host, name, count):
    ftp = connect(host)
    ftp.login(USER, PASSWORD)
    ftp.set_pasv(True)
    data, _ = ftp.ntransfercmd(f"STOR {name}")
    data.sendall(os.urandom(int(count) // 2))
    time.sleep(1)
    # Reset, not close: the client is gone without a word.
    for s in (data, ftp.sock):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    return {"vanished": True}


def list_only(host, mode):
    ftp = connect(host)
    ftp.login(USER, PASSWORD)
    ftp.set_pasv(mode == "passive")
    out = {"lines": listing(ftp)}
    ftp.quit()
    return out


ACTIONS = {"cycle": cycle, "delete": delete, "login": login, "hold": hold, "lines": lines, "vanish": vanish,
           "list": list_only}


def main():
    print(json.dumps(ACTIONS[sys.argv[1]](*sys.argv[2:])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
