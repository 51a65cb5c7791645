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
        """The next line as an object; deadline None waits as long as it takes."""
        while b"\n" not in self._buffer:
            if deadline is None:
                self.sock.settimeout(None)
            else:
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
        return self.request_waiting(self.timeout, cmd, **fields)

    def request_waiting(self, timeout, cmd, **fields):
        """As request, waiting up to `timeout` seconds for the reply (None: for ever)."""
        ident = self._next_id
        self._next_id += 1
        message = dict(fields, cmd=cmd, id=ident)
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        deadline = None if timeout is None else time.monotonic() + timeout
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

    def next_event(self, timeout=None):
        """The next event of any kind, kept or arriving; timeout None waits for ever."""
        if self.events:
            return self.events.popleft()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            obj = self._read_line(deadline)
            if "event" in obj:
                return obj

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

    def pause(self):
        return self.request("pause")

    def resume(self):
        return self.request("resume")

    def step(self, ticks, timeout=None):
        """Runs `ticks` ticks of a paused run; the reply comes once they ran, which takes
        50 ms a tick without --fast: by default it is awaited that long and `timeout` more."""
        if timeout is None:
            timeout = self.timeout + 0.05 * ticks
        return self.request_waiting(timeout, "step", ticks=ticks)

    def trace_start(self, path):
        return self.request("trace", action="start", file=str(path))

    def trace_stop(self):
        return self.request("trace", action="stop")

    def info(self, what):
        """One of the monitor's views ("tasks", "sockets", ...): its object or list."""
        return self.request("info", what=what)[what]

    def subscribe(self, *events):
        return self.request("subscribe", events=list(events))
