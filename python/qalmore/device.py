"""One simulated device: a qalmore-sim process in a work directory of its own, reached
through its control socket and the user-mode network's forwards on free host ports."""

import atexit
import base64
import collections
import ctypes
import email.message
import email.parser
import ftplib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from ._control import Control, ControlError
from .telnet import MenuSession

IMAGE_NAME = "FLASH_LPC23XX.ini"
LOGIN, PASSWORD = "ADMIN", "kBrovan"  # the factory login of the menu, FTP and the web pages
LOG_TAIL_LINES = 20
PORT_TRIES = 5
START_TIMEOUT = 30.0

_STARTED = re.compile(r"stop: Ctrl\+C or kill (\d+)")
_FORWARD_REFUSED = "cannot be forwarded to the device's port"
_PIN = re.compile(r"^P([0-4])\.([0-9]|[12][0-9]|3[01])$")


class DeviceError(Exception):
    """The simulator failed, refused a request or ended; the message ends with the last
    lines of what it printed on standard error."""

    def __init__(self, message, log_tail=""):
        self.message = message
        self.log_tail = log_tail
        text = message
        if log_tail:
            text += "\n--- last lines of the simulator's standard error ---\n" + log_tail
        super().__init__(text)


class DeviceTimeout(DeviceError, TimeoutError):
    """The device did not answer, or a condition did not hold, in time."""


class Headers(email.message.Message):
    """A reply's header lines; names match in any letter case (headers["content-type"])."""

    def __repr__(self):
        return repr(dict(self.items()))


Response = collections.namedtuple("Response", "status reason headers body")
Response.__doc__ = """An HTTP reply. `status` and `reason` are None and `headers` empty for a
raw reply without a status line (files stored without one: uploads, the device's own
pages), whose bytes are all `body`."""
Response.text = property(lambda r: r.body.decode("latin-1"))

Frame = collections.namedtuple("Frame", "dir data ticks time_ms")
Frame.__doc__ = "A frame the device received (dir 'rx') or sent ('tx'), at a tick."

FileEntry = collections.namedtuple("FileEntry", "name names address length type")
FileEntry.__doc__ = """A file of the image's file system as qalmore-flash lists it; `names`
holds every name that reaches it (a large file covers the small names of its block)."""


class _Blank:
    def __repr__(self):
        return "qalmore.BLANK"


BLANK = _Blank()
BLANK_MAC = "02-00-00-00-00-01"  # the demo image's: a blank image's frames never have a zero source


# ---- where the programs and the default image are ----

def _beside(program, *candidates):
    for path in candidates:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    found = shutil.which(program)
    return os.path.abspath(found) if found else None


def find_sim(sim=None):
    """The simulator: the given path, else $QALMORE_SIM, else qalmore-sim on PATH."""
    if sim:
        if not (os.path.isfile(sim) and os.access(sim, os.X_OK)):
            raise DeviceError(f"the simulator {sim} is not an executable file")
        return os.path.abspath(sim)
    found = _beside("qalmore-sim", os.environ.get("QALMORE_SIM"))
    if found is None:
        raise DeviceError("qalmore-sim not found: give its path (sim=..., --qalmore-sim PATH "
                          "or QALMORE_SIM), or put it on PATH")
    return found


def find_flash(sim, flash=None):
    """qalmore-flash: the given path, $QALMORE_FLASH, beside the simulator (installed, or
    the build tree's tools/), else on PATH."""
    if flash:
        return os.path.abspath(flash)
    here = os.path.dirname(sim)
    found = _beside("qalmore-flash", os.environ.get("QALMORE_FLASH"),
                    os.path.join(here, "qalmore-flash"),
                    os.path.join(here, "tools", "qalmore-flash"))
    if found is None:
        raise DeviceError("qalmore-flash not found: give its path (flash=... or QALMORE_FLASH), "
                          "or put it on PATH")
    return found


def find_image(sim, image=None):
    """The demo image: $QALMORE_IMAGE, the build tree's web/ beside the simulator, or the
    installed share/qalmore/ of its prefix."""
    if image:
        return os.path.abspath(image)
    here = os.path.dirname(sim)
    candidates = [os.environ.get("QALMORE_IMAGE"),
                  os.path.join(here, "web", IMAGE_NAME),
                  os.path.join(os.path.dirname(here), "share", "qalmore", IMAGE_NAME)]
    for path in candidates:
        if path and os.path.isfile(path):
            return os.path.abspath(path)
    raise DeviceError("no default flash image: looked for "
                      + ", ".join(p for p in candidates if p)
                      + "; give one (image=..., --qalmore-image PATH or QALMORE_IMAGE)")


