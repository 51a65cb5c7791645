"""qalmore-ctl as a user types it, against a run on the user-mode network: each command,
its output and its exit status (0 done, 1 refused, 2 usage or nobody serving)."""
import json
import os
import re
import shutil
import signal
import struct
import subprocess

import pytest

from monitor_run import CTL, Run, wait_for

# An ARP request from 192.168.0.77 for the device's factory address.
PEER_MAC = bytes.fromhex("020000000077")
ARP_REQUEST = (b"\xff" * 6 + PEER_MAC + b"\x08\x06" + bytes.fromhex("0001080006040001") +
               PEER_MAC + bytes([192, 168, 0, 77]) + b"\x00" * 6 + bytes([192, 168, 0, 3]))


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    r = Run(tmp_path_factory.mktemp("ctl"))
    r.wait_served()
    yield r
    r.stop()


def ctl(run, *args, timeout=30):
    return subprocess.run([CTL, run.sock, *args], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("args, status, out, err", [
    (["status"], 0, r"^ticks:\s+\d+\n(.*\n)*backend:\s+user\n", r"^$"),
    (["info", "tasks"], 0, r"^name\s+state\s+runs\s.*\nWdog\s+(IDLE|RUN|SCHEDULED)\s+\d+\s", r"^$"),
    (["info", "sockets"], 0, r"^tcp:\n.*\n0\s+LISTEN\s+http\s+80\s(.*\n)*udp:\n", r"^$"),
    (["info", "files"], 0, r"^names\s+address\s+length\s+type\n0 6\s+0x50000\s+\d+\s+HTM\n", r"^$"),
    (["info", "params"], 0, r"login_password:\s+\*\*\*\n", r"^$"),
    (["info", "version"], 0, r"^simulator: +\S+\nfirmware: +V1\.3\.005\n$", r"^$"),
    (["info", "registers"], 1, r"^$", r"unknown info word 'registers' \(tasks, timers,"),
    (["info"], 2, r"^$", r"missing WHAT"),
    (["ports"], 0, r"^P0\.31\.\.0 [-^v01Pp]{32}\n(P[1-3]\.31\.\.0 .{32}\n){3}P4\.31\.\.0 .{32}\n$", r"^$"),
    (["pin", "P0.3"], 0, r"^P0\.3 input [01]\n$", r"^$"),
    (["pin", "P2.0"], 0, r"^P2\.0 output [01]\n$", r"^$"),
    (["pin", "P2.0", "1"], 1, r"^$", r"P2\.0 is an output"),
    (["pin", "P1.2", "0"], 1, r"^$", r"P1\.2 is not a pin"),
    (["pin", "P1.2"], 1, r"^$", r"P1\.2 is not a pin of this package"),
    (["pin", "Q9"], 2, r"^$", r"'Q9' is no pin"),
    (["pin", "P0.3", "2"], 2, r"^$", r"the level is 0 or 1"),
    (["watch", "beeps"], 2, r"^$", r"ports, address or frames"),
    (["inject", "/nonexistent.pcap"], 1, r"^$", r"No such file"),
    (["step", "x"], 2, r"^$", r"whole number"),
    (["launch"], 2, r"^$", r"unknown command 'launch'"),
])
def test_each_command_answers_with_its_status(run, args, status, out, err):
    r = ctl(run, *args)
    assert r.returncode == status, r
    assert re.search(out, r.stdout), r.stdout
    assert re.search(err, r.stderr), r.stderr


def test_json_prints_the_replies_as_the_simulator_sends_them(run):
    r = ctl(run, "--json", "info", "heap")
    assert r.returncode == 0, r
    reply = json.loads(r.stdout)
    assert reply["ok"] is True and reply["heap"]["size"] == 9600


def test_no_simulator_and_no_arguments_are_usage_errors(tmp_path):
    r = subprocess.run([CTL, str(tmp_path / "none.sock"), "status"], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 2 and "no simulator serves" in r.stderr, r
    (tmp_path / "plain").write_text("")
    r = subprocess.run([CTL, str(tmp_path / "plain"), "status"], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 2 and "no simulator serves" in r.stderr, r
    r = subprocess.run([CTL], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and "missing SOCKET and COMMAND" in r.stderr, r
    r = subprocess.run([CTL, "--help"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and "watch frames" in r.stdout


def test_pin_sets_an_input_level(run):
    before = int(ctl(run, "pin", "P0.3").stdout.split()[-1])
    r = ctl(run, "pin", "P0.3", str(1 - before))
    assert r.returncode == 0 and r.stdout == f"P0.3 {1 - before}\n", r
    wait_for(lambda: ctl(run, "pin", "P0.3").stdout, lambda o: o == f"P0.3 input {1 - before}\n")
    # Setting the level it already has changes nothing.
    assert ctl(run, "pin", "P0.3", str(1 - before)).returncode == 0
    assert ctl(run, "pin", "P0.3").stdout == f"P0.3 input {1 - before}\n"
    assert ctl(run, "pin", "P0.3", str(before)).returncode == 0


def test_watch_ports_and_address_print_until_interrupted(run):
    for what, first in (("ports", r"^tick \d+\nP0\.31\.\.0 "), ("address", r"^192\.168\.0\.3\b")):
        p = subprocess.Popen([CTL, run.sock, "watch", what], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        lines = [p.stdout.readline() for _ in range(6 if what == "ports" else 1)]
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
        assert p.returncode == 0, err
        assert re.search(first, "".join(lines)), lines


def test_watch_frames_is_a_pcap_stream_that_tshark_reads(run):
    if shutil.which("tshark") is None:
        pytest.fail("tshark is missing: run scripts/install-deps")
    pipeline = subprocess.Popen(f"'{CTL}' '{run.sock}' watch frames | tshark -r - -c 3 -n",
                                shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    # Live traffic while the pipeline runs: fetches until tshark has read its three frames.
    for _ in range(50):
        run.curl("/0Menu.htm")
        if pipeline.poll() is not None:
            break
    out, err = pipeline.communicate(timeout=30)
    assert pipeline.returncode == 0, err
    frames = [line for line in out.splitlines() if line.strip()]
    assert len(frames) == 3, out
    assert all("192.168.0.3" in f for f in frames), out
    assert any("TCP" in f for f in frames), out


def write_pcap(path, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, frame in enumerate(frames):
            f.write(struct.pack("<IIII", i, 0, len(frame), len(frame)) + frame)


def test_inject_puts_the_frames_of_a_capture_file_into_the_device(run, tmp_path):
    pcap = tmp_path / "arp.pcap"
    write_pcap(pcap, [ARP_REQUEST, ARP_REQUEST])
    r = ctl(run, "inject", str(pcap))
    assert r.returncode == 0 and r.stdout == "2 frames injected, 2 taken by the controller\n", r
    arp = json.loads(ctl(run, "--json", "info", "arp").stdout)["arp"]["entries"]
    assert any(e["ip"] == "192.168.0.77" and e["mac"] == "02-00-00-00-00-77" for e in arp), arp

    # The same frames as Wireshark's tools save them (pcapng), and a file that is neither.
    if shutil.which("editcap") is None:
        pytest.fail("editcap is missing: run scripts/install-deps")
    pcapng = tmp_path / "arp.pcapng"
    subprocess.run(["editcap", "-F", "pcapng", str(pcap), str(pcapng)], check=True)
    r = ctl(run, "inject", str(pcapng))
    assert r.returncode == 0 and r.stdout.startswith("2 frames injected"), r
    (tmp_path / "junk.pcap").write_bytes(b"\x00" * 40)
    r = ctl(run, "inject", str(tmp_path / "junk.pcap"))
    assert r.returncode == 1 and "not a pcap or pcapng file" in r.stderr, r


def test_save_reset_and_quit(tmp_path):
    run = Run(tmp_path)
    try:
        run.wait_served()
        image = run.image
        before = image.stat().st_mtime_ns
        r = ctl(run, "save")
        assert r.returncode == 0 and r.stdout == "", r
        assert image.stat().st_mtime_ns != before

        runs = json.loads(ctl(run, "--json", "info", "tasks").stdout)["tasks"][0]["runs"]
        assert ctl(run, "reset").returncode == 0
        # The restart builds the task table afresh: Wdog counts its runs from zero again.
        wait_for(lambda: json.loads(ctl(run, "--json", "info", "tasks").stdout)["tasks"][0]["runs"],
                 lambda n: n < runs)

        r = ctl(run, "quit")
        assert r.returncode == 0, r
        assert run.proc.wait(timeout=20) == 0
        assert not os.path.exists(run.sock)
    finally:
        run.stop()


def test_pause_step_and_resume_control_simulated_time(run):
    r = ctl(run, "pause")
    assert r.returncode == 0, r
    paused_at = int(re.fullmatch(r"paused at tick (\d+)\n", r.stdout).group(1))
    try:
        assert re.search(r"^paused:\s+yes$", ctl(run, "status").stdout, re.M)
        r = ctl(run, "pause")
        assert r.returncode == 1 and "already paused" in r.stderr, r
        r = ctl(run, "step", "20")
        assert r.returncode == 0 and r.stdout == f"ticks {paused_at + 20}\n", r
        for bad in ("0", "-3", "1000001"):
            r = ctl(run, "step", bad)
            assert r.returncode == 1 and "\"ticks\" must be a whole number" in r.stderr, (bad, r)
        assert ctl(run, "--json", "status").stdout.count(f'"ticks": {paused_at + 20}') == 1
    finally:
        r = ctl(run, "resume")
    assert r.returncode == 0 and re.fullmatch(r"running at tick \d+\n", r.stdout), r
    r = ctl(run, "resume")
    assert r.returncode == 1 and "not paused" in r.stderr, r
    r = ctl(run, "step", "5")
    assert r.returncode == 1 and "not paused" in r.stderr, r


def test_trace_start_and_stop_write_a_value_change_dump(run, tmp_path):
    vcd = tmp_path / "pins.vcd"
    r = ctl(run, "trace", "start", str(vcd))
    assert r.returncode == 0 and r.stdout == "", r
    # The heartbeat LED toggles every 4 ticks: changes come in on their own.
    wait_for(lambda: vcd.stat().st_size if vcd.exists() else 0, lambda n: n > 0)
    r = ctl(run, "trace", "stop")
    assert r.returncode == 0, r
    text = vcd.read_text()
    assert "$enddefinitions $end" in text and re.search(r"\$var wire 1 \S+ P2\.0 \$end", text)
    r = ctl(run, "trace", "start", str(tmp_path / "missing" / "pins.vcd"))
    assert r.returncode == 1 and r.stderr.startswith("qalmore-ctl: trace: "), r
    r = ctl(run, "trace", "begin")
    assert r.returncode == 2 and "start FILE, or stop" in r.stderr, r
