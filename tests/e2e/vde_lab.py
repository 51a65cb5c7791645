"""The VDE lab: one network namespace of the module's own, a vde_switch in a folder of its
own, simulators plugged into the switch with --net vde:PATH, and a tap in the namespace
plugged into the same switch by vde_plug, where the real clients run. The switch and the
simulators run as an unprivileged user (runuser), as they would for anyone without root;
only the tap needs root. All traffic stays on the switch and inside the namespace."""

import os
import pwd
import re
import secrets
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest

from lab import run

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"
TELNET_CLIENT = os.path.join(HERE, "telnet_client.py")
FLEET = os.path.join(HERE, "..", "..", "tools", "qalmore-fleet")
RUN_USER = "nobody"
TAP_ADDRESS = "192.168.0.1/23"  # the factory gateway
LOGIN, PASSWORD = "ADMIN", "kBrovan"  # the factory login of the menu and FTP


def require():
    if os.geteuid() != 0:
        pytest.skip("lab skipped: needs root for network namespaces and the tap")
    for tool in ("ip", "vde_switch", "vde_plug", "runuser"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing: run scripts/install-deps")
    for name in ("QALMORE_SIM", "QALMORE_FLASH"):
        if name not in os.environ:
            pytest.fail(f"{name} is not set: run the lab through ctest")


def default_image():
    path = os.path.join(os.path.dirname(os.path.dirname(os.environ["QALMORE_FLASH"])), "web",
                        "FLASH_LPC23XX.ini")
    assert os.path.exists(path), f"{path} is missing: the build packs it"
    return path


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Device:
    """One simulator on the switch, in a work directory of its own."""

    def __init__(self, lab, name, ip, mac, device_name, image=None):
        self.lab, self.name, self.ip, self.mac = lab, name, ip, mac
        self.workdir = os.path.join(lab.dir, name)
        os.mkdir(self.workdir)
        self.image = os.path.join(self.workdir, "FLASH_LPC23XX.ini")
        shutil.copy(image or default_image(), self.image)
        flash = os.environ["QALMORE_FLASH"]
        run(flash, "set-network", self.image, "--mac", mac, "--ip", ip)
        run(flash, "set-user", self.image, "--device-name", device_name)
        self.err_path = os.path.join(lab.dir, f"{name}.err")
        self.proc = None
        self.pid = None

    def start(self, net, *extra, ns=None):
        lab = self.lab
        lab.give_to_run_user(self.workdir, self.image)
        self.err = open(self.err_path, "w")
        cmd = lab.as_run_user([lab.sim, "--headless", "--workdir", self.workdir, "--net", net,
                               *extra], ns=ns)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        # The start-up block names the simulator's own process id (under runuser it is not
        # the one Popen knows).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            m = re.search(r"stop: Ctrl\+C or kill (\d+)", self.errors())
            if m:
                self.pid = int(m.group(1))
                return
            assert self.proc.poll() is None, self.errors()
            time.sleep(0.05)
        raise AssertionError(f"{self.name}: no start-up block: " + self.errors())

    def errors(self):
        with open(self.err_path) as f:
            return f.read()

    def uid(self):
        with open(f"/proc/{self.pid}/status") as f:
            return int(re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1))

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


