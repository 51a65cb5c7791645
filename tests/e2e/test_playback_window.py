"""The window's Play item on a virtual X server, in the lab: a session of pings recorded by
tcpdump at the peer lies in the work directory as ethernet.eth; while the peer pings the
device live, a click on "&Ethereal" and "&Load Ethereal file to play back" plays the file
into it with the live network closed. During the playback the receive indicator is lit by
the played frames alone, the device answers them in its capture file, and afterwards the
live pings are answered again. The screenshot is kept with the lab's artifacts
(window-during-playback.png)."""

import os
import shutil
import struct
import subprocess
import time

import pytest

from lab import DEVICE_IP, read_pcap
from playback_lab import echo_replies, fresh_workdir, record_session, sent_by, x_input
from test_window_screenshot import (RX_GREEN, TITLE, find_block, read_xwd, start_windowed_sim,
                                    start_xvfb, write_png)

PINGS = 40  # 50 ms apart: one played frame in every pass for two seconds
# The "&Ethereal" menu in the menu bar, then its first item, in window coordinates (the
# window sits at the screen's top left corner without a window manager).
ETHEREAL_MENU = (120, 9)
PLAY_ITEM = (150, 30)


def echo_id(frame):
    return struct.unpack("!H", frame[38:40])[0]


def is_echo(frame, kind):
    return (frame[12:14] == b"\x08\x00" and frame[23] == 1
            and frame[14 + (frame[14] & 0x0F) * 4] == kind)


def start_window(lab):
    """Xvfb and the simulator with its window on it. Once seen on this shared machine: the
    simulator found the new display answering, and then Qt could not connect to it. That
    case gets a second try, with the first one's errors kept (window-first.err)."""
    for attempt in range(2):
        xvfb, display = start_xvfb(lab)
        try:
            start_windowed_sim(lab, display)
            return xvfb, display
        except RuntimeError:
            lab.stop_sim()
            xvfb.terminate()
            xvfb.wait(timeout=10)
            errors = lab.sim_errors()
            if attempt == 1 or "cannot create the window" not in errors:
                raise
            with open(os.path.join(lab.dir, "window-first.err"), "w") as f:
                f.write(errors)


@pytest.fixture(scope="module")
def played(bare_lab):
    lab = bare_lab
    for tool in ("Xvfb", "xwd"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing: run scripts/install-deps")
    session = os.path.join(lab.dir, "session.pcap")
    record_session(lab, session, pings=PINGS, interval=0.05)
    session_frames = [f for _, f in read_pcap(session)]
    session_id = echo_id(next(f for f in session_frames if is_echo(f, 8)))

    lab.workdir = fresh_workdir(lab, "window")
    shutil.copy(session, os.path.join(lab.workdir, "ethernet.eth"))
    lab.device_pcap = os.path.join(lab.dir, "window.pcap")
    lab.sim_out_path = os.path.join(lab.dir, "window.out")
    lab.sim_err_path = os.path.join(lab.dir, "window.err")
    artifacts = os.environ.get("QALMORE_ARTIFACTS") or lab.dir
    path = os.path.join(artifacts, "window-during-playback.png")
    if os.path.exists(path):
        os.remove(path)

    xvfb, display = start_window(lab)
    live = None
    try:
        lab.wait_arp_reply()
        live = subprocess.Popen(
            ["ip", "netns", "exec", lab.peer_ns, "ping", "-n", "-i", "0.1", "-w", "30",
             DEVICE_IP], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        live_answered = lambda f: is_echo(f, 0) and echo_id(f) != session_id
        assert lab.wait_captured(live_answered), "the live pings are not answered"

        playing = lambda f: is_echo(f, 0) and echo_id(f) == session_id
        for _ in range(3):
            x_input(lab, display, ETHEREAL_MENU, PLAY_ITEM)
            if lab.wait_captured(playing, timeout=5):
                break
            # A loaded machine may open the menu after the second click: close it, again.
            x_input(lab, display, "Escape")
        else:
            pytest.fail("the Play item played nothing")
        shot_from = time.time()
        dump = subprocess.run(
            ["ip", "netns", "exec", lab.dev_ns, "xwd", "-silent", "-name", TITLE],
            env={"DISPLAY": display, "PATH": os.environ["PATH"]},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        shot_to = time.time()

        # Live pings answered after the last played one: the network is back.
        def back(frames):
            mine = [i for i, f in enumerate(frames) if playing(f)]
            return (len(mine) == PINGS
                    and any(live_answered(f) for f in frames[mine[-1]:]))
        deadline = time.monotonic() + 20
        while not back(lab.captured()) and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        if live is not None:
            live.terminate()
            live.communicate(timeout=10)
        lab.stop_sim()
        xvfb.terminate()
        xvfb.wait(timeout=10)

    assert dump.returncode == 0, dump.stderr
    rows = read_xwd(dump.stdout)
    write_png(path, rows)
    print(f"screenshot kept in {path}")
    return {"lab": lab, "rows": rows, "frames": read_pcap(lab.device_pcap),
            "session": session_frames, "session_id": session_id,
            "shot": (shot_from, shot_to)}


def test_the_played_session_is_answered_and_the_live_network_comes_back(played):
    lab, frames = played["lab"], played["frames"]
    answers = sent_by([f for _, f in frames], lab.device_mac)
    assert [seq for i, seq in echo_replies(answers) if i == played["session_id"]] == \
        list(range(1, PINGS + 1))
    taken = [(t, f) for t, f in frames if f not in answers]
    played_at = [t for t, f in taken if f in played["session"]]
    live_at = [t for t, f in taken if f not in played["session"]]
    # Live frames before the click and after the end, none while the file played.
    assert live_at and min(live_at) < played_at[0] and max(live_at) > played_at[-1]
    assert not [t for t in live_at if played_at[0] < t < played_at[-1]]


def test_the_receive_indicator_is_lit_by_the_played_frames(played):
    assert find_block(played["rows"], RX_GREEN, 8, 6) is not None, \
        "the receive indicator is not lit"
    # The indicator stays lit for about two passes after a frame: what lit it was taken in
    # while the window was dumped or just before, and was a played frame.
    start, end = played["shot"]
    lighting = [f for t, f in played["frames"]
                if start - 0.2 <= t <= end and f[6:12] != bytes.fromhex(
                    played["lab"].device_mac.replace("-", ""))]
    assert lighting and all(f in played["session"] for f in lighting)
