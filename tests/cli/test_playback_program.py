"""Capture playback, the port script and the capture file as a user runs them: without a
network, as fast as the host allows, so that a session replays into byte-identical
captures."""
import os
import struct
import subprocess

SIM = os.environ.get("QALMORE_SIM", "build/qalmore-sim")
DEVICE_IP = bytes([192, 168, 0, 3])
PEER_IP = bytes([192, 168, 0, 1])
PEER_MAC = bytes.fromhex("020000000001")
FACTORY_MAC = bytes(6)
BROADCAST = b"\xff" * 6


def run(*args, **kw):
    return subprocess.run([SIM, *args], capture_output=True, timeout=120, **kw)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def arp_request():
    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + PEER_MAC + PEER_IP + bytes(6) + DEVICE_IP
    return (BROADCAST + PEER_MAC + b"\x08\x06" + arp).ljust(60, b"\0")


def echo_request(seq):
    icmp = struct.pack("!BBHHH", 8, 0, 0, 7, seq) + b"qalmore playback"
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), seq, 0, 64, 1, 0, PEER_IP,
                     DEVICE_IP)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return FACTORY_MAC + PEER_MAC + b"\x08\x00" + ip + icmp


def write_pcap(path, records):
    """Classic little-endian pcap of (seconds, frame) records."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for t, frame in records:
        out += struct.pack("<IIII", int(t), round((t % 1) * 1e6), len(frame), len(frame)) + frame
    path.write_bytes(out)


def read_pcap(data):
    """(seconds, frame) of each record of a classic pcap stream as this host writes it."""
    assert data[:4] == b"\xd4\xc3\xb2\xa1", data[:4]
    frames, at = [], 24
    while at + 16 <= len(data):
        sec, usec, kept, _ = struct.unpack("<IIII", data[at:at + 16])
        frames.append((sec + usec / 1e6, data[at + 16:at + 16 + kept]))
        at += 16 + kept
    return frames


def session():
    records = []
    for i in range(4):
        records.append((1700000000 + i, arp_request()))
        records.append((1700000000 + i + 0.01, echo_request(i)))
    return records


def replies(frames):
    return [(t, f) for t, f in frames if f[6:12] == FACTORY_MAC]


def test_two_fast_runs_of_one_playback_and_script_give_identical_captures(tmp_path):
    script = " ".join(f"{b:02x}" for b in echo_request(9))
    captures = []
    for n in range(2):
        # Each run in a fresh work directory, as a kept session is replayed.
        workdir = tmp_path / f"run{n}"
        workdir.mkdir()
        write_pcap(workdir / "ethernet.eth", session())
        (workdir / "port.sim").write_text(f":2500 ETH-0 {script}\n")
        out = tmp_path / f"run{n}.pcap"
        r = run("--headless", "--quiet", "--fast", "--ticks", "120", "--workdir", str(workdir),
                "--play", "--script", "--capture", str(out))
        assert r.returncode == 0, r.stderr
        captures.append(out.read_bytes())
    assert captures[0] == captures[1]
    frames = read_pcap(captures[0])
    answered = replies(frames)
    # An ARP reply and an echo reply for each second of the session, stamped with
    # simulated time from the start of the run. The echo request 10 ms after its ARP
    # request goes in the next pass; the 0.99 s to the next ARP request are 19 passes,
    # counted from the pass after that. The script's echo request is answered at 2.5 s.
    arp, ip = b"\x08\x06", b"\x08\x00"
    assert [(round(t, 3), f[12:14]) for t, f in answered] == [
        (0.0, arp), (0.05, ip), (1.05, arp), (1.1, ip), (2.1, arp), (2.15, ip), (2.5, ip),
        (3.15, arp), (3.2, ip)]


def test_a_port_script_injects_at_its_times(tmp_path):
    frame = arp_request()
    data = " ".join(f"{b:02x}" for b in frame)
    (tmp_path / "port.sim").write_text(
        f"// two ARP requests, :100 in a comment starts nothing\n"
        f":1000 ETH-0 {data}\n+500 eth-0 {data}\n")
    out = tmp_path / "script.pcap"
    r = run("--headless", "--fast", "--ticks", "60", "--workdir", str(tmp_path), "--script",
            "--capture", str(out))
    assert r.returncode == 0, r.stderr
    answered = replies(read_pcap(out.read_bytes()))
    assert [round(t, 3) for t, _ in answered] == [1.0, 1.5]


def test_the_capture_goes_to_standard_output_alone(tmp_path):
    write_pcap(tmp_path / "session.pcap", session())
    r = run("--headless", "--fast", "--ticks", "60", "--workdir", str(tmp_path), "--play",
            str(tmp_path / "session.pcap"), "--capture", "-")
    assert r.returncode == 0, r.stderr
    frames = read_pcap(r.stdout)
    assert sum(len(f) + 16 for _, f in frames) + 24 == len(r.stdout)
    assert len(replies(frames)) == 6


def test_play_from_standard_input_does_not_hold_the_device_while_the_writer_is_silent(tmp_path):
    # The writer sends the file's header and two requests, then nothing for the rest of the
    # run: the run reaches its last tick all the same, and the requests were answered.
    out = tmp_path / "stdin.pcap"
    head = tmp_path / "head.pcap"
    write_pcap(head, [(1700000000, arp_request()), (1700000000.01, echo_request(1))])
    # In real time (2 s), so that the writer is sure to come before the run's end.
    sim = subprocess.Popen([SIM, "--headless", "--quiet", "--ticks", "40", "--workdir",
                            str(tmp_path), "--play", "-", "--capture", str(out)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        sim.stdin.write(head.read_bytes())
        sim.stdin.flush()
        sim.wait(timeout=60)  # standard input stays open
        err = sim.stderr.read()
    finally:
        sim.stdin.close()
        if sim.poll() is None:
            sim.kill()
            sim.wait()
    assert sim.returncode == 0, err
    assert len(replies(read_pcap(out.read_bytes()))) == 2


def test_usage_errors_of_playback_and_capture(tmp_path):
    cases = [
        (["--capture", "-", "--log-display"], "standard output"),
        (["--play=", "--ticks", "1"], "--play"),
    ]
    for args, message in cases:
        r = run("--headless", "--fast", "--workdir", str(tmp_path), *args)
        assert r.returncode == 2, args
        text = r.stderr.decode()
        assert message in text and len(text.strip().splitlines()) == 1, text


def test_a_named_capture_that_cannot_be_played_is_said_in_one_line(tmp_path):
    (tmp_path / "raw.pcap").write_bytes(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535,
                                                    101))
    for name, message in (("missing.pcap", "cannot play"), ("raw.pcap", "not Ethernet")):
        r = run("--headless", "--quiet", "--fast", "--ticks", "5", "--workdir", str(tmp_path),
                "--play", str(tmp_path / name))
        assert r.returncode == 0
        lines = r.stderr.decode().strip().splitlines()
        assert len(lines) == 1 and message in lines[0], lines


def test_a_capture_onto_the_file_to_play_is_refused_and_the_file_kept(tmp_path):
    write_pcap(tmp_path / "ethernet.eth", session())
    kept = (tmp_path / "ethernet.eth").read_bytes()
    (tmp_path / "sub").mkdir()
    cases = [
        ["--play", "--capture", str(tmp_path / "ethernet.eth")],
        ["--play", str(tmp_path / "ethernet.eth"), "--capture", str(tmp_path / "sub/../ethernet.eth")],
    ]
    for args in cases:
        r = run("--headless", "--fast", "--ticks", "5", "--workdir", str(tmp_path), *args)
        assert r.returncode == 2, args
        lines = r.stderr.decode().strip().splitlines()
        assert len(lines) == 1 and "--play reads" in lines[0], lines
        assert (tmp_path / "ethernet.eth").read_bytes() == kept
