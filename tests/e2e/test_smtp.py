"""The test e-mail against real servers: dnsmasq answers the device's DNS query for the mail
server's name (a CNAME and its A record), aiosmtpd takes the mail with AUTH LOGIN and the
lab's own authenticator, and the e-mail page starts it and shows how it ended."""

import json
import os
import re
import subprocess
import time

import pytest

from lab import DEVICE_IP, HERE, SYSTEM_PYTHON
from web_lab import curl, make_demo_image, wait_served

DNS_SERVER = "192.168.0.1"     # the peer's own address
MAIL_SERVER = "192.168.0.25"   # a second address of the peer, known only to the DNS server
MAIL_NAME = "smtp.lab.test"    # a CNAME of the name with the A record
MAIL_HOST = "mail.lab.test"
SENDER = "device@lab.test"
USER = "labuser"
PASSWORD = "s3cret"
RECIPIENT = "someone@lab.test"

SUBJECT = "DAR23ADUZEZ Test"
BODY = ("Hello!!\r\nThis is an email message from the DAR23ADUZEZ.\r\nI hope that you have "
        "received this test and have fun using the Qalmore operating system with integrated "
        "TCP/IP stack.\r\r\nRegards your DAR23ADUZEZ!!")


class MailServer:
    def __init__(self, lab, log_path, address=MAIL_SERVER, *options):
        self.log_path = log_path
        self.out = open(log_path + ".out", "w")
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", lab.peer_ns, SYSTEM_PYTHON,
             os.path.join(HERE, "lab_smtp.py"), address, "25", log_path, USER, PASSWORD, *options],
            stdout=self.out, stderr=subprocess.STDOUT)
        self.process.log = self.out
        lab.services.append(self.process)
        assert self.wait(lambda r: any(e["event"] == "ready" for e in r), 15), \
            open(log_path + ".out").read()

    def records(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def of(self, event):
        return [r for r in self.records() if r["event"] == event]

    def wait(self, done, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if done(self.records()):
                return True
            time.sleep(0.1)
        return done(self.records())


@pytest.fixture(scope="module")
def servers(bare_lab):
    lab = bare_lab
    lab.peer("ip", "addr", "add", MAIL_SERVER + "/23", "dev", lab.peer_if)
    dns = lab.start_dnsmasq("--port=53", "--log-queries", "--local=/lab.test/",
                            f"--host-record={MAIL_HOST},{MAIL_SERVER}",
                            f"--cname={MAIL_NAME},{MAIL_HOST}")
    mail = MailServer(lab, os.path.join(lab.dir, "smtp.log"))
    make_demo_image(lab)
    image = os.path.join(lab.workdir, "FLASH_LPC23XX.ini")
    tool = os.environ["QALMORE_FLASH"]
    subprocess.run([tool, "set-network", image, "--dns", DNS_SERVER], check=True)
    subprocess.run([tool, "set-user", image, "--smtp-server", MAIL_NAME, "--mail-sender", SENDER,
                    "--smtp-user", USER, "--smtp-password-file", "-"],
                   input=PASSWORD + "\n", text=True, check=True)
    lab.start_sim()
    wait_served(lab)
    return lab, dns, mail


def page(lab):
    return curl(lab, "/BMail.htm").stdout.decode("latin-1")


def outcome(lab):
    found = re.search(r"Last test e-mail: <b>([^<]*)</b>", page(lab))
    assert found, page(lab)
    return found.group(1).strip()


def wait_outcome(lab, done, timeout):
    deadline = time.monotonic() + timeout
    while True:
        text = outcome(lab)
        if done(text) or time.monotonic() >= deadline:
            return text
        time.sleep(0.3)


def send_test_mail(lab, recipient):
    # What the page's form sends: the recipient in field M, '@' as %40.
    curl(lab, "/BMail.htm?M=" + recipient.replace("@", "%40"))


def dns_queries(dns, name=MAIL_NAME):
    with open(dns.log_path) as f:
        return len(re.findall(rf"query\[A\] {re.escape(name)} from {DEVICE_IP}", f.read()))


def mail_segments(lab, address=MAIL_SERVER):
    """(from the device, TCP payload) of every segment with data between the device and the
    mail server, in order. From the device's own capture: the peer's tcpdump may drop
    frames on a loaded machine."""
    out = []
    device = bytes(map(int, DEVICE_IP.split(".")))
    server = bytes(map(int, address.split(".")))
    for f in lab.captured():
        if len(f) < 54 or f[12:14] != b"\x08\x00" or f[23] != 6:
            continue
        if (f[26:30], f[30:34]) not in ((device, server), (server, device)):
            continue
        tcp = 14 + (f[14] & 0x0F) * 4
        payload = f[tcp + (f[tcp + 12] >> 4) * 4:14 + int.from_bytes(f[16:18], "big")]
        if payload:
            out.append((f[26:30] == device, payload))
    return out


def smtp_payloads(lab, to_server, address=MAIL_SERVER):
    return [p for from_device, p in mail_segments(lab, address) if from_device == to_server]


def smtp_payloads_from(lab, address):
    return smtp_payloads(lab, to_server=False, address=address)


def sent_until_quit(lab, since=0, timeout=5):
    """What the device sent the mail server from its `since`-th segment on, once QUIT is in."""
    deadline = time.monotonic() + timeout
    while True:
        sent = b"".join(smtp_payloads(lab, to_server=True)[since:])
        if sent.endswith(b"QUIT\r\n") or time.monotonic() >= deadline:
            return sent


def test_the_test_email_arrives_through_dns_with_login(servers):
    lab, dns, mail = servers
    assert outcome(lab) == "none sent yet"
    send_test_mail(lab, RECIPIENT)
    assert mail.wait(lambda r: any(e["event"] == "mail" for e in r), 30), \
        (outcome(lab), mail.records())
    assert wait_outcome(lab, lambda t: t == "sent", 10) == "sent"

    [m] = mail.of("mail")
    assert m["sender"] == SENDER
    assert m["recipients"] == [RECIPIENT]
    assert m["peer"] == DEVICE_IP
    assert m["authenticated"]
    header = f"To: {RECIPIENT}\r\nSubject: {SUBJECT}\r\nFrom: {SENDER}\r\n\r\n"
    assert m["content"] == header + BODY + "\r\n"
    assert mail.of("auth") == [{"event": "auth", "mechanism": "LOGIN", "user": USER, "ok": True}]

    # The name went through the DNS server, and the page shows what it gave.
    assert dns_queries(dns) == 1
    text = page(lab)
    assert re.search(rf"Mail server address +{re.escape(MAIL_SERVER)}, test e-mails sent: 1", text)

    # The server's EHLO answer was many lines; the device waited for its last one.
    sent = sent_until_quit(lab)
    replies = b"".join(smtp_payloads(lab, to_server=False))
    assert replies.count(b"\r\n250-") >= 3, replies
    assert sent.startswith(b"EHLO ")
    assert b"AUTH LOGIN\r\n" in sent
    assert sent.endswith(b"\r\n.\r\nQUIT\r\n")


def test_wrong_credentials_end_with_the_login_error_after_two_retries(servers):
    lab, dns, mail = servers
    curl(lab, "/BMail.htm?X1=wrong&es=1")
    queries_before = dns_queries(dns)
    mails_before = len(mail.of("mail"))
    send_test_mail(lab, RECIPIENT)
    assert mail.wait(lambda r: len([e for e in r if e["event"] == "auth" and not e["ok"]]) >= 3, 40), \
        mail.records()
    text = wait_outcome(lab, lambda t: t.startswith("failed"), 10)
    assert text == "failed: the mail server refused the login"
    time.sleep(2)  # no fourth attempt follows
    failed = [e for e in mail.of("auth") if not e["ok"]]
    assert [e["user"] for e in failed] == [USER] * 3
    assert len(mail.of("mail")) == mails_before
    # The first attempt used the address in hand; each retry asked the DNS server anew.
    assert dns_queries(dns) - queries_before == 2
    assert "test e-mails sent: 2" in page(lab)


def test_with_the_login_option_off_no_auth_is_sent(servers):
    lab, _dns, mail = servers
    # The page's "switch" link; the wrong password stays stored and is not needed.
    curl(lab, "/BMail.htm?ss=1&es=1")
    assert "disabled checked" not in page(lab)
    auths_before = len(mail.of("auth"))
    mails_before = len(mail.of("mail"))
    commands_before = len(smtp_payloads(lab, to_server=True))
    recipient = "other@lab.test"
    send_test_mail(lab, recipient)
    assert mail.wait(lambda r: len([e for e in r if e["event"] == "mail"]) > mails_before, 30), \
        (outcome(lab), mail.records())
    assert wait_outcome(lab, lambda t: t == "sent", 10) == "sent"
    m = mail.of("mail")[-1]
    assert m["recipients"] == [recipient] and not m["authenticated"]
    assert len(mail.of("auth")) == auths_before
    sent = sent_until_quit(lab, commands_before)
    assert b"AUTH" not in sent
    assert re.match(rb"EHLO [^\r\n]+\r\nMAIL FROM: <" + re.escape(SENDER.encode()) + rb">\r\n",
                    sent), sent


def test_a_server_given_as_an_address_is_not_looked_up(servers):
    lab, dns, mail = servers
    curl(lab, f"/BMail.htm?X3={MAIL_SERVER}&es=1")
    queries_before = dns_queries(dns)
    mails_before = len(mail.of("mail"))
    send_test_mail(lab, RECIPIENT)
    assert mail.wait(lambda r: len([e for e in r if e["event"] == "mail"]) > mails_before, 30), \
        (outcome(lab), mail.records())
    assert wait_outcome(lab, lambda t: t == "sent", 10) == "sent"
    with open(dns.log_path) as f:
        assert len(re.findall(rf"from {DEVICE_IP}", f.read())) == queries_before


def test_a_new_server_name_is_looked_up_and_an_unknown_one_is_reported(servers):
    lab, dns, mail = servers
    # The address in hand belongs to the old setting: the new name must be asked for.
    unknown = "nothere.lab.test"
    curl(lab, f"/BMail.htm?X3={unknown}&es=1")
    mails_before = len(mail.of("mail"))
    send_test_mail(lab, RECIPIENT)
    text = wait_outcome(lab, lambda t: t.startswith("failed"), 20)
    assert text == "failed: the mail server's name was not found"
    assert dns_queries(dns, unknown) >= 1
    assert len(mail.of("mail")) == mails_before


def test_lost_segments_both_ways_are_sent_again_and_the_mail_arrives_whole(servers):
    lab, _dns, mail = servers
    curl(lab, f"/BMail.htm?X3={MAIL_NAME}&X1={PASSWORD}&ss=1&es=1")  # login on again
    # Every third data segment of the mail connection is dropped at the peer, in each
    # direction, so that both ends must send segments again; the first of each (the
    # greeting, the EHLO) among them.
    table = "qalmore_smtp_loss"
    lab.peer("nft", "add", "table", "inet", table)
    for chain, hook, port in (("in", "input", "dport"), ("out", "output", "sport")):
        lab.peer("nft", "add", "chain", "inet", table, chain,
                 f"{{ type filter hook {hook} priority 0 ; }}")
        lab.peer("nft", "add", "rule", "inet", table, chain, "tcp", port, "25",
                 "tcp", "flags", "&", "syn", "==", "0", "ip", "length", ">", "52",
                 "numgen", "inc", "mod", "3", "==", "0", "drop")
    try:
        mails_before = len(mail.of("mail"))
        auths_before = len(mail.of("auth"))
        segments_before = len(smtp_payloads(lab, to_server=True))
        send_test_mail(lab, RECIPIENT)
        assert mail.wait(lambda r: len([e for e in r if e["event"] == "mail"]) > mails_before, 90), \
            (outcome(lab), mail.records())
        assert wait_outcome(lab, lambda t: t == "sent", 20) == "sent"
        dropped = lab.peer("nft", "list", "table", "inet", table).stdout
    finally:
        lab.peer("nft", "delete", "table", "inet", table, check=False)
    new = mail.of("mail")[mails_before:]
    assert len(new) == 1
    header = f"To: {RECIPIENT}\r\nSubject: {SUBJECT}\r\nFrom: {SENDER}\r\n\r\n"
    assert new[0]["content"] == header + BODY + "\r\n" and new[0]["authenticated"]
    assert [e["ok"] for e in mail.of("auth")[auths_before:]] == [True]
    # The device sent its first command twice: once into the drop, once again.
    sent = smtp_payloads(lab, to_server=True)[segments_before:]
    assert sent[0].startswith(b"EHLO ") and sent[1] == sent[0], (sent[:3], dropped)


def test_a_server_that_refuses_the_login_command_ends_at_once_with_no_auth(servers):
    lab, _dns, _mail = servers
    # aiosmtpd as it comes: a login only after STARTTLS, so AUTH LOGIN gets 538.
    address = "192.168.0.26"
    lab.peer("ip", "addr", "add", address + "/23", "dev", lab.peer_if)
    strict = MailServer(lab, os.path.join(lab.dir, "smtp-tls-first.log"), address, "tls-first")
    curl(lab, f"/BMail.htm?X3={address}&es=1")
    assert "disabled checked" in page(lab)  # the login option is on
    started = time.monotonic()
    send_test_mail(lab, RECIPIENT)
    text = wait_outcome(lab, lambda t: t.startswith("failed"), 20)
    assert text == "failed: the mail server does not offer AUTH LOGIN"
    assert time.monotonic() - started < 20  # no 30 s time-out per try
    assert strict.of("auth") == [] and strict.of("mail") == []
    # The first try and the two retries, each refused.
    deadline = time.monotonic() + 5
    while True:
        refusals = [p for p in smtp_payloads_from(lab, address) if p.startswith(b"538 ")]
        if len(refusals) >= 3 or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    assert len(refusals) == 3


def test_pythons_smtpd_takes_the_mail_without_login(servers):
    lab, _dns, _mail = servers
    # A second server implementation: Python's own smtpd (asyncore, no login), whose EHLO
    # lines come out as the kernel coalesces them.
    address = "192.168.0.27"
    lab.peer("ip", "addr", "add", address + "/23", "dev", lab.peer_if)
    out_path = os.path.join(lab.dir, "smtpd.out")
    out = open(out_path, "w")
    process = subprocess.Popen(
        ["ip", "netns", "exec", lab.peer_ns, SYSTEM_PYTHON, "-u", "-W", "ignore", "-m", "smtpd",
         "-n", "-c", "DebuggingServer", f"{address}:25"], stdout=out, stderr=subprocess.STDOUT)
    process.log = out
    lab.services.append(process)
    curl(lab, f"/BMail.htm?X3={address}&ss=1&es=1")  # login off
    assert "disabled checked" not in page(lab)
    deadline = time.monotonic() + 5
    while lab.peer("ss", "-ltn", f"src {address}:25").stdout.count("LISTEN") == 0:
        assert time.monotonic() < deadline, open(out_path).read()
        time.sleep(0.1)
    send_test_mail(lab, RECIPIENT)
    assert wait_outcome(lab, lambda t: t != "sending", 30) == "sent"
    deadline = time.monotonic() + 5
    while "END MESSAGE" not in open(out_path).read() and time.monotonic() < deadline:
        time.sleep(0.1)
    text = open(out_path).read()
    # smtpd prints each line of the mail as a bytes literal.
    lines = [f"b'{line}'" for line in
             (f"To: {RECIPIENT}", f"Subject: {SUBJECT}", f"From: {SENDER}", f"X-Peer: {DEVICE_IP}",
              "", "Hello!!", "This is an email message from the DAR23ADUZEZ.")]
    assert "\n".join(lines) in text, text
    assert "b'Regards your DAR23ADUZEZ!!'\n------------ END MESSAGE" in text, text
    # The EHLO answer's lines come in two or three segments; the device says nothing until
    # the last has come, and MAIL FROM once.
    stream = b"".join((b">" if mine else b"<") + p for mine, p in mail_segments(lab, address))
    ehlo = re.search(rb">EHLO [^\r]*\r\n((?:<?250-[^\r]*\r\n)+)<?250 [^\r]*\r\n>MAIL FROM", stream)
    assert ehlo and ehlo.group(1).count(b"250-") >= 2, stream
    assert stream.count(b">MAIL FROM") == 1, stream


def is_syn_to_25(frame):
    tcp = 14 + (frame[14] & 0x0F) * 4
    return frame[tcp + 2:tcp + 4] == b"\x00\x19" and frame[tcp + 13] & 0x02 != 0


def test_a_closed_port_25_ends_each_try_at_once(servers):
    lab, _dns, _mail = servers
    address = DNS_SERVER  # the peer itself: nothing listens on its port 25
    curl(lab, f"/BMail.htm?X3={address}&es=1")
    send_test_mail(lab, RECIPIENT)
    text = wait_outcome(lab, lambda t: t.startswith("failed"), 10)
    assert text == "failed: the mail server ended the connection"
    server = bytes(map(int, address.split(".")))
    deadline = time.monotonic() + 5
    while True:
        syns = [f for f in lab.captured() if len(f) >= 54 and f[12:14] == b"\x08\x00"
                and f[23] == 6 and f[30:34] == server and is_syn_to_25(f)]
        if len(syns) >= 3 or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    assert len(syns) == 3  # the first try and the two retries, each refused with RST
