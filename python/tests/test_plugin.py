"""The pytest plugin, in pytest runs of their own: the fixtures' scopes, the options, the
device log in a failing test's report, and no simulator left after Ctrl+C."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import inner_env
from test_device import gone

PLUGIN = ["-p", "qalmore.plugin", "-p", "no:cacheprovider"]


def pids_in(path):
    with open(path) as f:
        return [int(line) for line in f.read().split()]


def test_a_fresh_device_per_test_and_one_per_module_with_the_marker(pytester, tmp_path):
    record = tmp_path / "pids"
    pytester.makepyfile(
        test_fresh=f"""
            def test_one(qalmore_device):
                open({str(record)!r}, "a").write("fresh %d\\n" % qalmore_device.pid)

            def test_two(qalmore_device):
                open({str(record)!r}, "a").write("fresh %d\\n" % qalmore_device.pid)
        """,
        test_shared=f"""
            import pytest
            pytestmark = pytest.mark.qalmore(scope="module")

            def test_one(qalmore_device):
                open({str(record)!r}, "a").write("shared %d\\n" % qalmore_device.pid)

            def test_two(qalmore_device):
                open({str(record)!r}, "a").write("shared %d\\n" % qalmore_device.pid)

            @pytest.mark.qalmore(scope="module", fast=True)
            def test_other_options(qalmore_device):
                open({str(record)!r}, "a").write("fast %d\\n" % qalmore_device.pid)
        """)
    result = pytester.runpytest_subprocess(*PLUGIN)
    result.assert_outcomes(passed=5)
    lines = [line.split() for line in record.read_text().splitlines()]
    fresh = [int(p) for kind, p in lines if kind == "fresh"]
    shared = [int(p) for kind, p in lines if kind == "shared"]
    fast = [int(p) for kind, p in lines if kind == "fast"]
    assert len(set(fresh)) == 2
    assert len(shared) == 2 and len(set(shared)) == 1
    assert fast[0] not in shared
    assert all(gone(p) for p in fresh + shared + fast)


def test_a_failing_test_shows_the_device_log(pytester):
    pytester.makepyfile(test_page="""
        def test_menu_is_missing(qalmore_device):
            assert qalmore_device.get("/0Menu.htm").status == 404

        def test_menu_is_there(qalmore_device):
            assert qalmore_device.get("/0Menu.htm").status == 200
    """)
    result = pytester.runpytest_subprocess(*PLUGIN)
    result.assert_outcomes(passed=1, failed=1)
    out = result.stdout.str()
    result.stdout.fnmatch_lines(["*qalmore device log: test_menu_is_missing (pid *)*",
                                 "qalmore-sim *, firmware V1.3.005",
                                 "*stop: Ctrl+C or kill *; the flash image is then saved"])
    assert "qalmore device log: test_menu_is_there" not in out


@pytest.mark.parametrize("option, make, expected", [
    ("--qalmore-sim", "sim", ["*the simulator ended at start with status 2*",
                              "*fake simulator: no thanks*"]),
    ("--qalmore-image", "image", ["*the simulator ended at start with status 2*",
                                  "*has 1000 bytes, not 524288*"]),
], ids=["sim", "image"])
def test_the_options_choose_the_simulator_and_the_image(pytester, fake_sim, tmp_path, option,
                                                        make, expected):
    if make == "sim":
        path = fake_sim('echo "fake simulator: no thanks" >&2; exit 2')
    else:
        path = tmp_path / "short.ini"
        path.write_bytes(b"\xff" * 1000)
    pytester.makepyfile(test_start="""
        def test_start(qalmore_device):
            pass
    """)
    args = [option, str(path)]
    if make == "sim":  # the fake has no demo image beside it
        args += ["--qalmore-image", os.path.join(os.path.dirname(os.environ["QALMORE_SIM"]),
                                                 "web", "FLASH_LPC23XX.ini")]
    result = pytester.runpytest_subprocess(*PLUGIN, *args)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(expected)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGKILL], ids=["SIGINT", "SIGKILL"])
def test_an_interrupted_run_leaves_no_simulator_running(tmp_path, signum):
    record = tmp_path / "pids"
    test_file = tmp_path / "test_long.py"
    test_file.write_text(f"""
import pytest, time
import qalmore

@pytest.mark.qalmore(scope="module")
def test_long(qalmore_device, qalmore_factory):
    other = qalmore_factory()
    loose = qalmore.Device()  # no fixture ends this one
    with open({str(record)!r}, "w") as f:
        f.write("%d %d %d\\n" % (qalmore_device.pid, other.pid, loose.pid))
    time.sleep(120)
""")
    inner = subprocess.Popen([sys.executable, "-m", "pytest", *PLUGIN, "-q", str(test_file)],
                             cwd=tmp_path, env=inner_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 60
        while not (record.exists() and record.read_text().endswith("\n")):
            assert inner.poll() is None, inner.stdout.read()
            assert time.monotonic() < deadline, "the inner test started no devices"
            time.sleep(0.1)
        pids = pids_in(record)
        assert not any(gone(p) for p in pids)
        inner.send_signal(signum)
        out, _ = inner.communicate(timeout=60)
    finally:
        if inner.poll() is None:
            inner.kill()
            inner.wait()
    if signum == signal.SIGINT:
        assert inner.returncode == 2, out  # pytest's status for an interrupted run
        assert "KeyboardInterrupt" in out
        assert [p for p in pids if not gone(p)] == []
    else:
        # Killed, pytest cleans nothing up: the kernel tells each simulator (SIGTERM).
        deadline = time.monotonic() + 30
        while [p for p in pids if not gone(p)] and time.monotonic() < deadline:
            time.sleep(0.1)
        assert [p for p in pids if not gone(p)] == []
