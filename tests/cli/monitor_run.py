"""A simulator with a control socket on the user-mode network, for the monitor's and
qalmore-ctl's tests: curl reaches its web server through a forward on a free loopback port."""
import os
import shutil
import socket
import subprocess
import sys
import time

SIM = os.environ.get("QALMORE_SIM", "build/qalmore-sim")
BUILD = os.environ.get("QALMORE_BUILD_DIR", os.path.dirname(os.path.abspath(SIM)))
FLASH = os.path.join(BUILD, "tools", "qalmore-flash")
CTL = os.path.join(BUILD, "tools", "qalmore-ctl")
IMAGE = os.path.join(BUILD, "web", "FLASH_LPC23XX.ini")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from qalmore_control import Control  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    """A simulator with a control socket, on the user-mode network with a web forward."""

    def __init__(self, workdir, image=IMAGE, *extra):
        self.workdir = workdir
        self.image = workdir / "FLASH_LPC23XX.ini"
        if image is not None:
            shutil.copy(image, self.image)
        self.sock = str(workdir / "control.sock")
        self.web_port = free_port()
        self.err = open(workdir / "sim.err", "w")
        self.proc = subprocess.Popen(
            [SIM, "--headless", "--workdir", str(workdir), "--control", self.sock,
             "--net", f"user,hostfwd=tcp:127.0.0.1:{self.web_port}-:80", *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        self.control = Control(self.sock)

    def url(self, path):
        return f"http://127.0.0.1:{self.web_port}{path}"

    def curl(self, path, *args):
        return subprocess.run(["curl", "-sS", "-m", "10", *args, self.url(path)],
                              capture_output=True, timeout=20)

    def wait_served(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            r = self.curl("/0Menu.htm")
            if r.returncode == 0 and r.stdout:
                return
            time.sleep(0.2)
        raise AssertionError("the web server did not answer: " + self.errors())

    def errors(self):
        with open(self.workdir / "sim.err") as f:
            return f.read()

    def stop(self):
        self.control.close()
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        return self.proc.returncode


def wait_for(what, predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if predicate(value):
            return value
        assert time.monotonic() < deadline, f"not reached in {timeout} s: {value}"
        time.sleep(0.05)
