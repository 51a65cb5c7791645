"""A small Telnet client for the device's maintenance menu, on a plain socket: it answers
the device's offer to echo (WILL ECHO) with DO ECHO, as an interactive client does, and
refuses every other option."""

import socket
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
ECHO = 1
LOGIN_PROMPT = "Login: "
PASSWORD_PROMPT = "Password: "
LOGIN_FAILED = "Login incorrect"
PROMPT = "\r\n#"                     # after each command's answer
MENU_END = "Leave command mode\n\r"  # the last line of every menu the device shows


class MenuSession:
    """A Telnet connection to the menu. Texts are Latin-1; the device ends its lines with
    "\\n\\r" or "\\r\\n" as its firmware does, and they are returned as they came.

        with device.telnet() as t:
            t.login()
            print(t.command("5"))          # the statistics menu
    """

    def __init__(self, host, port, timeout=10.0, log_tail=None):
        self.timeout = timeout
        self._log_tail = log_tail or (lambda: "")
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._pending = b""   # an IAC sequence cut by a segment boundary
        self._text = ""       # received and not yet returned
        self.closed = False   # the device closed the connection
        self.logged_in = False
        self.transcript = ""  # every character received, for a failing test's report

    def close(self, timeout=5.0):
        """Ends the session and waits until the device has closed its side, so that the
        next session (the menu takes one client at a time) finds it free."""
        try:
            if not self.closed:
                if self.logged_in:
                    self.write("quit\r\n")
                self.sock.shutdown(socket.SHUT_WR)
                deadline = time.monotonic() + timeout
                while not self.closed and time.monotonic() < deadline:
                    self._receive(deadline - time.monotonic())
        except OSError:
            pass
        finally:
            self.sock.close()
            self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _error(self, message):
        from .device import DeviceError, DeviceTimeout
        kind = DeviceTimeout if "within" in message else DeviceError
        return kind(message + "\n--- received ---\n" + self.transcript[-2000:], self._log_tail())

    def _negotiate(self, command, option):
        if command == WILL:
            self.sock.sendall(bytes([IAC, DO if option == ECHO else DONT, option]))
        elif command == DO:
            self.sock.sendall(bytes([IAC, WONT, option]))
        # WONT and DONT confirm a state: answering them again would never end.

    def _feed(self, data):
        data = self._pending + data
        self._pending = b""
        out = bytearray()
        i = 0
        while i < len(data):
            c = data[i]
            if c != IAC:
                out.append(c)
                i += 1
                continue
            if i + 1 >= len(data):
                self._pending = data[i:]
                break
            command = data[i + 1]
            if command == IAC:
                out.append(IAC)
                i += 2
            elif command in (WILL, WONT, DO, DONT):
                if i + 2 >= len(data):
                    self._pending = data[i:]
                    break
                self._negotiate(command, data[i + 2])
                i += 3
            elif command == SB:
                end = data.find(bytes([IAC, SE]), i + 2)
                if end < 0:
                    self._pending = data[i:]
                    break
                i = end + 2
            else:
                i += 2
        text = out.decode("latin-1")
        self._text += text
        self.transcript += text

    def _receive(self, timeout):
        """Reads what arrives within `timeout` seconds (at least one piece, or nothing)."""
        if self.closed:
            return False
        self.sock.settimeout(max(0.001, timeout))
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return False
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            return False
        self._feed(data)
        return True

    def _take(self, end):
        taken, self._text = self._text[:end], self._text[end:]
        return taken

    def expect(self, text, timeout=None):
        """Everything up to and including `text`; DeviceTimeout when it does not come."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            at = self._text.find(text)
            if at >= 0:
                return self._take(at + len(text))
            if self.closed:
                raise self._error(f"the device closed the Telnet connection before {text!r}")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise self._error(f"{text!r} did not come within "
                                  f"{self.timeout if timeout is None else timeout:g} s")
            self._receive(remaining)

    def read(self, quiet=0.5, timeout=None, wait_first=True):
        """What arrives until nothing more comes for `quiet` seconds (or the device closes),
        at most `timeout` seconds; with wait_first, the quiet time starts with the first
        piece that comes."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        got = bool(self._text) or not wait_first
        while not self.closed:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            if self._receive(min(quiet, remaining) if got else remaining):
                got = True
            elif got:
                break
        return self._take(len(self._text))

    def write(self, text):
        self.sock.sendall(text.encode("latin-1"))

    def login(self, name="ADMIN", password="kBrovan"):
        """Logs in with the menu's login (the factory one by default); returns the banner
        and the main menu that follow it. A refused login raises DeviceError."""
        self.expect(LOGIN_PROMPT)
        self.write(name + "\r\n")
        self.expect(PASSWORD_PROMPT)
        self.write(password + "\r\n")
        deadline = time.monotonic() + self.timeout
        while True:
            if LOGIN_FAILED in self._text:
                raise self._error(f"the menu refused the login {name!r}")
            at = self._text.find(MENU_END)
            if at >= 0:
                self.logged_in = True
                return self._take(at + len(MENU_END))
            if self.closed:
                raise self._error(f"the menu refused the login {name!r}: the device closed "
                                  "the connection")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise self._error(f"the main menu did not come within {self.timeout:g} s "
                                  "of the login")
            self._receive(remaining)

    def command(self, text, until=PROMPT, quiet=0.5, timeout=None):
        """Types a command line and returns the screen's text that answers it, without the
        echo of the line: up to and including `until` (the menu's "#" prompt, which follows
        every answer), or what comes until the device closes the connection ("quit").
        until=None: what comes until the device has been quiet for `quiet` seconds (for
        "reset", after which the device, restarted, neither answers nor closes)."""
        self.read(quiet=0.05, wait_first=False)  # what came before belongs to no command
        self.write(text + "\r\n")
        if until is None:
            answer = self.read(quiet, timeout)
        else:
            limit = self.timeout if timeout is None else timeout
            deadline = time.monotonic() + limit
            while True:
                at = self._text.find(until)
                if at >= 0:
                    answer = self._take(at + len(until))
                    break
                if self.closed:
                    answer = self._take(len(self._text))
                    break
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise self._error(f"no answer to {text!r} ending in {until!r} within "
                                      f"{limit:g} s")
                self._receive(remaining)
        for echo in (text + "\r\n", text + "\n\r", text):
            if answer.startswith(echo):
                return answer[len(echo):]
        return answer
