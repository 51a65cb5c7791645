"""A client for qalmore-sim's control socket (--control PATH), standard library only.

    from qalmore_control import Control
    with Control("/tmp/qalmore.sock") as c:
        c.subscribe("ports")
        row = c.wait_event("ports", lambda e: e["ports"][2]["row"].endswith("1"))
        c.toggle(0, 3)

Every request returns its reply object; a reply with "ok": false raises ControlError.
Event lines that arrive while a reply is awaited are kept for wait_event().
"""

import collections
import json
import socket
import time


class ControlError(Exception):
    """The simulator answered a request with an error object."""


class Control:
    def __init__(self, path, timeout=10.0, connect_wait=10.0):
        self.path = path
        self.timeout = timeout
        deadline = time.monotonic() + connect_wait
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self._buffer = b""
        self.events = collections.deque()
        self._next_id = 1

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read_line(self, deadline):
        while b"\n" not in self._buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no line from the simulator in time")
            self.sock.settimeout(remaining)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the simulator closed the control connection")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, cmd, **fields):
        """Sends one request and returns its reply; events that come first are kept."""
        ident = self._next_id
        self._next_id += 1
        message = dict(fields, cmd=cmd, id=ident)
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        deadline = time.monotonic() + self.timeout
        while True:
            obj = self._read_line(deadline)
            if "event" in obj:
                self.events.append(obj)
                continue
            if obj.get("id") != ident:
                continue
            if not obj.get("ok"):
                raise ControlError(obj.get("error", "error"))
            return obj

    def wait_event(self, kind, predicate=lambda e: True, timeout=None):
        """The first kept or arriving event of `kind` for which `predicate` holds."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            while self.events:
                e = self.events.popleft()
                if e.get("event") == kind and predicate(e):
                    return e
            obj = self._read_line(deadline)
            if "event" in obj:
                self.events.append(obj)

    # One method per command.
    def ports(self):
        return self.request("ports")["ports"]

    def toggle(self, port, bit):
        return self.request("toggle", port=port, bit=bit)

    def address(self):
        return self.request("address")["address"]

    def inject(self, frame):
        return self.request("inject", frame=bytes(frame).hex())["accepted"]

    def save(self):
        return self.request("save")

    def reset(self):
        return self.request("reset")

    def quit(self):
        return self.request("quit")

    def status(self):
        return self.request("status")

    def info(self, what):
        """One of the monitor's views ("tasks", "sockets", ...): its object or list."""
        return self.request("info", what=what)[what]

    def subscribe(self, *events):
        return self.request("subscribe", events=list(events))
