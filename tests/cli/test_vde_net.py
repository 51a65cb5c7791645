"""--net vde:URL as a user meets it: a URL that cannot be opened ends the run at once with one
line and status 2, a switch that is there is named open in the start-up block and on the
control socket, and a switch that goes away during the run is said in one line."""
import json
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

SIM = os.environ.get("QALMORE_SIM", "build/qalmore-sim")


def run(*args, **kw):
    return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=60, **kw)


@pytest.fixture
def switch(tmp_path):
    if shutil.which("vde_switch") is None:
        pytest.fail("vde_switch is missing: run scripts/install-deps")
    path = tmp_path / "switch"
    pid_file = tmp_path / "switch.pid"
    subprocess.run(["vde_switch", "--daemon", "--sock", str(path), "--pidfile", str(pid_file)],
                   check=True, timeout=30, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not (pid_file.exists() and pid_file.read_text().strip()):
        assert time.monotonic() < deadline, "vde_switch did not start"
        time.sleep(0.05)
    pid = int(pid_file.read_text())
    yield path, pid
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


@pytest.mark.parametrize("net,line", [
    ("vde:/nonexistent/switch",
     "qalmore-sim: cannot open VDE network 'vde:///nonexistent/switch': No such file or directory"),
    ("vde:vde:///nonexistent/switch",
     "qalmore-sim: cannot open VDE network 'vde:///nonexistent/switch': No such file or directory"),
    ("vde:nosuchmodule://x",
     "qalmore-sim: cannot open VDE network 'nosuchmodule://x': vdeplug has no module for "
     "'nosuchmodule://' (Protocol not supported)"),
    ("vde:", "qalmore-sim: --net vde: needs a URL or the path of a switch"),
])
def test_a_network_that_cannot_be_opened_ends_the_run_with_status_2(tmp_path, net, line):
    r = run("--headless", "--workdir", str(tmp_path), "--net", net, "--ticks", "100")
    assert r.returncode == 2, r
    assert r.stderr.splitlines() == [line]
    # The run never began: no image was written.
    assert not (tmp_path / "FLASH_LPC23XX.ini").exists()


def control(path, request):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(str(path))
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
    return json.loads(data)


def test_an_open_switch_is_named_and_its_loss_said(tmp_path, switch):
    path, switch_pid = switch
    work = tmp_path / "work"
    work.mkdir()
    ctl = tmp_path / "control"
    err = open(tmp_path / "sim.err", "w")
    p = subprocess.Popen([SIM, "--headless", "--workdir", str(work), "--net", f"vde:{path}",
                          "--control", str(ctl)], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=err)
    try:
        def errors():
            return (tmp_path / "sim.err").read_text()
        deadline = time.monotonic() + 20
        while "stop: Ctrl+C" not in errors():
            assert p.poll() is None and time.monotonic() < deadline, errors()
            time.sleep(0.05)
        assert f"  network: VDE network vde://{path} (open)" in errors().splitlines(), errors()
        status = control(ctl, {"cmd": "status"})
        assert (status["backend"], status["backend_open"]) == ("vde", True), status

        os.kill(switch_pid, signal.SIGTERM)
        lost = (f"qalmore-sim: VDE network 'vde://{path}' was closed by its switch; the device "
                "runs without a network")
        deadline = time.monotonic() + 10
        while lost not in errors().splitlines():
            assert time.monotonic() < deadline, errors()
            time.sleep(0.05)
        assert control(ctl, {"cmd": "status"})["backend_open"] is False
        assert p.poll() is None  # the run goes on
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=20) == 0
        err.close()