def free_port(host="127.0.0.1"):
    """A TCP port on `host` that nothing listens on now (another process may still take
    it before the simulator does: the start then picks again)."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def loopback_address():
    """A loopback address of its own for a device (all of 127.0.0.0/8 reaches this host).
    The simulator forwards the data port of each passive FTP reply on the FTP forward's
    address, and devices pick the same data ports: on one shared address the second
    device's forward would fail, and its FTP clients would reach the first device."""
    rng = random.SystemRandom()
    return f"127.{rng.randint(1, 254)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}"


# Every device still running, so that none outlives the program that started it.
_running = set()
_running_lock = threading.Lock()


def stop_all():
    """Ends every simulator this process started that still runs."""
    with _running_lock:
        devices = list(_running)
    for device in devices:
        try:
            device.stop()
        except DeviceError:
            pass


atexit.register(stop_all)

_PR_SET_PDEATHSIG = 1
try:
    # Looked up here: between fork and exec the child only calls it.
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):
    _prctl = None


def _end_with_parent():
    # The simulator gets SIGTERM (and saves its image) when the process that started it
    # dies without stopping it, SIGKILL included. Only set from the main thread: the kernel
    # sends the signal when the starting thread ends.
    _prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _flash_options(settings):
    args = []
    for key, value in settings.items():
        args += ["--" + key.replace("_", "-"), str(value)]
    return args


