"""The pin trace (--trace, and the control socket's trace requests), read back with the
waveform tools people use: sigrok-cli and GTKWave's vcd2fst."""
import os
import shutil
import subprocess

import pytest

from test_control import SIM, Run, ControlError

IMAGE_SIZE = 524288
STEPS_PER_TICK = 50  # of 1 ms each


def need(tool):
    if shutil.which(tool) is None:
        pytest.fail(f"{tool} is missing (scripts/install-deps installs it)")


def samples(trace, channel):
    """The channel's value at every 1 ms sample, as sigrok-cli reads the file."""
    need("sigrok-cli")
    r = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", str(trace), "-C", channel,
                        "-O", "csv:header=false:dedup=false"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    values = [line for line in r.stdout.splitlines() if line in ("0", "1")]
    assert values, r.stdout[:500]
    return values


def refusal(c, **fields):
    """The error text of a trace request that must be refused."""
    with pytest.raises(ControlError) as refused:
        c.request("trace", **fields)
    return str(refused.value)


def edges(values):
    return [i for i in range(1, len(values)) if values[i] != values[i - 1]]


def fast_run(tmp_path, name, *extra):
    trace = tmp_path / name
    r = subprocess.run([SIM, "--headless", "--fast", "--ticks", "200", "--quiet",
                        "--workdir", str(tmp_path), "--trace", str(trace), *extra],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return trace


def test_the_heartbeat_in_sigrok_cli_repeats_byte_for_byte_and_converts_to_fst(tmp_path):
    first = fast_run(tmp_path, "first.vcd")
    heartbeat = samples(first, "P2.0")
    assert len(heartbeat) == 200 * STEPS_PER_TICK
    found = edges(heartbeat)
    # The watchdog task turns the LED every 4 ticks, from the first tick on.
    assert 48 <= len(found) <= 51
    assert all(b - a == 4 * STEPS_PER_TICK for a, b in zip(found[1:], found[2:]))
    assert samples(first, "LED0")[found[-1]:] == heartbeat[found[-1]:]

    assert fast_run(tmp_path, "second.vcd").read_bytes() == first.read_bytes()

    need("vcd2fst")
    fst = tmp_path / "first.fst"
    r = subprocess.run(["vcd2fst", str(first), str(fst)], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and fst.stat().st_size > 0
    assert "error" not in (r.stdout + r.stderr).lower()


def test_a_run_in_real_time_traces_what_a_fast_run_traces(tmp_path):
    # Idle, a real-time run sleeps over the ticks that only count or blink the heartbeat and
    # runs them when it wakes; in simulated time nothing of that may show.
    traces = []
    for mode in ([], ["--fast"]):
        workdir = tmp_path / ("fast" if mode else "paced")
        workdir.mkdir()
        trace = workdir / "run.vcd"
        r = subprocess.run([SIM, "--headless", "--ticks", "60", "--quiet", "--workdir",
                            str(workdir), "--trace", str(trace), *mode],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        traces.append(trace)
    assert traces[0].read_bytes() == traces[1].read_bytes()
    assert len(edges(samples(traces[0], "P2.0"))) >= 14


def test_a_toggle_through_the_control_socket_shows_at_its_tick(tmp_path):
    trace = tmp_path / "toggle.vcd"
    run = Run(tmp_path, "--paused", "--fast", "--trace", str(trace))
    try:
        with run.client() as c:
            c.request("step", ticks=30)
            before = c.ports()[0]["levels"] >> 3 & 1
            c.toggle(0, 3)
            c.request("step", ticks=10)
            c.request("trace", action="stop")
    finally:
        assert run.stop() == 0
    values = samples(trace, "P0.3")
    assert values[0] == str(before)
    found = edges(values)
    assert len(found) == 1
    assert 30 * STEPS_PER_TICK <= found[0] < 31 * STEPS_PER_TICK


def test_a_device_reset_shows_on_the_reset_wire(tmp_path):
    trace = tmp_path / "reset.vcd"
    run = Run(tmp_path, "--paused", "--fast", "--trace", str(trace))
    try:
        with run.client() as c:
            c.request("step", ticks=20)
            c.reset()
            c.request("step", ticks=5)
    finally:
        assert run.stop() == 0
    reset = samples(trace, "reset")
    assert reset[0] == "0" and reset[-1] == "0"
    raised = edges(reset)
    assert len(raised) == 2 and reset[raised[0]] == "1"
    assert 20 * STEPS_PER_TICK <= raised[0] < raised[1] < 22 * STEPS_PER_TICK


def test_trace_requests_start_and_stop_and_refuse_what_cannot_be_written(tmp_path):
    run = Run(tmp_path, "--fast")
    image = tmp_path / "FLASH_LPC23XX.ini"
    try:
        with run.client() as c:
            c.save()
            saved = image.read_bytes()
            middle = tmp_path / "middle.vcd"
            started = c.request("trace", action="start", file=str(middle))
            assert started["file"] == str(middle)
            cases = [
                ({"action": "start", "file": str(tmp_path / "other.vcd")}, "runs already"),
                ({"action": "pause"}, '"action" must be'),
                ({}, '"action" must be'),
            ]
            for fields, error in cases:
                assert error in refusal(c, **fields), fields
            stopped = c.request("trace", action="stop")
            assert stopped["ticks"] >= started["ticks"]
            cases = [
                ({"action": "stop"}, "no trace runs"),
                ({"action": "start", "file": str(tmp_path / "no" / "such" / "dir.vcd")},
                 "No such file or directory"),
                ({"action": "start", "file": str(tmp_path)}, "Is a directory"),
                ({"action": "start", "file": str(image)}, "a file the run uses"),
                ({"action": "start"}, '"file" must name'),
                ({"action": "start", "file": ""}, '"file" must name'),
            ]
            for fields, error in cases:
                assert error in refusal(c, **fields), fields
            assert image.read_bytes() == saved
            assert c.status()["ok"]
    finally:
        assert run.stop() == 0
    need("vcd2fst")
    r = subprocess.run(["vcd2fst", str(middle), str(tmp_path / "middle.fst")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    # Started mid-run: the first values are stamped at the tick it began in.
    assert int(middle.read_text().split("\n#", 1)[1].split("\n", 1)[0]) >= \
        started["ticks"] * STEPS_PER_TICK


@pytest.mark.parametrize("target,message", [
    ("no/such/dir/t.vcd", "cannot write --trace file"),
    (".", "cannot write --trace file"),
    ("FLASH_LPC23XX.ini", "which the run uses"),
])
def test_a_trace_file_that_cannot_be_written_ends_the_run_at_once(tmp_path, target, message):
    image = tmp_path / "FLASH_LPC23XX.ini"
    image.write_bytes(b"\x5a" * IMAGE_SIZE)
    r = subprocess.run([SIM, "--headless", "--fast", "--ticks", "5", "--workdir", str(tmp_path),
                        "--trace", os.path.join(str(tmp_path), target)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2
    assert message in r.stderr and len(r.stderr.strip().splitlines()) == 1
    assert image.read_bytes() == b"\x5a" * IMAGE_SIZE