class VdeLab:
    def __init__(self, name):
        require()
        token = secrets.token_hex(4)
        self.name = name
        self.token = token
        self.ns = f"qlm-v-{token}"
        self.built = False
        self.dir = tempfile.mkdtemp(prefix=f"qalmore-{name}-{token}-")
        os.chmod(self.dir, 0o755)
        self.user = pwd.getpwnam(RUN_USER)
        # A copy beside the run: the build tree may lie where that user cannot go.
        self.sim = shutil.copy(os.environ["QALMORE_SIM"], os.path.join(self.dir, "qalmore-sim"))
        os.chmod(self.sim, 0o755)
        self.give_to_run_user(self.dir)
        self.devices = []
        self.processes = []  # (process, pid file or None), ended by finish()
        self.namespaces = []

    # --- namespaces ---

    def add_namespace(self, ns):
        run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        for key in ("all", "default"):
            self.exec(ns, "sysctl", "-qw", f"net.ipv6.conf.{key}.disable_ipv6=1")
        self.exec(ns, "ip", "link", "set", "lo", "up")

    def build(self):
        self.add_namespace(self.ns)
        self.built = True

    def exec(self, ns, *cmd, **kw):
        return run("ip", "netns", "exec", ns, *cmd, **kw)

    def in_ns(self, *cmd, **kw):
        return self.exec(self.ns, *cmd, **kw)

    def give_to_run_user(self, *paths):
        for path in paths:
            os.chown(path, self.user.pw_uid, self.user.pw_gid)

    def as_run_user(self, cmd, ns=None):
        return ["ip", "netns", "exec", ns or self.ns, "runuser", "-u", RUN_USER, "--"] + cmd

    # --- the switch and the tap ---

    def start_switch(self, ports=32, path=None, ns=None):
        """vde_switch as the unprivileged user; its socket folder."""
        path = path or os.path.join(self.dir, "switch")
        pid_file = path + ".pid"
        run(*self.as_run_user(["vde_switch", "--daemon", "--sock", path, "--pidfile", pid_file,
                               "-n", str(ports)], ns=ns), timeout=30)
        wait_for(lambda: os.path.exists(os.path.join(path, "ctl")) and os.path.exists(pid_file),
                 10, "vde_switch")
        self.processes.append((None, pid_file))
        return path

    def plug_tap(self, url, tap="vt0", address=TAP_ADDRESS, ns=None):
        """A tap in the namespace, joined to `url` by vde_plug (as root: it makes the tap)."""
        ns = ns or self.ns
        log = open(os.path.join(self.dir, f"vde_plug-{tap}.log"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", ns, "vde_plug", url, f"tap://{tap}"],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.processes.append((p, None))
        wait_for(lambda: self.exec(ns, "ip", "link", "show", tap, check=False).returncode == 0,
                 10, f"the tap {tap}")
        if address:
            self.exec(ns, "ip", "addr", "add", address, "dev", tap)
        self.exec(ns, "ip", "link", "set", tap, "up")
        return p

    # --- devices ---

    def device(self, name, ip, mac, device_name, image=None):
        d = Device(self, name, ip, mac, device_name, image)
        self.devices.append(d)
        return d

    def ping(self, ip, count=1, wait=1, ns=None):
        return self.exec(ns or self.ns, "ping", "-c", str(count), "-W", str(wait), ip,
                         check=False, timeout=count * wait + 20)

    def wait_pings(self, ip, timeout=30, ns=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.ping(ip, ns=ns).returncode == 0:
                return
        raise AssertionError(f"{ip} does not answer ping")

    def telnet(self, host, steps, ns=None, timeout=120):
        """Scripted Telnet steps (see telnet_client.py) against `host`, run in the namespace."""
        import json
        opened = [{"op": "open", "conn": "a", "host": host, "negotiate": "echo"},
                  {"op": "expect", "conn": "a", "text": "Login: "},
                  {"op": "send", "conn": "a", "text": LOGIN + "\r\n"},
                  {"op": "expect", "conn": "a", "text": "Password: "},
                  {"op": "send", "conn": "a", "text": PASSWORD + "\r\n"},
                  {"op": "expect", "conn": "a", "text": "quit           Leave command mode\n\r"}]
        closing = [{"op": "send", "conn": "a", "text": "quit\r\n"},
                   {"op": "eof", "conn": "a", "timeout": 10}]
        r = self.exec(ns or self.ns, SYSTEM_PYTHON, TELNET_CLIENT,
                      input=json.dumps(opened + steps + closing), timeout=timeout)
        results = json.loads(r.stdout)
        return results[len(opened):len(opened) + len(steps)], results

    def menu_ping(self, host, target, ns=None):
        """The firmware's own ping command in the LAN menu of `host`, aimed at `target`."""
        steps = [{"op": "send", "conn": "a", "text": "1\r\n"},
                 {"op": "expect", "conn": "a", "text": "Leave command mode\n\r\r\n#",
                  "timeout": 10},
                 {"op": "send", "conn": "a", "text": f"ping {target}\r\n"},
                 {"op": "expect", "conn": "a", "text": f"PING response from {target}\r\n",
                  "timeout": 15}]
        mine, everything = self.telnet(host, steps, ns=ns)
        return mine[-1], everything

    # --- the end ---

    def finish(self, failed):
        for d in self.devices:
            d.stop()
        for p, pid_file in reversed(self.processes):
            if p is not None:
                if p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
            elif os.path.exists(pid_file):
                try:
                    with open(pid_file) as f:
                        os.kill(int(f.read().strip()), signal.SIGTERM)
                except (ValueError, ProcessLookupError):
                    pass
        for ns in reversed(self.namespaces):
            run("ip", "netns", "del", ns, check=False)
        self.namespaces = []
        if failed:
            artifacts = os.environ.get("QALMORE_ARTIFACTS")
            if artifacts:
                target = os.path.join(artifacts, os.path.basename(self.dir))
                shutil.copytree(self.dir, target, dirs_exist_ok=True, symlinks=True,
                                ignore=not_evidence)
                sys.stderr.write(f"VDE lab evidence kept in {target}\n")
        shutil.rmtree(self.dir, ignore_errors=True)


def not_evidence(folder, names):
    """What the kept evidence leaves out: the simulator's copy, and sockets and pipes, which
    cannot be copied (a switch's port sockets are named like 008.20)."""
    left = set()
    for name in names:
        try:
            mode = os.lstat(os.path.join(folder, name)).st_mode
        except OSError:
            left.add(name)  # gone meanwhile
            continue
        if name == "qalmore-sim" or stat.S_ISSOCK(mode) or stat.S_ISFIFO(mode):
            left.add(name)
    return left


# --- qalmore-fleet in the lab ---

def fleet_command(lab, *args, timeout=180):
    env = ["env", f"QALMORE_SIM={lab.sim}", f"QALMORE_FLASH={lab.flash}"]
    cmd = lab.as_run_user(env + [SYSTEM_PYTHON, lab.fleet, *args])
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def prepare_fleet_programs(lab):
    """Copies the tool, qalmore-flash and the demo image where the unprivileged user reads them."""
    lab.fleet = shutil.copy(FLEET, os.path.join(lab.dir, "qalmore-fleet"))
    lab.flash = shutil.copy(os.environ["QALMORE_FLASH"], os.path.join(lab.dir, "qalmore-flash"))
    lab.image = shutil.copy(default_image(), os.path.join(lab.dir, "demo.ini"))
    for path in (lab.fleet, lab.flash, lab.image):
        os.chmod(path, 0o755)
    lab.fleets = []


def stop_fleets(lab):
    for folder in getattr(lab, "fleets", []):
        if os.path.exists(os.path.join(folder, "fleet.json")):
            fleet_command(lab, "down", folder)
