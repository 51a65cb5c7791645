"""The real window on a virtual X server, in the lab: while the peer pings the device, a
screenshot of the window shows the board picture, the address line, the port rows with the
heartbeat and the lit receive indicator. The screenshot is kept with the lab's artifacts
(window-after-ping.png), whatever the outcome."""

import os
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

import pytest

from lab import DEVICE_IP, STARTED_ROW

TITLE = "Qalmore Environment - Qalmore Demo project [KEIL MCB2300 : 72.0MHz]"
RX_GREEN = (0, 255, 0)
GREY_PEN = (180, 180, 180)
BOARD_GREEN = (18, 110, 62)  # the circuit board of our picture (assets/make_assets.py)


def read_xwd(data):
    """The pixels of an X window dump (ZPixmap, 24 or 32 bits) as rows of (r, g, b)."""
    fields = struct.unpack(">25I", data[:100])
    header_size, version, pixmap_format = fields[0], fields[1], fields[2]
    width, height, byte_order = fields[4], fields[5], fields[7]
    bits_per_pixel, bytes_per_line = fields[11], fields[12]
    masks = fields[14:17]
    colours = fields[19]
    if version != 7 or pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise ValueError(f"unexpected window dump: version {version}, format "
                         f"{pixmap_format}, {bits_per_pixel} bits per pixel")
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    order = "little" if byte_order == 0 else "big"
    step = bits_per_pixel // 8
    at = header_size + colours * 12
    rows = []
    for y in range(height):
        line = data[at + y * bytes_per_line:at + y * bytes_per_line + width * step]
        row = []
        for x in range(width):
            v = int.from_bytes(line[x * step:(x + 1) * step], order)
            row.append(tuple((v & m) >> s for m, s in zip(masks, shifts)))
        rows.append(row)
    return rows


