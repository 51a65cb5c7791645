"""The README's recipe for debugging the firmware with gdb, run as gdb's batch mode runs it:
a start paused, a breakpoint in the HTTP server's request handler that a curl fetch stops
at, and a run that goes on after continue."""
import os
import re
import shutil
import subprocess
import time

import pytest

from monitor_run import CTL, IMAGE, SIM, free_port, wait_for


def test_gdb_stops_in_the_http_request_handler_and_the_run_goes_on(tmp_path):
    if shutil.which("gdb") is None:
        pytest.fail("gdb is missing: run scripts/install-deps")
    shutil.copy(IMAGE, tmp_path / "FLASH_LPC23XX.ini")
    sock = str(tmp_path / "control.sock")
    port = free_port()
    url = f"http://127.0.0.1:{port}/0Menu.htm"
    gdb = subprocess.Popen(
        ["gdb", "-batch", "-nx",
         "-ex", "set pagination off", "-ex", "set confirm off",
         "-ex", "break http_serve_get", "-ex", "run",
         "-ex", "bt 4", "-ex", "delete", "-ex", "continue",
         "--args", SIM, "--headless", "--quiet", "--workdir", str(tmp_path), "--control", sock,
         "--net", f"user,hostfwd=tcp:127.0.0.1:{port}-:80", "--paused"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    fetch = None
    try:
        wait_for(lambda: os.path.exists(sock) or gdb.poll() is not None, bool, timeout=60)
        assert gdb.poll() is None, gdb.communicate()[0]
        # A reproducible start: exactly 40 ticks, then time runs.
        step = subprocess.run([CTL, sock, "step", "40"], capture_output=True, text=True, timeout=60)
        assert step.returncode == 0 and step.stdout == "ticks 40\n", step
        assert subprocess.run([CTL, sock, "resume"], capture_output=True, timeout=30).returncode == 0

        # The fetch waits while gdb holds the device at the breakpoint, and gets its page
        # once gdb has gone on.
        fetch = subprocess.Popen(["curl", "-sS", "-m", "60", url], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        page, err = fetch.communicate(timeout=90)
        assert fetch.returncode == 0 and b"</html>" in page.lower(), err
        again = subprocess.run(["curl", "-sS", "-m", "20", url], capture_output=True, timeout=30)
        assert again.returncode == 0 and again.stdout == page

        assert subprocess.run([CTL, sock, "quit"], capture_output=True, timeout=30).returncode == 0
        out, _ = gdb.communicate(timeout=60)
    finally:
        for p in (fetch, gdb):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
    # The stop shows the request's target, and the way there from the web server's listener.
    assert re.search(r'hit Breakpoint 1, .*http_serve_get \(.*target=.*"0Menu\.htm HTTP/1\.1', out), out
    assert re.search(r"^#\d+ .*http_listener \(", out, re.M), out
    assert out.count("hit Breakpoint 1, ") == 1, out
    assert re.search(r"^\[Inferior 1 \(process \d+\) exited normally\]$", out, re.M), out
