#!/usr/bin/python3
"""CPU an idle simulator uses, with its window under Xvfb and headless.

Each target runs on a copy of the default image (the device idle but for its heartbeat LED)
for --seconds per repetition; the targets take turns within every repetition. The CPU time
of all the process's threads is read from /proc each second after a settling time, so each
second is one sample: the median and the 99th percentile of the samples are printed per
target, in percent of one core.

    bench/window_idle.py [--build build] [--seconds 30] [--repetitions 3] [--compare OTHER]

--compare OTHER adds OTHER (another qalmore-sim) as a window target, to set a change
against the build it started from."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE = 6  # seconds: the firmware's start-up and the window's first paints


def cpu_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def free_display():
    for n in range(150, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    sys.exit("no free X display number")


def start_xvfb():
    n = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(f"/tmp/.X11-unix/X{n}"):
        if time.monotonic() > deadline or xvfb.poll() is not None:
            sys.exit("Xvfb did not start")
        time.sleep(0.05)
    return xvfb, f":{n}"


def run_once(sim, image, display, seconds):
    """Per-second CPU percentages of one idle run."""
    work = tempfile.mkdtemp(prefix="qalmore-idle-")
    try:
        shutil.copy(image, os.path.join(work, "FLASH_LPC23XX.ini"))
        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)
        args = [sim, "--workdir", work, "--quiet"]
        if display is None:
            args.append("--headless")
            env.pop("DISPLAY", None)
        else:
            env["DISPLAY"] = display
        p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(SETTLE)
        if p.poll() is not None:
            sys.exit(f"{sim} ended: {p.stderr.read().decode()}")
        samples = []
        last, t0 = cpu_ns(p.pid), time.monotonic()
        for _ in range(seconds):
            time.sleep(1)
            now, t1 = cpu_ns(p.pid), time.monotonic()
            samples.append(100.0 * (now - last) / ((t1 - t0) * 1e9))
            last, t0 = now, t1
        p.terminate()
        p.wait(timeout=30)
        return samples
    finally:
        shutil.rmtree(work, ignore_errors=True)


def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--compare", help="another qalmore-sim to run with its window as well")
    a = ap.parse_args()
    sim = os.path.abspath(os.path.join(a.build, "qalmore-sim"))
    image = os.path.abspath(os.path.join(a.build, "web", "FLASH_LPC23XX.ini"))
    for path in (sim, image):
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: build first (scripts/build)")
    if shutil.which("Xvfb") is None:
        sys.exit("Xvfb is missing: run scripts/install-deps")

    targets = [("window", sim, True), ("headless", sim, False)]
    if a.compare:
        targets.insert(1, ("window, compared", os.path.abspath(a.compare), True))
    xvfb, display = start_xvfb()
    samples = {name: [] for name, _, _ in targets}
    try:
        for rep in range(a.repetitions):
            for name, program, window in targets:
                samples[name] += run_once(program, image, display if window else None, a.seconds)
                print(f"repetition {rep + 1}: {name} done", file=sys.stderr)
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=30)
    print(f"{'target':<18} {'median %':>9} {'p99 %':>7}  ({a.repetitions} x {a.seconds} s, "
          f"one sample a second)")
    for name, _, _ in targets:
        s = samples[name]
        print(f"{name:<18} {statistics.median(s):9.3f} {p99(s):7.3f}")


if __name__ == "__main__":
    main()