class Device:
    """A simulated device.

        with Device() as d:                  # the demo image
            assert d.get("/0Menu.htm").status == 200

    image: a flash image to start from (copied; default: the demo image; BLANK: an erased
    image with only the demo image's MAC address, for pages of one's own alone); pages: a folder
    whose files are added to that copy with qalmore-flash, each under the first character
    of its name (with the HTTP status line unless http_header=False); network / user:
    parameters set in the copy first (qalmore-flash set-network / set-user options, e.g.
    user={"device_name": "north"}); net: None for the user-mode network with forwards on
    free ports of `host` (default: a loopback address of the device's own), or a --net value of one's own (e.g. "vde:///tmp/switch"), passed
    as it is; fast: run simulated time as fast as the host allows; paused: start with
    simulated time stopped (start() then returns once the control socket answers, before
    the first tick: a host port taken meanwhile is only said at that tick, not tried
    again); args: more qalmore-sim options.
    """

    def __init__(self, image=None, pages=None, *, sim=None, flash=None, fast=False,
                 paused=False, net=None, network=None, user=None, http_header=True,
                 args=(), workdir=None, keep=False, start=True, timeout=START_TIMEOUT,
                 name=None, host=None):
        self.sim = find_sim(sim)
        self._flash_path = flash
        self.fast = fast
        self.paused = paused
        self.net = net
        self.args = list(args)
        self.timeout = timeout
        self.keep = keep
        self.name = name or "device"
        self.host = host or loopback_address()
        self.proc = None
        self.pid = None
        self.control = None
        self.exit_status = None
        self.web_port = self.telnet_port = self.ftp_port = None
        self._owned_dir = None
        if workdir is None:
            self._owned_dir = tempfile.mkdtemp(prefix="qalmore-")
            self.dir = self._owned_dir
        else:
            self.dir = os.path.abspath(workdir)
            os.makedirs(self.dir, exist_ok=True)
        self.workdir = os.path.join(self.dir, "run")
        os.makedirs(self.workdir, exist_ok=True)
        self.image = os.path.join(self.workdir, IMAGE_NAME)
        self.log_path = os.path.join(self.dir, "sim.log")
        self.control_path = os.path.join(self.dir, "control.sock")
        self._log_file = None
        self._run_log_start = 0
        try:
            if os.path.exists(self.image):
                pass  # a work directory of one's own keeps its image
            elif image is BLANK:
                self._flash("new", self.image)
                self._flash("set-network", self.image, "--mac", BLANK_MAC)
            else:
                shutil.copyfile(find_image(self.sim, image), self.image)
            if network:
                self._flash("set-network", self.image, *_flash_options(network))
            if user:
                self._flash("set-user", self.image, *_flash_options(user))
            if pages is not None:
                self.add_pages(pages, http_header=http_header)
            if start:
                self.start()
        except BaseException:
            self.close()
            raise

    # ---- life ----

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = f"pid {self.pid}" if self.running else "stopped"
        where = f", {self.url()}" if self.web_port is not None else ""
        return f"<qalmore.Device {self.name} {state}{where}>"

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def _ports(self):
        return (f"user,hostfwd=tcp:{self.host}:{self.web_port}-:80,"
                f"hostfwd=tcp:{self.host}:{self.telnet_port}-:23,"
                f"hostfwd=tcp:{self.host}:{self.ftp_port}-:21")

    def start(self):
        """Starts the simulator on the work directory's image and waits until its control
        socket answers and (unless paused) the device's Ethernet controller has started.
        On the user-mode network a host port that another process took in the meantime is
        given up and the start tried again on other free ports."""
        if self.running:
            raise DeviceError("the device runs already")
        for attempt in range(PORT_TRIES):
            if self.net is None and (attempt > 0 or self.web_port is None):
                self.web_port, self.telnet_port, self.ftp_port = _pick_ports(self.host)
            self._launch()
            if self.net is None and _FORWARD_REFUSED in self.log()[self._run_log_start:]:
                self._end_process()
                continue
            break
        else:
            raise DeviceError(f"no free host ports for the forwards after {PORT_TRIES} tries",
                              self.log_tail())
        deadline = time.monotonic() + self.timeout
        while self.control is None:
            try:
                self.control = Control(self.control_path, timeout=self.timeout, connect_wait=0)
            except OSError as e:
                if self.proc.poll() is not None:
                    self._forget()
                    raise DeviceError("the simulator ended at start with status "
                                      f"{self.exit_status}", self.log_tail()) from None
                if time.monotonic() >= deadline:
                    self._fail_start(f"no answer on the control socket {self.control_path}: {e}")
                time.sleep(0.02)
        if not self.paused:
            self.wait_for(self._controller_started, timeout=max(0.1, deadline - time.monotonic()),
                          what="the device's Ethernet start-up")

    def _launch(self):
        self.exit_status = None
        net = self.net if self.net is not None else self._ports()
        cmd = [self.sim, "--headless", "--workdir", self.workdir, "--net", net,
               "--control", self.control_path]
        if self.fast:
            cmd.append("--fast")
        if self.paused:
            cmd.append("--paused")
        cmd += self.args
        self._log_file = open(self.log_path, "a")
        self._run_log_start = len(self.log())
        main_thread = threading.current_thread() is threading.main_thread()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._log_file, start_new_session=True,
                                     preexec_fn=_end_with_parent
                                     if main_thread and _prctl is not None else None)
        self.pid = self.proc.pid
        with _running_lock:
            _running.add(self)
        # The start-up block ends with the line naming the process; the forwards that could
        # not be made are said before it. A paused run prints it at its first tick.
        deadline = time.monotonic() + self.timeout
        while not self.paused and not _STARTED.search(self.log()[self._run_log_start:]):
            if self.proc.poll() is not None:
                self._forget()
                raise DeviceError(f"the simulator ended at start with status {self.exit_status}",
                                  self.log_tail())
            if time.monotonic() >= deadline:
                self._fail_start(f"the simulator printed no start-up block within {self.timeout:g} s")
            time.sleep(0.02)

    def _fail_start(self, message):
        tail = self.log_tail()
        self._end_process()
        raise DeviceTimeout(message, tail)

    def _controller_started(self):
        # The Ethernet start-up makes the LED port's low byte outputs.
        return self.control.ports()[2]["directions"] & 0xFF == 0xFF

    def _forget(self):
        self.exit_status = self.proc.poll()
        with _running_lock:
            _running.discard(self)
        if self.control is not None:
            self.control.close()
            self.control = None
        if self._log_file is not None:
            self._log_file.close()
            self._log_file = None

    def _end_process(self, timeout=30):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._forget()
        return self.exit_status

    def stop(self, timeout=30):
        """Ends the run as SIGTERM does (the simulator saves the image) and returns its exit
        status; the image stays readable in the work directory. A simulator that has not
        ended after `timeout` seconds is killed, and DeviceError says so."""
        if self.proc is None:
            return self.exit_status
        killed = False
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                killed = True
        self._forget()
        if killed:
            raise DeviceError(f"the simulator did not end within {timeout:g} s of SIGTERM "
                              "and was killed", self.log_tail())
        return self.exit_status

    def restart(self):
        """Stops the simulator and starts it again on the saved image, like a power cycle;
        the host ports stay the same unless one has been taken meanwhile."""
        status = self.stop()
        if status != 0:
            raise DeviceError(f"the simulator ended with status {status}", self.log_tail())
        self.start()

    def close(self):
        """Stops the simulator and removes the temporary work directory (unless keep)."""
        try:
            if self.proc is not None:
                self.stop()
        finally:
            if self._owned_dir is not None and not self.keep:
                shutil.rmtree(self._owned_dir, ignore_errors=True)
                self._owned_dir = None

    # ---- what it printed ----

    def log(self):
        """Everything the simulator printed on standard error in this device's runs."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_tail(self, lines=LOG_TAIL_LINES):
        return "\n".join(self.log().splitlines()[-lines:])

    def _check_running(self):
        if not self.running:
            if self.proc is not None:
                self._forget()
                self.proc = None
            raise DeviceError(f"the simulator is not running (exit status {self.exit_status})",
                              self.log_tail())

    # ---- control socket ----

    def request(self, cmd, timeout=None, **fields):
        """One control-socket request; its reply object. An error reply raises DeviceError."""
        self._check_running()
        saved = self.control.timeout
        if timeout is not None:
            self.control.timeout = timeout
        try:
            return self.control.request(cmd, **fields)
        except ControlError as e:
            raise DeviceError(f"the simulator refused {cmd}: {e}", self.log_tail()) from None
        except TimeoutError:
            raise DeviceTimeout(f"no reply to {cmd} on the control socket within "
                                f"{self.control.timeout:g} s", self.log_tail()) from None
        except (ConnectionError, OSError) as e:
            raise DeviceError(f"control connection lost during {cmd}: {e}",
                              self.log_tail()) from None
        finally:
            if self.control is not None:
                self.control.timeout = saved

    def ports(self):
        """The five ports: dicts with levels, directions, functions and the window's row."""
        return self.request("ports")["ports"]

    def pin(self, name):
        """The level (0 or 1) of a pin named like "P0.3"."""
        port, bit = parse_pin(name)
        return self.ports()[port]["levels"] >> bit & 1

    def set_pin(self, name, value, timeout=10.0):
        """Drives the input pin `name` to `value` (0 or 1), as a click in the window does,
        and returns once the ports show it (not while paused: no tick shows it then).
        Outputs, pins given to a peripheral and absent pins are refused (DeviceError)."""
        port, bit = parse_pin(name)
        value = 1 if value else 0
        view = self.ports()[port]
        # One reading decides: an output's level may change between two, and only the
        # device says why a pin cannot be driven, so anything but an input goes to it.
        is_input = view["row"][9 + 31 - bit] in "^v"
        if is_input and view["levels"] >> bit & 1 == value:
            return
        self.request("toggle", port=port, bit=bit)
        # The port view shows the new level from the next tick on.
        self.wait_for(lambda: self.pin(name) == value, timeout=timeout,
                      what=f"{name} at {value}")

    def address(self):
        return self.request("address")["address"]

    def status(self):
        return self.request("status")

    def info(self, what):
        """What the firmware holds about `what` (tasks, timers, heap, sockets, arp, dhcp,
        dns, smtp, files, params, ethernet, version)."""
        return self.request("info", what=what)[what]

    def pause(self):
        """Stops simulated time; returns the ticks run."""
        return self.request("pause")["ticks"]

    def resume(self):
        """Lets simulated time run again; returns the ticks run."""
        return self.request("resume")["ticks"]

    def step(self, ticks=1):
        """Runs `ticks` ticks (1 to 1000000) while paused, as fast as the host allows, and
        returns once they ran: the ticks run in all."""
        return self.request("step", ticks=ticks,
                            timeout=self.control.timeout + ticks / 1000 if self.control else None
                            )["ticks"]

    def inject(self, frame):
        """Hands a frame (bytes, or hex text) to the receive path; whether it was taken."""
        data = bytes.fromhex(frame) if isinstance(frame, str) else bytes(frame)
        return self.request("inject", frame=data.hex())["accepted"]

    def save(self):
        """Writes the flash image now."""
        self.request("save")

    def frames(self):
        """A context manager collecting the frames the device receives and sends meanwhile:

            with d.frames() as log:
                d.get("/")
            assert any(f.dir == "tx" for f in log)
        """
        self._check_running()
        return FrameLog(self)

    def wait_for(self, predicate, timeout=10.0, interval=0.05, what=None):
        """Calls `predicate` until it returns a true value, which it returns; DeviceTimeout
        after `timeout` seconds, DeviceError at once if the simulator ends meanwhile."""
        deadline = time.monotonic() + timeout
        while True:
            self._check_running()
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                label = what or getattr(predicate, "__name__", "the condition")
                raise DeviceTimeout(f"{label} did not hold within {timeout:g} s", self.log_tail())
            time.sleep(interval)

    # ---- clients on the forwards ----

    def _need_forwards(self):
        if self.web_port is None:
            raise DeviceError(f"the device runs on --net {self.net}: it has no host forwards")

    def url(self, path="/"):
        """The device's web server through its host forward."""
        self._need_forwards()
        return f"http://{self.host}:{self.web_port}{path if path.startswith('/') else '/' + path}"

    def get(self, path="/", timeout=10.0, auth=None, headers=None):
        """Fetches a page: Response(status, reason, headers, body). The device sends uploaded
        files without a status line: those come back with status None and all bytes as
        the body. auth: (name, password) for web authentication."""
        self._need_forwards()
        if not path.startswith("/"):
            path = "/" + path
        lines = [f"GET {path} HTTP/1.0", f"Host: {self.host}:{self.web_port}"]
        if auth is not None:
            token = base64.b64encode(f"{auth[0]}:{auth[1]}".encode("latin-1")).decode()
            lines.append(f"Authorization: Basic {token}")
        for key, value in (headers or {}).items():
            lines.append(f"{key}: {value}")
        request = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        deadline = time.monotonic() + timeout
        last = None
        while True:
            self._check_running()
            try:
                data = _http_exchange(self.host, self.web_port, request, deadline)
            except socket.timeout:
                raise DeviceTimeout(f"no reply from {self.url(path)} within {timeout:g} s",
                                    self.log_tail()) from None
            except OSError as e:
                data, last = b"", e
            if data:
                return _parse_reply(data)
            # Nothing at all came back (the connection was reset or closed at once, as
            # while the device's stack starts); a GET may be asked again.
            if time.monotonic() >= deadline:
                why = f": {last}" if last else ": the connection closed without a reply"
                raise DeviceTimeout(f"no reply from {self.url(path)} within {timeout:g} s{why}",
                                    self.log_tail())
            time.sleep(0.1)

    def telnet(self, timeout=10.0):
        """A maintenance-menu session on the Telnet forward (see MenuSession)."""
        self._need_forwards()
        self._check_running()
        try:
            return MenuSession(self.host, self.telnet_port, timeout=timeout,
                               log_tail=self.log_tail)
        except OSError as e:
            raise DeviceError(f"no Telnet connection to {self.host}:{self.telnet_port}: {e}",
                              self.log_tail()) from None

    def ftp(self, login=LOGIN, password=PASSWORD, timeout=10.0):
        """A logged-in ftplib.FTP in passive mode on the FTP forward (ftplib connects the data
        connection to the control connection's address, where the simulator forwards the
        port of each 227 reply)."""
        self._need_forwards()
        self._check_running()
        client = ftplib.FTP(timeout=timeout)
        try:
            client.connect(self.host, self.ftp_port)
            client.login(login, password)
        except (OSError, ftplib.Error) as e:
            client.close()
            raise DeviceError(f"FTP login on {self.host}:{self.ftp_port} failed: {e}",
                              self.log_tail()) from None
        client.set_pasv(True)
        return client

    # ---- the image's files, through qalmore-flash ----

    def _flash(self, *args):
        tool = self._flash_path or find_flash(self.sim)
        self._flash_path = tool
        r = subprocess.run([tool, *args], capture_output=True)
        if r.returncode != 0:
            raise DeviceError(f"qalmore-flash {args[0]} failed (status {r.returncode}): "
                              + r.stderr.decode("utf-8", "replace").strip())
        return r.stdout

    def add_pages(self, folder, http_header=True):
        """Adds every file of `folder` to the image, each under the first character of its
        name; only while the device is stopped (a run writes the image back at its end)."""
        if self.running:
            raise DeviceError("pages are added to the image while the device is stopped")
        if not os.path.isdir(folder):
            raise DeviceError(f"the folder of pages {folder} does not exist")
        names = sorted(n for n in os.listdir(folder) if os.path.isfile(os.path.join(folder, n)))
        if not names:
            raise DeviceError(f"the folder of pages {folder} holds no file")
        for n in names:
            extra = ["--http-header"] if http_header else []
            self._flash("add", self.image, os.path.join(folder, n), *extra)

    def _image_copy(self):
        # The running device holds its files in the flash model: it saves them first, and
        # the tool reads a copy, never the file the simulator writes.
        if self.running:
            self.save()
        fd, copy = tempfile.mkstemp(prefix="image-", dir=self.dir)
        os.close(fd)
        shutil.copyfile(self.image, copy)
        return copy

    def files(self):
        """The image's files as qalmore-flash lists them (saved first while running)."""
        copy = self._image_copy()
        try:
            listing = self._flash("list", copy).decode("latin-1")
        finally:
            os.unlink(copy)
        return parse_file_list(listing)

    def read_file(self, name):
        """The data of file `name` (one character) as stored."""
        copy = self._image_copy()
        try:
            return self._flash("cat", copy, name)
        finally:
            os.unlink(copy)


