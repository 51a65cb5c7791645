"""The display log of a short headless run: the Ethernet start-up turns the LED port's
pins 0 to 7 into outputs, and the heartbeat on pin 0 then shows in the port rows."""

import os
import re
import subprocess
import tempfile

P2_ROW = re.compile(r"^P2\.31\.\.0 -{18}\^{6}([01^v]{8})$")


def test_heartbeat_on_pin_0_changes_after_the_ethernet_startup():
    with tempfile.TemporaryDirectory() as work:
        run = subprocess.run(
            [os.environ["QALMORE_SIM"], "--headless", "--fast", "--ticks", "200",
             "--log-display", "--workdir", work],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        assert os.path.exists(os.path.join(work, "NIC.ini"))
    pins = [m.group(1) for m in map(P2_ROW.match, run.stdout.splitlines()) if m]
    assert pins, run.stdout[:2000]
    # Pins 7..1 show the start-up's result as outputs; pin 0 alternates.
    assert {p[:7] for p in pins} == {"0010011"}
    beats = [p[7] for p in pins]
    assert set(beats) == {"0", "1"}
    # Every 4 ticks over 200 ticks: about 50 changes, each reported.
    changes = sum(1 for a, b in zip(beats, beats[1:]) if a != b)
    assert changes >= 40, changes
