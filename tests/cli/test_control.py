"""The control socket (--control) as a script uses it: no root, no network."""
import json
import os
import socket
import statistics
import subprocess
import sys
import time

import pytest

SIM = os.environ.get("QALMORE_SIM", "build/qalmore-sim")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from qalmore_control import Control, ControlError  # noqa: E402

IMAGE_SIZE = 524288
# An ARP request from 192.168.0.1 for the factory address 192.168.0.3.
PEER_MAC = bytes.fromhex("020000000001")
ARP_REQUEST = (b"\xff" * 6 + PEER_MAC + b"\x08\x06" + bytes.fromhex("0001080006040001") +
               PEER_MAC + bytes([192, 168, 0, 1]) + b"\x00" * 6 + bytes([192, 168, 0, 3]))


class Run:
    def __init__(self, tmp_path, *extra):
        self.workdir = tmp_path
        self.sock = str(tmp_path / "control.sock")
        self.proc = subprocess.Popen([SIM, "--headless", "--workdir", str(tmp_path),
                                      "--control", self.sock, *extra],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)

    def client(self, **kw):
        return Control(self.sock, **kw)

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode


@pytest.fixture
def fast_run(tmp_path):
    run = Run(tmp_path, "--fast")
    yield run
    run.stop()


def level(ports, port, bit):
    return ports[port]["levels"] >> bit & 1


def test_toggle_an_input_pin_shows_in_the_next_ports_events(fast_run):
    with fast_run.client() as c:
        before = level(c.ports(), 0, 3)
        c.subscribe("ports")
        c.toggle(0, 3)
        # Lines on one connection keep their order: events kept while the reply was awaited
        # come from ticks before the toggle. The level stays toggled, so the first event
        # after the reply shows it.
        c.events.clear()
        event = c.wait_event("ports")
        assert level(event["ports"], 0, 3) != before
        assert event["ports"][0]["row"][9 + 31 - 3] == ("^" if before == 0 else "v")


def test_a_ports_watcher_sees_the_heartbeat_in_its_time(tmp_path):
    # Unwatched, an idle device runs its heartbeat's ticks late, several at a time; a
    # client that watches the ports must get each change as it happens instead.
    run = Run(tmp_path)
    try:
        with run.client() as c:
            c.subscribe("ports")
            changes, last = [], None
            deadline = time.monotonic() + 3
            while True:
                try:
                    event = c.wait_event("ports", timeout=deadline - time.monotonic())
                except TimeoutError:
                    break
                if level(event["ports"], 2, 0) != last:
                    last = level(event["ports"], 2, 0)
                    changes.append((time.monotonic(), event["ticks"]))
    finally:
        run.stop()
    # The first change may be one the subscription caught up with.
    gaps = [b[0] - a[0] for a, b in zip(changes[1:], changes[2:])]
    assert len(gaps) >= 8, changes
    assert statistics.median(gaps) > 0.1, changes
    assert all(b[1] - a[1] == 4 for a, b in zip(changes[1:], changes[2:])), changes


def test_an_output_pin_answers_an_error_and_changes_nothing(fast_run):
    with fast_run.client() as c:
        c.subscribe("ports")
        c.wait_event("ports", lambda e: e["ports"][2]["directions"] & 1)
        with pytest.raises(ControlError, match="P2.0 is an output"):
            c.toggle(2, 0)
        with pytest.raises(ControlError, match="not a pin"):
            c.toggle(1, 2)
        assert fast_run.proc.poll() is None


def test_an_injected_arp_request_shows_as_rx_and_its_reply_as_tx(fast_run):
    with fast_run.client() as c:
        c.subscribe("frames")
        assert c.inject(ARP_REQUEST) is True
        rx = c.wait_event("frame", lambda e: e["dir"] == "rx")
        assert bytes.fromhex(rx["frame"]) == ARP_REQUEST
        assert rx["length"] == len(ARP_REQUEST)

        def is_arp_reply(e):
            f = bytes.fromhex(e["frame"])
            return e["dir"] == "tx" and f[12:14] == b"\x08\x06" and f[20:22] == b"\x00\x02"
        tx = c.wait_event("frame", is_arp_reply)
        reply = bytes.fromhex(tx["frame"])
        assert reply[0:6] == PEER_MAC
        assert reply[28:32] == bytes([192, 168, 0, 3])
        assert reply[38:42] == bytes([192, 168, 0, 1])
        assert tx["ticks"] >= rx["ticks"]
        for e in (rx, tx):
            assert e["time_ms"] == e["ticks"] * 50


