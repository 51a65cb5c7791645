#!/usr/bin/python3
"""Idle without ticks, set against a build from before it: what an idle device costs, that
its simulated time keeps up with the host's, and that the replays still repeat.

- Idle: each target runs headless on a copy of the default image (idle but for its
  heartbeat LED), with a control socket, on no network and on the user-mode network; the
  targets take turns within every repetition. After a settling time the CPU time of all the
  process's threads (/proc/PID/task/*/schedstat) and their context switches are read once a
  second: median and 99th percentile of the per-second CPU in percent of one core, and the
  context switches a second.
- Uptime: at the start and the end of each run the device's ticks (the control socket's
  status) and, on the user-mode network, its own uptime text on the main page (curl) are
  read: simulated seconds against the host's seconds over the run.
- Replays: a --fast capture playback and a --fast port script run (400 ticks each) by both
  builds, whose --capture files (and --trace files, when both builds have the option) must
  be byte for byte the same.

    bench/idle_ticks.py --before OLD_SIM [--build build] [--seconds 60] [--repetitions 3]
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SETTLE = 6  # seconds: the firmware's start-up
UPTIME = re.compile(rb"(\d+) Days (\d+):(\d\d):(\d\d)")


def cpu_and_switches(pid):
    cpu = switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                cpu += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return cpu, switches


def status_ticks(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(b'{"cmd":"status"}\n')
        data = b""
        while b"\n" not in data:
            data += s.recv(4096)
        return json.loads(data.split(b"\n")[0])["ticks"]


def device_uptime(port):
    r = subprocess.run(["curl", "-s", "--http0.9", "--max-time", "10",
                        f"http://127.0.0.1:{port}/"], capture_output=True, timeout=20)
    m = UPTIME.search(r.stdout)
    if m is None:
        return None
    d, h, mi, s = (int(x) for x in m.groups())
    return ((d * 24 + h) * 60 + mi) * 60 + s


def free_ports(count):
    holders = [socket.socket() for _ in range(count)]
    for h in holders:
        h.bind(("127.0.0.1", 0))
    ports = [h.getsockname()[1] for h in holders]
    for h in holders:
        h.close()
    return ports


def idle_run(sim, image, network, seconds):
    work = tempfile.mkdtemp(prefix="qalmore-idle-")
    try:
        shutil.copy(image, os.path.join(work, "FLASH_LPC23XX.ini"))
        sock = os.path.join(work, "control.sock")
        args = [sim, "--headless", "--quiet", "--workdir", work, "--control", sock]
        web = None
        if network == "user":
            web, telnet, ftp = free_ports(3)
            args += ["--net", f"user,hostfwd=tcp:127.0.0.1:{web}-:80,"
                              f"hostfwd=tcp:127.0.0.1:{telnet}-:23,"
                              f"hostfwd=tcp:127.0.0.1:{ftp}-:21"]
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(SETTLE)
        if p.poll() is not None:
            sys.exit(f"{sim} ended: {p.stderr.read().decode()}")
        up0 = device_uptime(web) if web else None
        t_start, ticks0 = time.monotonic(), status_ticks(sock)
        samples = []
        (cpu0, sw0), t0 = cpu_and_switches(p.pid), time.monotonic()
        first_cpu, first_sw, first_t = cpu0, sw0, t0
        for _ in range(seconds):
            time.sleep(1)
            (cpu1, sw1), t1 = cpu_and_switches(p.pid), time.monotonic()
            samples.append(100.0 * (cpu1 - cpu0) / ((t1 - t0) * 1e9))
            cpu0, t0 = cpu1, t1
        switches = (sw1 - first_sw) / (t1 - first_t)
        ticks1, t_end = status_ticks(sock), time.monotonic()
        up1 = device_uptime(web) if web else None
        p.terminate()
        p.wait(timeout=30)
        wall = t_end - t_start
        simulated = (ticks1 - ticks0) * 0.05
        uptime = None if up0 is None or up1 is None else up1 - up0
        return samples, switches, wall, simulated, uptime
    finally:
        shutil.rmtree(work, ignore_errors=True)


def pcap_file(path, frames):
    """A capture (microsecond stamps) of (seconds, frame) records."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for t, frame in frames:
            f.write(struct.pack("<IIII", int(t), int(t * 1e6) % 1000000, len(frame), len(frame)))
            f.write(frame)