def write_png(path, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def count(rows, colour, box=None):
    """Pixels of exactly `colour`, or for which `colour` (a predicate) holds."""
    x0, y0, x1, y1 = box or (0, 0, len(rows[0]), len(rows))
    match = colour if callable(colour) else (lambda px: px == colour)
    return sum(1 for y in range(y0, y1) for x in range(x0, x1) if match(rows[y][x]))


def reddish(px):
    """Text drawn in a red shade, smoothed at its edges."""
    r, g, b = px
    return r > g + 60 and r > b + 60


def find_block(rows, colour, width, height):
    """The top left corner of the first width x height block of one colour, or None."""
    for y in range(len(rows) - height):
        for x in range(len(rows[0]) - width):
            if all(rows[y + dy][x + dx] == colour for dy in range(height)
                   for dx in range(width)):
                return x, y
    return None


def start_xvfb(lab):
    """A virtual X server inside the device namespace; returns (process, display)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["ip", "netns", "exec", lab.dev_ns, "Xvfb", "-displayfd", str(write_end),
         "-nolisten", "tcp", "-screen", "0", "640x560x24"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(lab.dir, "xvfb.err"), "w"))
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


def start_windowed_sim(lab, display):
    """The simulator as the lab starts it, but with its window on `display`."""
    env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = display
    env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="xdg-", dir=lab.dir)
    lab.sim_out = open(lab.sim_out_path, "w")
    lab.sim_err = open(lab.sim_err_path, "w")
    lab.sim = subprocess.Popen(
        ["ip", "netns", "exec", lab.dev_ns, os.environ["QALMORE_SIM"], "--nic", lab.dev_if,
         "--workdir", lab.workdir, "--log-display", "--capture", lab.device_pcap],
        stdout=lab.sim_out, stderr=lab.sim_err, env=env)
    lab.wait_started()


@pytest.fixture(scope="module")
def shot(bare_lab):
    """One windowed run: the peer pings the device and the window is dumped meanwhile."""
    lab = bare_lab
    for tool in ("Xvfb", "xwd"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing: run scripts/install-deps")
    artifacts = os.environ.get("QALMORE_ARTIFACTS") or lab.dir
    path = os.path.join(artifacts, "window-after-ping.png")
    if os.path.exists(path):
        os.remove(path)

    xvfb, display = start_xvfb(lab)
    try:
        lab.make_flash_image()
        start_windowed_sim(lab, display)
        # Pings every 20 ms keep the receive indicator lit while the window is dumped.
        ping = subprocess.Popen(
            ["ip", "netns", "exec", lab.peer_ns, "ping", "-n", "-i", "0.02", "-w", "6",
             DEVICE_IP], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2)
        dump = subprocess.run(
            ["ip", "netns", "exec", lab.dev_ns, "xwd", "-silent", "-name", TITLE],
            env={"DISPLAY": display, "PATH": os.environ["PATH"]},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        ping_out, _ = ping.communicate(timeout=30)
    finally:
        lab.stop_sim()
        xvfb.terminate()
        xvfb.wait(timeout=10)

    assert dump.returncode == 0, dump.stderr
    rows = read_xwd(dump.stdout)
    write_png(path, rows)
    print(f"screenshot kept in {path}")
    # Everything is placed from the lit receive indicator, at (231, 188) of the client
    # area: a green block inside the grey outline.
    corner = find_block(rows, RX_GREEN, 8, 6)
    return {"lab": lab, "rows": rows, "ping": ping_out, "out": lab.sim_output(),
            "corner": corner, "path": path}


def test_the_device_answers_the_pings_and_the_window_shows_its_picture(shot):
    replies = [line for line in shot["ping"].splitlines() if "bytes from " + DEVICE_IP in line]
    assert len(replies) > 20, shot["ping"]
    assert os.path.exists(os.path.join(shot["lab"].workdir, "LPC23XX.bmp"))
    rows = shot["rows"]
    # The window as it was on the screen: 500 x 500 with its menu bar.
    assert (len(rows[0]), len(rows)) == (500, 500)
    assert shot["corner"] is not None, "the receive indicator is not lit"
    x, y = shot["corner"]
    assert rows[y - 1][x - 1] == GREY_PEN and rows[y + 6][x + 8] == GREY_PEN
    top = y - 188
    assert count(rows, BOARD_GREEN, (100, top + 60, 400, top + 210)) > 20000
    assert count(rows, reddish, (30, top + 36, 480, top + 52)) > 300


def test_the_port_rows_show_the_heartbeat(shot):
    beats = {m.group(1) for m in map(STARTED_ROW.match, shot["lab"].led_rows()) if m}
    assert beats == {"0", "1"}, shot["lab"].led_rows()[-10:]
    assert shot["corner"] is not None
    rows, top = shot["rows"], shot["corner"][1] - 188
    for port in range(5):
        band = (70, top + 280 + 20 * port, 70 + 41 * 9, top + 296 + 20 * port)
        assert count(rows, reddish, band) > 150, f"port row {port}"


def rightmost(rows, colour, box):
    x0, y0, x1, y1 = box
    xs = [x for y in range(y0, y1) for x in range(x0, x1) if colour(rows[y][x])]
    return max(xs) if xs else None


def test_the_address_line_shows_the_devices_ip_and_mac(shot):
    mac = shot["lab"].device_mac.lower()
    text = f"{DEVICE_IP} : {mac}"
    assert f"address {text}" in shot["out"], shot["out"][-2000:]
    assert shot["corner"] is not None
    rows, top = shot["rows"], shot["corner"][1] - 188
    # The address line is in the window's proportional font, like the status line above it
    # (string 106); that line gives the font's average character width.
    status = "Qalmore Ethernet Simulator with embedded TCP/IP stack running...."
    dark = lambda px: sum(px) < 200
    status_end = rightmost(rows, dark, (30, top, 499, top + 16))
    line_end = rightmost(rows, dark, (30, top + 18, 499, top + 34))
    assert status_end is not None and line_end is not None
    average = (status_end + 1 - 30) / len(status)
    # "IP " and the device's text (34 characters) reach further than the 30-character
    # placeholder "IP x.x.x.x : yy-yy-yy-yy-yy-yy" would.
    chars = len("IP " + text)
    assert chars >= 33
    assert line_end > 30 + (chars - 2) * average, (line_end, average, chars)
