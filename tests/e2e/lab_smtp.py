"""An SMTP server for the lab (aiosmtpd, run in the peer namespace) that accepts AUTH LOGIN
without TLS and writes what it saw to a log, one JSON object a line.

    lab_smtp.py ADDRESS PORT LOG USER PASSWORD [tls-first]

With tls-first the server keeps aiosmtpd's default of a login only after STARTTLS (which
it does not offer), so AUTH is refused with 538.

Log lines: {"event": "ready"} once it listens; {"event": "auth", "mechanism", "user", "ok"}
for every login attempt; {"event": "mail", "sender", "recipients", "content", "peer",
"authenticated"} for every mail taken (content as latin-1 text). Runs until SIGTERM."""

import json
import signal
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Recorder:
    def __init__(self, path, user, password):
        self.path = path
        self.user = user.encode()
        self.password = password.encode()
        self.lock = threading.Lock()

    def write(self, **record):
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(record) + "\n")

    # The authenticator: our own check of the lab's user and password.
    def __call__(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            self.write(event="auth", mechanism=mechanism, user=None, ok=False)
            return AuthResult(success=False, handled=False)
        ok = auth_data.login == self.user and auth_data.password == self.password
        self.write(event="auth", mechanism=mechanism, user=auth_data.login.decode("latin-1"),
                   ok=ok)
        return AuthResult(success=ok, handled=False)

    # The handler.
    async def handle_DATA(self, server, session, envelope):
        self.write(event="mail", sender=envelope.mail_from, recipients=envelope.rcpt_tos,
                   content=envelope.original_content.decode("latin-1"),
                   peer=session.peer[0], authenticated=bool(session.authenticated))
        return "250 OK"


def main():
    address, port, log, user, password = sys.argv[1:6]
    tls_first = "tls-first" in sys.argv[6:]
    recorder = Recorder(log, user, password)
    controller = Controller(recorder, hostname=address, port=int(port),
                            authenticator=recorder, auth_require_tls=tls_first,
                            server_hostname="mail.lab.test")
    controller.start()
    recorder.write(event="ready")
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
