"""Stopping and reopening the bridge from inside a simulator command while its receive
thread is busy delivering a flood: the controller start-up after each device reset
reopens the interface inside SIM_TICK. A deadlock would leave the probe hanging."""

import os
import subprocess

ROUNDS = 25


def test_reopening_inside_a_command_under_a_flood_never_deadlocks(bare_lab):
    lab = bare_lab
    flood = lab.flood(seconds=60)
    try:
        probe = subprocess.run(
            ["ip", "netns", "exec", lab.dev_ns, os.environ["QALMORE_NIC_PROBE"], "reopen", lab.dev_if,
             lab.workdir, str(ROUNDS)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        flood.kill()
        flood.wait(timeout=10)
    assert probe.returncode == 0, probe.stderr
    fields = probe.stdout.split()
    counts = dict(zip(fields[0::2], map(int, fields[1::2])))
    assert counts["rounds"] == ROUNDS
    assert counts["opens"] == ROUNDS
    # The receive thread was delivering frames throughout.
    assert counts["delivered"] > ROUNDS, probe.stdout
    assert counts["accepted"] > 0, probe.stdout