def _pick_ports(host):
    """Three distinct free ports on `host`."""
    ports = []
    while len(ports) < 3:
        port = free_port(host)
        if port not in ports:
            ports.append(port)
    return tuple(ports)


def parse_pin(name):
    m = _PIN.match(name)
    if not m:
        raise ValueError(f"{name!r} is not a pin name like 'P0.3' (ports 0 to 4, bits 0 to 31)")
    return int(m.group(1)), int(m.group(2))


def _http_exchange(host, port, request, deadline):
    with socket.create_connection((host, port),
                                  timeout=max(0.01, deadline - time.monotonic())) as s:
        s.sendall(request)
        chunks = []
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def _parse_reply(data):
    if not data.startswith(b"HTTP/"):
        return Response(None, None, {}, data)
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        head, sep, body = data.partition(b"\n\n")
    status_line, _, header_text = head.partition(b"\n")
    parts = status_line.decode("latin-1").strip().split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
    reason = parts[2] if len(parts) > 2 else ""
    headers = email.parser.Parser(_class=Headers).parsestr(header_text.decode("latin-1"),
                                                           headersonly=True)
    return Response(status, reason, headers, body)


def parse_file_list(listing):
    entries = []
    in_files = False
    for line in listing.splitlines():
        if line.startswith("files:"):
            in_files = True
            continue
        if in_files:
            if not line.startswith("  "):
                break
            fields = line.split()
            if fields[0] == "name":
                continue
            # names..., address, length, type
            names = fields[:-3]
            entries.append(FileEntry(names[0], names, int(fields[-3], 16), int(fields[-2]),
                                     fields[-1]))
    return entries


