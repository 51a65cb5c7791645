"""qalmore-sim as a user runs it: options, exit status, the display log, the saved image."""
import os
import signal
import subprocess
import time

import pytest

SIM = os.environ.get("QALMORE_SIM", "build/qalmore-sim")
IMAGE_SIZE = 524288


def run(*args, **kw):
    return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=60, **kw)


def test_help_lists_the_options_and_exits_0():
    r = run("--help")
    assert r.returncode == 0
    for option in ("--headless", "--workdir", "--ticks", "--fast", "--log-display", "--on-reset",
                   "--nic", "--list-nics", "--capture", "--paused", "--trace"):
        assert option in r.stdout


def test_version():
    r = run("--version")
    assert r.returncode == 0
    assert r.stdout.startswith("qalmore-sim ")


@pytest.mark.parametrize("args,message", [
    (["--bogus"], "unknown option"),
    (["--ticks", "none"], "--ticks"),
    (["--on-reset", "reboot"], "--on-reset"),
    (["--workdir", "/nonexistent/dir"], "not a directory"),
    (["--nic"], "--nic"),
    (["--capture", "/nonexistent/dir/frames.pcap"], "--capture"),
])
def test_usage_errors_exit_2_with_one_line(args, message):
    r = run(*args)
    assert r.returncode == 2
    assert message in r.stderr
    assert len(r.stderr.strip().splitlines()) == 1


def port_blocks(stdout):
    """The five-row blocks that --log-display prints after each ports message."""
    rows = [line for line in stdout.splitlines() if line.startswith("P")]
    assert len(rows) % 5 == 0
    return [rows[i:i + 5] for i in range(0, len(rows), 5)]


def test_fast_run_reports_the_ports_and_saves_an_erased_image(tmp_path):
    r = run("--headless", "--fast", "--ticks", "200", "--log-display", "--workdir", str(tmp_path))
    assert r.returncode == 0, r.stderr
    blocks = port_blocks(r.stdout)
    assert blocks, "the first tick reports the ports"
    assert [row[:9] for row in blocks[0]] == [f"P{p}.31..0 " for p in range(5)]
    image = (tmp_path / "FLASH_LPC23XX.ini").read_bytes()
    assert len(image) == IMAGE_SIZE


def test_heartbeat_on_p2_pin_0_changes_every_4_ticks(tmp_path):
    r = run("--headless", "--fast", "--ticks", "200", "--log-display", "--workdir", str(tmp_path))
    assert r.returncode == 0, r.stderr
    p2 = [block[2][-1] for block in port_blocks(r.stdout)]
    # Once the LED port is an output, pin 0 alternates: 200 ticks give about 50 changes.
    changes = sum(1 for a, b in zip(p2, p2[1:]) if a != b and a in "01" and b in "01")
    assert changes >= 45, p2


def test_sigterm_ends_the_run_normally_and_saves_the_image(tmp_path):
    p = subprocess.Popen([SIM, "--headless", "--workdir", str(tmp_path)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    assert (tmp_path / "FLASH_LPC23XX.ini").stat().st_size == IMAGE_SIZE


def test_an_existing_image_survives_a_run(tmp_path):
    image = bytearray(b"\xff" * IMAGE_SIZE)
    image[0x50000:0x50004] = b"ABCD"
    (tmp_path / "FLASH_LPC23XX.ini").write_bytes(bytes(image))
    r = run("--headless", "--fast", "--ticks", "20", "--workdir", str(tmp_path))
    assert r.returncode == 0
    assert (tmp_path / "FLASH_LPC23XX.ini").read_bytes()[0x50000:0x50004] == b"ABCD"


def test_a_run_without_an_interface_saves_nic_ini_as_none(tmp_path):
    r = run("--headless", "--fast", "--ticks", "5", "--workdir", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "NIC.ini").read_bytes() == b"\x00"


@pytest.mark.parametrize("choice", [["--nic", "qalmore-no-such-nic"],
                                    ["--net", "pcap:qalmore-no-such-nic"]])
def test_a_headless_run_on_an_interface_that_does_not_exist_is_refused(tmp_path, choice):
    # Nobody could pick another one without the window: the run would go on without a network.
    (tmp_path / "NIC.ini").write_bytes(b"7")
    image = b"\xff" * IMAGE_SIZE
    (tmp_path / "FLASH_LPC23XX.ini").write_bytes(image)
    r = run("--headless", "--fast", "--ticks", "5", "--workdir", str(tmp_path), *choice)
    assert r.returncode == 2
    assert r.stderr == ("qalmore-sim: there is no network interface 'qalmore-no-such-nic' "
                        "(qalmore-sim --list-nics lists them)\n")
    assert (tmp_path / "NIC.ini").read_bytes() == b"7"
    assert (tmp_path / "FLASH_LPC23XX.ini").read_bytes() == image


def test_list_nics_numbers_the_interfaces(tmp_path):
    r = run("--list-nics")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines, "libpcap lists at least the loopback interface"
    for number, line in enumerate(lines):
        n, name, description = line.split("\t")
        assert int(n) == number
        assert name and description