def arp_request(sender_ip):
    mac = bytes.fromhex("02000000a0") + bytes([sender_ip])
    arp = (struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac + bytes([192, 168, 0, sender_ip]) +
           bytes(6) + bytes([192, 168, 0, 3]))
    return (b"\xff" * 6 + mac + b"\x08\x06" + arp).ljust(60, b"\0")


def has_trace(sim):
    return "--trace" in subprocess.run([sim, "--help"], capture_output=True, text=True).stdout


def replay(sim, kind, with_trace):
    work = tempfile.mkdtemp(prefix="qalmore-replay-")
    try:
        args = [sim, "--headless", "--quiet", "--fast", "--ticks", "400", "--workdir", work,
                "--capture", os.path.join(work, "out.pcap")]
        if with_trace:
            args += ["--trace", os.path.join(work, "out.vcd")]
        # ARP requests at uneven times, from senders that change, so that the answers and
        # the ARP table's timers differ from one moment to the next.
        frames = [(0.37 * i + 0.011 * (i % 5), arp_request(10 + i % 7)) for i in range(40)]
        if kind == "playback":
            pcap_file(os.path.join(work, "in.pcap"), frames)
            args += ["--play", os.path.join(work, "in.pcap")]
        else:
            with open(os.path.join(work, "port.sim"), "w") as f:
                for t, frame in frames:
                    f.write(f":{int(t * 1000)} ETH-0 " + " ".join(f"{b:02x}" for b in frame) +
                            "\n")
            args += ["--script"]
        r = subprocess.run(args, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            sys.exit(f"{sim} --{kind}: {r.stderr}")
        outputs = {"capture": open(os.path.join(work, "out.pcap"), "rb").read()}
        if with_trace:
            outputs["trace"] = open(os.path.join(work, "out.vcd"), "rb").read()
        return outputs
    finally:
        shutil.rmtree(work, ignore_errors=True)


def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--before", required=True, help="a qalmore-sim from before the change")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--repetitions", type=int, default=3)
    a = ap.parse_args()
    sim = os.path.abspath(os.path.join(a.build, "qalmore-sim"))
    before = os.path.abspath(a.before)
    image = os.path.abspath(os.path.join(a.build, "web", "FLASH_LPC23XX.ini"))
    for path in (sim, before, image):
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: build first (scripts/build)")

    with_trace = has_trace(sim) and has_trace(before)
    for kind in ("playback", "script"):
        mine, theirs = replay(sim, kind, with_trace), replay(before, kind, with_trace)
        for what in mine:
            same = "the same" if mine[what] == theirs[what] else "DIFFERENT"
            print(f"--fast {kind}: {what} of {len(mine[what])} bytes {same} in both builds")

    targets = [(f"{net}, {label}", program, net)
               for net in ("none", "user") for label, program in (("after", sim),
                                                                   ("before", before))]
    results = {name: ([], [], [], [], []) for name, _, _ in targets}
    for rep in range(a.repetitions):
        for name, program, net in targets:
            samples, switches, wall, simulated, uptime = idle_run(program, image, net, a.seconds)
            r = results[name]
            r[0].extend(samples)
            r[1].append(switches)
            r[2].append(wall)
            r[3].append(simulated)
            if uptime is not None:
                r[4].append(uptime)
            print(f"repetition {rep + 1}: {name} done", file=sys.stderr)
    print(f"\n{'target':<14} {'median %':>9} {'p99 %':>7} {'switches/s':>11} "
          f"{'wall s':>7} {'ticks s':>8} {'uptime s':>9}  ({a.repetitions} x {a.seconds} s)")
    for name, _, _ in targets:
        s, sw, wall, simulated, uptime = results[name]
        up = f"{statistics.median(uptime):9.0f}" if uptime else f"{'-':>9}"
        print(f"{name:<14} {statistics.median(s):9.3f} {p99(s):7.3f} "
              f"{statistics.median(sw):11.1f} {statistics.median(wall):7.2f} "
              f"{statistics.median(simulated):8.2f} {up}")


if __name__ == "__main__":
    main()