class FrameLog:
    """The frames of a Device.frames() block, in the order the simulator reported them.
    Iterable; `sent` and `received` split them; `dropped` counts frames the simulator left
    out because they came faster than they were read."""

    def __init__(self, device):
        self.device = device
        self.frames = []
        self.dropped = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._error = None
        self._control = Control(device.control_path, timeout=10)
        self._control.subscribe("frames")
        self._thread = threading.Thread(target=self._collect, daemon=True,
                                        name="qalmore-frames")

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._control.close()
        if self._error is not None and exc[0] is None:
            raise DeviceError(f"the frame collection failed: {self._error}",
                              self.device.log_tail())

    def _take(self, event):
        if event.get("event") == "frame":
            with self._lock:
                self.frames.append(Frame(event["dir"], bytes.fromhex(event["frame"]),
                                         event["ticks"], event["time_ms"]))
        elif event.get("event") == "frames_dropped":
            self.dropped += event.get("count", 0)

    def _collect(self):
        c = self._control
        try:
            while c.events:
                self._take(c.events.popleft())
            while not self._stop.is_set():
                try:
                    self._take(c._read_line(time.monotonic() + 0.1))
                except TimeoutError:
                    pass
            # A last request: its reply comes after every frame reported before it.
            c.request("status")
            while c.events:
                self._take(c.events.popleft())
        except (OSError, ValueError) as e:
            self._error = e

    def __iter__(self):
        with self._lock:
            return iter(list(self.frames))

    def __len__(self):
        with self._lock:
            return len(self.frames)

    @property
    def sent(self):
        return [f for f in self if f.dir == "tx"]

    @property
    def received(self):
        return [f for f in self if f.dir == "rx"]
