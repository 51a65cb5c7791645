"""What qalmore-sim says at start: the start-up block on standard error, --quiet, the end
of the options, and the fall-back to headless when the display named does not answer."""
import os
import re
import subprocess

import pytest

SIM = os.environ.get("QALMORE_SIM", "build/qalmore-sim")
IMAGE_SIZE = 524288


def run(*args, env_changes=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(env_changes or {})
    return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=60, env=env)


def block(stderr):
    lines = stderr.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("qalmore-sim ")]
    assert len(starts) == 1, stderr
    return lines[starts[0]:starts[0] + 5]


def test_block_names_version_image_address_network_and_stop(tmp_path):
    r = run("--headless", "--fast", "--ticks", "60", "--log-display", "--workdir", str(tmp_path))
    assert r.returncode == 0, r.stderr
    version = run("--version").stdout.split()[1]
    head, image, device, network, stop = block(r.stderr)
    assert head == f"qalmore-sim {version}, firmware V1.3.005"
    assert image == f"  image: {tmp_path}/FLASH_LPC23XX.ini (none yet: the flash starts erased)"
    # An erased flash gives the factory address.
    assert device == "  device: IP 192.168.0.3, MAC 00-00-00-00-00-00"
    assert network.startswith("  network: none")
    assert re.fullmatch(r"  stop: Ctrl\+C or kill \d+; the flash image is then saved "
                        r"\(the run ends by itself after 60 ticks\)", stop), stop
    # Standard output keeps only the display stream.
    assert all(line.startswith(("P", "address ")) for line in r.stdout.splitlines()), r.stdout

    # The image saved by that run is named without the note.
    r = run("--headless", "--fast", "--ticks", "60", "--workdir", str(tmp_path))
    assert block(r.stderr)[1] == f"  image: {tmp_path}/FLASH_LPC23XX.ini"


def test_quiet_prints_no_block(tmp_path):
    r = run("--headless", "--quiet", "--fast", "--ticks", "60", "--workdir", str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""


@pytest.mark.parametrize("args,code,message", [
    (["--headless", "--fast", "--ticks", "5", "--quiet", "--workdir", "{dir}", "--"], 0, ""),
    (["--workdir", "{dir}", "--", "--headless"], 2,
     "qalmore-sim: unexpected argument '--headless' (see --help)\n"),
    (["--quiet", "--", "extra"], 2, "qalmore-sim: unexpected argument 'extra' (see --help)\n"),
])
def test_double_dash_ends_the_options(tmp_path, args, code, message):
    r = run(*[a.replace("{dir}", str(tmp_path)) for a in args])
    assert r.returncode == code, r.stderr
    assert r.stderr == message


@pytest.mark.skipif(os.environ.get("QALMORE_WITH_WINDOW") != "1",
                    reason="qalmore-sim is built without its window")
def test_an_unreachable_display_falls_back_to_headless(tmp_path):
    r = run("--fast", "--ticks", "20", "--log-display", "--quiet", "--workdir", str(tmp_path),
            env_changes={"DISPLAY": ":97531"})
    assert r.returncode == 0, r.stderr
    assert r.stderr == "qalmore-sim: no X server answers on DISPLAY=:97531; running headless\n"
    assert "P0.31..0 " in r.stdout
    assert (tmp_path / "FLASH_LPC23XX.ini").stat().st_size == IMAGE_SIZE
    # A headless run puts no board picture into the work directory.
    assert not (tmp_path / "LPC23XX.bmp").exists()
