"""The simulator on the user-mode network, as a user without privileges runs it: no
namespace, no interface, real clients on this host's loopback reaching the device through
the forwards. As root the simulator runs as `nobody` (runuser), so that nothing in the run
leans on root; as another user it runs as that user."""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_USER = "nobody"
LOGIN, PASSWORD = "ADMIN", "kBrovan"  # the factory login of the menu and FTP


def loopback_address():
    """A loopback address of this run's own (all of 127.0.0.0/8 reaches this host). The
    device offers the same passive FTP ports in every run, and the user-mode network
    forwards each on the control connection's host address: on an address of its own a
    run's forwards meet no other simulator's, nor the host's connections on 127.0.0.1."""
    import random
    return "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                             random.randint(1, 254))


def free_ports(host, count):
    """`count` different TCP ports on `host` that nothing listens on now (held together
    while they are chosen: one released at once may be handed out again)."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind((host, 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def default_image():
    path = os.path.join(os.path.dirname(os.path.dirname(os.environ["QALMORE_FLASH"])), "web",
                        "FLASH_LPC23XX.ini")
    assert os.path.exists(path), f"{path} is missing: the build packs it"
    return path


def require():
    for name in ("QALMORE_SIM", "QALMORE_FLASH"):
        if name not in os.environ:
            pytest.fail(f"{name} is not set: run the tests through ctest")
    if os.geteuid() == 0 and shutil.which("runuser") is None:
        pytest.fail("runuser is missing (util-linux)")


class UserNet:
    """One simulator on the user-mode network, with forwards on free loopback ports."""

    def __init__(self, name, services=None, web_port=None, host=None):
        require()
        self.dir = tempfile.mkdtemp(prefix=f"qalmore-{name}-")
        os.chmod(self.dir, 0o755)
        self.workdir = os.path.join(self.dir, "run")
        os.mkdir(self.workdir)
        self.image = os.path.join(self.workdir, "FLASH_LPC23XX.ini")
        shutil.copy(default_image(), self.image)
        if services is not None:
            subprocess.run([os.environ["QALMORE_FLASH"], "set-user", self.image, "--services",
                            "%02X" % services], check=True, capture_output=True)
        self.host = host or loopback_address()
        ports = free_ports(self.host, 3)
        self.web_port = web_port or ports[0]
        self.telnet_port, self.ftp_port = ports[1:]
        self.err_path = os.path.join(self.dir, "sim.err")
        self.proc = None
        self.pid = None

    def forwards(self):
        return (f"user,hostfwd=tcp:{self.host}:{self.web_port}-:80,"
                f"hostfwd=tcp:{self.host}:{self.telnet_port}-:23,"
                f"hostfwd=tcp:{self.host}:{self.ftp_port}-:21")

    def start(self, *extra):
        sim = os.environ["QALMORE_SIM"]
        if os.geteuid() == 0:
            # A copy beside the run: the build tree may lie where that user cannot go.
            sim = shutil.copy(sim, os.path.join(self.dir, "qalmore-sim"))
            os.chmod(sim, 0o755)
        cmd = [sim, "--headless", "--workdir", self.workdir, "--net", self.forwards(), *extra]
        if os.geteuid() == 0:
            user = pwd.getpwnam(SIM_USER)
            for path in (self.workdir, self.image):
                os.chown(path, user.pw_uid, user.pw_gid)
            cmd = ["runuser", "-u", SIM_USER, "--"] + cmd
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        # The start-up block names the simulator's own process id (under runuser it is not
        # the one Popen knows).
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            m = re.search(r"stop: Ctrl\+C or kill (\d+)", self.errors())
            if m:
                self.pid = int(m.group(1))
                return
            assert self.proc.poll() is None, self.errors()
            time.sleep(0.05)
        raise AssertionError("no start-up block: " + self.errors())

    def errors(self):
        with open(self.err_path) as f:
            return f.read()

    def sim_uid(self):
        with open(f"/proc/{self.pid}/status") as f:
            return int(re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1))

    def url(self, path="/"):
        return f"http://{self.host}:{self.web_port}{path}"

    def curl(self, path="/", *args, timeout=10):
        return subprocess.run(["curl", "-sS", "-m", str(timeout), *args, self.url(path)],
                              capture_output=True, timeout=timeout + 5)

    def wait_served(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.curl("/0Menu.htm", timeout=3)
            if r.returncode == 0 and r.stdout:
                return
            time.sleep(0.2)
        raise AssertionError("the web server did not answer on %s:%d\n%s"
                             % (self.host, self.web_port, self.errors()))

    def stop(self):
        if self.proc is None:
            return
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        self.proc = None

    def finish(self, failed):
        self.stop()
        if failed:
            artifacts = os.environ.get("QALMORE_ARTIFACTS")
            if artifacts:
                target = os.path.join(artifacts, os.path.basename(self.dir))
                shutil.copytree(self.dir, target, dirs_exist_ok=True,
                                ignore=shutil.ignore_patterns("chromium-profile"))
        shutil.rmtree(self.dir, ignore_errors=True)


def telnet_session(port, lines, seconds=8, host="127.0.0.1"):
    """The real telnet client, fed `lines` one after the other; what it printed."""
    script = "".join(f"sleep 1; echo '{line}'; " for line in lines) + f"sleep {seconds}"
    r = subprocess.run(f"({script}) | telnet {host} {port}", shell=True,
                       capture_output=True, timeout=len(lines) + seconds + 20)
    return r.stdout.decode("latin-1")
