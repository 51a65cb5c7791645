"""TCP on a real link against the peer's Linux stack: a port without a listener refuses at
once, and the lab's echo service (qalmore-sim-echo, the shipped simulator plus a listener
on port 7) exchanges data both ways, closes cleanly, resends lost segments with the very
same bytes, and survives 5% of the frames being dropped."""

import json
import os
import struct
import time

import pytest

from conftest import require_lab
from lab import DEVICE_IP, LAB_MAC, SYSTEM_PYTHON, Lab, read_pcap, run

HERE = os.path.dirname(os.path.abspath(__file__))
ECHO_PORT = 7
CLOSED_PORT = 81
FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10
# The factory services (SMTP login, web, Telnet, menu login) without FTP.
SERVICES_WITHOUT_FTP = 0x59


class EchoLab(Lab):
    """The lab with qalmore-sim-echo in place of qalmore-sim. Its device runs without the
    FTP server: the web (4), FTP (2), Telnet and SMTP sockets would leave none of the eight
    for the echo."""

    def make_flash_image(self, mac=LAB_MAC):
        super().make_flash_image(mac)
        tool = os.environ.get("QALMORE_FLASH")
        if tool:
            image = os.path.join(self.workdir, "FLASH_LPC23XX.ini")
            run(tool, "set-user", image, "--services", "%02X" % SERVICES_WITHOUT_FTP)

    def start_sim(self, *extra):
        shipped = os.environ["QALMORE_SIM"]
        os.environ["QALMORE_SIM"] = os.environ["QALMORE_SIM_ECHO"]
        try:
            super().start_sim(*extra)
        finally:
            os.environ["QALMORE_SIM"] = shipped


@pytest.fixture(scope="module")
def echo_lab(request):
    require_lab()
    if "QALMORE_SIM_ECHO" not in os.environ:
        pytest.fail("QALMORE_SIM_ECHO is not set: run the lab through ctest")
    lab = EchoLab(request.module.__name__ + "-echo")
    try:
        lab.build()
        lab.start_tcpdump()
        lab.make_flash_image()
        lab.start_sim()
    except BaseException:
        lab.finish(failed=True)
        raise
    yield lab
    lab.finish(failed=getattr(request.module, "lab_failed", False))


def segments(frames):
    """The TCP segments among Ethernet frames: dicts of addresses, ports, numbers, flags
    and payload."""
    out = []
    for frame in frames:
        if len(frame) < 54 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
            continue
        ihl = (frame[14] & 0x0F) * 4
        total = struct.unpack(">H", frame[16:18])[0]
        tcp = 14 + ihl
        offset = (frame[tcp + 12] >> 4) * 4
        sport, dport, seq, ack = struct.unpack(">HHII", frame[tcp:tcp + 12])
        out.append({"src": ".".join(map(str, frame[26:30])), "dst": ".".join(map(str, frame[30:34])),
                    "sport": sport, "dport": dport, "seq": seq, "ack": ack,
                    "flags": frame[tcp + 13], "payload": frame[tcp + offset:14 + total]})
    return out


def echo_client(lab, count, seed, timeout):
    result = lab.peer(SYSTEM_PYTHON, os.path.join(HERE, "lab_tcp_client.py"), DEVICE_IP,
                      str(ECHO_PORT), str(count), str(seed), str(timeout),
                      check=False, timeout=timeout + 30)
    assert result.stdout.strip(), result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def device_segments(lab, port):
    return [s for s in segments(lab.captured()) if s["src"] == DEVICE_IP and s["sport"] == port]


def drop_rules(lab, rules):
    """Loads an nftables table `lab` into the peer namespace (replacing an old one)."""
    lab.peer("nft", "delete", "table", "inet", "lab", check=False)
    lab.peer("nft", "-f", "-", input="table inet lab {\n" + rules + "\n}\n")


def clear_drops(lab):
    lab.peer("nft", "delete", "table", "inet", "lab", check=False)


def resent_bytes_match(segs):
    """For every sequence range the device sent more than once, the bytes must agree.
    Returns how many octets were seen again."""
    first = {}
    repeated = 0
    for s in segs:
        for i, byte in enumerate(s["payload"]):
            at = (s["seq"] + i) & 0xFFFFFFFF
            if at in first:
                assert first[at] == byte, f"octet at {at} resent as {byte}, first {first[at]}"
                repeated += 1
            else:
                first[at] = byte
    return repeated


