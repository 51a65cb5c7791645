#!/usr/bin/python3
"""Web server held by clients without a request: the share of a fresh curl's fetches that
get the page within 2 s.

Each build's device sits in a lab of its own (tests/e2e/lab.py) with the demo pages. In its
peer namespace, tests/e2e/lab_holders.py keeps HOLDERS connections to port 80 open without
a complete request (half of them send a header byte a second, the others nothing; each one
the device ends is opened again at once) while curl fetches /0Menu.htm one fetch after the
other with --max-time 2. Loads of 4 and 40 holders; with --before, a second build (for
example one from before a change) is measured the same way, the builds taking turns within
each round. It measures; it asserts nothing. Run as root from the repository:

    sudo bench/web_holders.py [--build build] [--before OTHER_BUILD] [--fetches 20] [--rounds 3]
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
E2E = os.path.join(ROOT, "tests", "e2e")
sys.path.insert(0, E2E)

from lab import DEVICE_IP, SYSTEM_PYTHON, Lab  # noqa: E402
import web_lab  # noqa: E402

HOLDERS = os.path.join(E2E, "lab_holders.py")
LOADS = (4, 40)
MAX_TIME = 2


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


def start_device(name, build, work):
    os.environ["QALMORE_SIM"] = os.path.join(build, "qalmore-sim")
    os.environ["QALMORE_FLASH"] = os.path.join(build, "tools", "qalmore-flash")
    lab = Lab(name, work)
    lab.build()
    web_lab.make_demo_image(lab)
    lab.start_sim(capture=False)
    web_lab.wait_served(lab)
    return lab


def measure(lab, holders, fetches):
    r = lab.peer(SYSTEM_PYTHON, HOLDERS, DEVICE_IP, str(holders), str(holders // 2),
                 str(fetches), str(MAX_TIME), timeout=fetches * (MAX_TIME + 2) + 60)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--before", help="another build, measured the same way beside it")
    parser.add_argument("--fetches", type=int, default=20, help="per load, target and round")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("web_holders: needs root for network namespaces")
    builds = [("device", args.build)] + ([("before", args.before)] if args.before else [])
    for _, build in builds:
        if not os.access(os.path.join(build, "qalmore-sim"), os.X_OK):
            sys.exit(f"web_holders: {build}/qalmore-sim is missing: build first")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    work = tempfile.mkdtemp(prefix="qalmore-holders-bench-")
    labs = {}
    runs = {}
    try:
        for name, build in builds:
            labs[name] = start_device(name, build, work)
        targets = [name for name, _ in builds]
        for r in range(args.rounds):
            for holders in LOADS:
                order = targets[r % len(targets):] + targets[:r % len(targets)]
                for target in order:
                    out = measure(labs[target], holders, args.fetches)
                    runs.setdefault((target, holders), []).append(out)
    finally:
        for lab in labs.values():
            lab.finish(failed=False)
        shutil.rmtree(work, ignore_errors=True)

    print(f"{args.rounds} rounds of {args.fetches} fetches per load and target, targets alternated;"
          f" curl --max-time {MAX_TIME}")
    print(f"{'holders':<10}{'target':<10}{'within 2 s':>12}{'median ms':>12}{'p99 ms':>10}"
          f"{'holders ended':>15}  failures")
    for holders in LOADS:
        for target in [name for name, _ in builds]:
            fetches = [f for out in runs[target, holders] for f in out["fetches"]]
            good = [f for f in fetches if f["code"] == 0 and f["seconds"] <= MAX_TIME]
            times = [f["seconds"] for f in fetches]
            codes = {}
            for f in fetches:
                if f["code"] != 0:
                    codes[f["code"]] = codes.get(f["code"], 0) + 1
            ended = sum(out["holders_ended"] for out in runs[target, holders])
            print(f"{holders:<10}{target:<10}{100 * len(good) / len(fetches):>11.1f}%"
                  f"{percentile(times, 50) * 1e3:>12.1f}{percentile(times, 99) * 1e3:>10.1f}"
                  f"{ended:>15}  " + (", ".join(f"curl {c}: {n}" for c, n in sorted(codes.items()))
                                      or "none"))


if __name__ == "__main__":
    main()