def test_frames_are_sent_only_to_clients_that_asked(fast_run):
    with fast_run.client() as quiet, fast_run.client() as loud:
        loud.subscribe("frames")
        quiet.inject(ARP_REQUEST)
        loud.wait_event("frame", lambda e: e["dir"] == "rx")
        # A request after the frames went out: any event line would have come before its reply.
        quiet.status()
        assert not [e for e in quiet.events if e.get("event") == "frame"]


def test_save_and_quit_write_the_image_and_end_the_run(tmp_path):
    run = Run(tmp_path, "--fast")
    image = tmp_path / "FLASH_LPC23XX.ini"
    with run.client() as c:
        c.save()
        assert image.stat().st_size == IMAGE_SIZE
        c.quit()
    assert run.proc.wait(timeout=20) == 0
    assert not os.path.exists(run.sock)


def test_malformed_lines_and_a_client_that_never_reads_leave_the_run_unharmed(fast_run):
    with fast_run.client() as c:
        heap_before = c.status()["heap_free"]
        # A client that subscribes to everything and never reads a byte.
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.connect(fast_run.sock)
        silent.sendall(b'{"cmd":"subscribe","events":["ports","address","frames"]}\n')
        time.sleep(1)
        rss_before = fast_run.rss_kb()

        lines = [b"{", b"[]", b'{"cmd":', b'{"cmd":"launch"}', b'{"cmd":"toggle","port":9}',
                 b"\xff\xfe", b'{"cmd":"inject","frame":"0"}', b"null", b'"x"']
        junk = b"".join(lines[i % len(lines)] + b"\n" for i in range(10000))
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        raw.connect(fast_run.sock)
        raw.sendall(junk)
        raw.shutdown(socket.SHUT_WR)
        replies = b""
        raw.settimeout(30)
        while chunk := raw.recv(65536):
            replies += chunk
        raw.close()
        answers = [json.loads(line) for line in replies.splitlines()]
        assert len(answers) == 10000
        assert all(a["ok"] is False and a["error"] for a in answers)

        time.sleep(2)  # the silent client's events keep coming and must be dropped
        status = c.status()
        assert status["heap_free"] == heap_before
        assert fast_run.rss_kb() - rss_before < 16 * 1024
        silent.close()
    assert fast_run.proc.poll() is None


def test_a_line_longer_than_64_kb_closes_that_connection_only(fast_run):
    with fast_run.client() as c:
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        raw.connect(fast_run.sock)
        try:
            # Well beyond the point where the simulator stops reading: the rest waits unread.
            raw.sendall(b'{"cmd":"' + b"a" * 120000)
        except BrokenPipeError:
            pass
        raw.settimeout(10)
        data = b""
        while chunk := raw.recv(65536):
            data += chunk
        assert b"longer than 65536 bytes" in data
        raw.close()
        assert c.status()["ok"]


@pytest.mark.parametrize("kind", ["file", "live"])
def test_a_path_in_use_is_refused_with_one_line(tmp_path, kind):
    path = tmp_path / "control.sock"
    holder = None
    if kind == "file":
        path.write_text("keep me")
    else:
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        holder.bind(str(path))
        holder.listen(1)
    r = subprocess.run([SIM, "--headless", "--ticks", "1", "--workdir", str(tmp_path),
                        "--control", str(path)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2
    assert "--control" in r.stderr and len(r.stderr.strip().splitlines()) == 1
    if kind == "file":
        assert path.read_text() == "keep me"
    else:
        holder.close()


def test_a_stale_socket_is_taken_over_and_removed_at_the_end(tmp_path):
    path = tmp_path / "control.sock"
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(str(path))
    stale.close()  # bound, never listened on: what a killed run leaves
    run = Run(tmp_path, "--fast")
    with run.client() as c:
        assert c.status()["ticks"] > 0
        assert oct(os.stat(path).st_mode & 0o777) == "0o600"
    assert run.stop() == 0
    assert not path.exists()


def test_status_and_the_start_up_block_say_the_same_of_the_network(tmp_path):
    # No interface in NIC.ini: the block says "network: none", and so must status.
    run = Run(tmp_path, "--fast")
    try:
        with run.client() as c:
            status = c.status()
        assert (status["backend"], status["backend_description"], status["backend_open"]) == \
            ("none", "none", False), status
    finally:
        run.stop()
    assert "  network: none (no interface in NIC.ini" in run.proc.stderr.read()