def test_a_port_without_a_listener_refuses_at_once(lab):
    start = time.monotonic()
    result = lab.peer("curl", "-sS", "--max-time", "10", f"http://{DEVICE_IP}:{CLOSED_PORT}/",
                      check=False)
    elapsed = time.monotonic() - start
    assert result.returncode == 7, (result.returncode, result.stderr)  # could not connect
    assert elapsed < 3, elapsed
    resets = [s for s in device_segments(lab, CLOSED_PORT) if s["flags"] & RST]
    assert resets, "no RST in the device's capture"
    assert resets[0]["flags"] == RST | ACK and resets[0]["seq"] == 0


def test_the_echo_port_of_the_echo_build_refuses_other_ports_too(echo_lab):
    result = echo_lab.peer(SYSTEM_PYTHON, "-c",
                           "import socket,sys\n"
                           "try:\n"
                           f"  socket.create_connection(('{DEVICE_IP}', {CLOSED_PORT}), timeout=5)\n"
                           "except ConnectionRefusedError:\n"
                           "  sys.exit(0)\n"
                           "sys.exit(1)\n", check=False)
    assert result.returncode == 0, result.stderr


def test_echo_exchanges_data_both_ways_and_closes_cleanly(echo_lab):
    outcome = echo_client(echo_lab, 20000, seed=1, timeout=60)
    assert outcome["same"], outcome
    assert outcome["eof"], outcome
    # The close: FINs both ways, and no RST from either side.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        segs = [s for s in segments(echo_lab.captured())
                if ECHO_PORT in (s["sport"], s["dport"])]
        device_fin = [s for s in segs if s["sport"] == ECHO_PORT and s["flags"] & FIN]
        if device_fin:
            break
        time.sleep(0.1)
    assert device_fin, "the device sent no FIN"
    assert not [s for s in segs if s["flags"] & RST], "a connection reset"
    peer_fin = [s for s in segs if s["dport"] == ECHO_PORT and s["flags"] & FIN]
    assert peer_fin
    # The peer's last ACK acknowledges the device's FIN.
    last_ack = device_fin[-1]["seq"] + 1
    acks = [s for s in segs if s["dport"] == ECHO_PORT and s["ack"] == (last_ack & 0xFFFFFFFF)]
    assert acks, "the device's FIN was not acknowledged"


def test_a_dropped_segment_is_resent_with_the_same_bytes(echo_lab):
    # The fourth data segment the device sends on the echo port is dropped at the peer,
    # once; the buffered send must repeat it from its ring.
    drop_rules(echo_lab, f"""
  chain input {{
    type filter hook input priority 0;
    ip saddr {DEVICE_IP} tcp sport {ECHO_PORT} tcp flags & psh == psh numgen inc mod 1000000 == 3 drop
  }}""")
    try:
        before = len(device_segments(echo_lab, ECHO_PORT))
        outcome = echo_client(echo_lab, 12000, seed=2, timeout=60)
    finally:
        clear_drops(echo_lab)
    assert outcome["same"] and outcome["eof"], outcome
    segs = device_segments(echo_lab, ECHO_PORT)[before:]
    data = [s for s in segs if s["payload"]]
    assert resent_bytes_match(data) > 0, "nothing was resent"


def test_150_kb_survive_five_percent_frame_loss(echo_lab):
    drop_rules(echo_lab, f"""
  chain input {{
    type filter hook input priority 0;
    ip saddr {DEVICE_IP} numgen random mod 100 < 5 drop
  }}
  chain output {{
    type filter hook output priority 0;
    ip daddr {DEVICE_IP} numgen random mod 100 < 5 drop
  }}""")
    try:
        before = len(device_segments(echo_lab, ECHO_PORT))
        outcome = echo_client(echo_lab, 150 * 1024, seed=3, timeout=400)
    finally:
        clear_drops(echo_lab)
    assert outcome["same"], outcome
    sent = device_segments(echo_lab, ECHO_PORT)[before:]
    if not outcome["eof"]:
        # The device sends its FIN once more and then gives the connection up with a reset:
        # after every byte, two FINs lost on the way end it so.
        assert outcome["reset"], outcome
        deadline = time.monotonic() + 5
        while not any(s["flags"] & RST for s in sent) and time.monotonic() < deadline:
            time.sleep(0.1)
            sent = device_segments(echo_lab, ECHO_PORT)[before:]
        flags = [s["flags"] for s in sent if s["flags"] & (FIN | RST)]
        assert [f & (FIN | RST) for f in flags[-3:]] == [FIN, FIN, RST], (outcome, flags)
    data = [s for s in sent if s["payload"]]
    resent_bytes_match(data)
