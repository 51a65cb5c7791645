"""A fleet of 20 devices that ask for their addresses by DHCP, started by an unprivileged user
with qalmore-fleet on a vde_switch of the same user: dnsmasq on a tap plugged into the switch
gives 20 distinct leases, nmblookup finds every device by its name with a broadcast query,
and qalmore-fleet status shows each device's leased address."""

import json
import os
import re
import subprocess
import time

import pytest

from vde_lab import VdeLab, fleet_command, prepare_fleet_programs, stop_fleets

COUNT = 20
RANGE_START, RANGE_END = 100, 199


@pytest.fixture(scope="module")
def vlab(request):
    lab = VdeLab("fleet-dhcp")
    failed = True
    try:
        lab.build()
        prepare_fleet_programs(lab)
        lab.switch = lab.start_switch(ports=COUNT + 8)
        lab.plug_tap(f"vde://{lab.switch}", address="192.168.0.1/24")
        lab.leases = os.path.join(lab.dir, "dnsmasq.leases")
        lab.dnsmasq_log = os.path.join(lab.dir, "dnsmasq.log")
        log = open(lab.dnsmasq_log, "w")
        dnsmasq = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns, "dnsmasq", "--no-daemon", "-u", "root",
             "--bind-interfaces", "--interface=vt0", "--except-interface=lo",
             "--conf-file=/dev/null", "--no-hosts", "--no-resolv", "--port=0",
             f"--dhcp-leasefile={lab.leases}", "--log-dhcp",
             f"--dhcp-range=192.168.0.{RANGE_START},192.168.0.{RANGE_END},255.255.255.0,2m",
             "--dhcp-option=option:router,192.168.0.1"],
            stdout=log, stderr=subprocess.STDOUT)
        lab.processes.append((dnsmasq, None))
        deadline = time.monotonic() + 10
        while "DHCP, IP range" not in open(lab.dnsmasq_log).read():
            assert dnsmasq.poll() is None and time.monotonic() < deadline, \
                open(lab.dnsmasq_log).read()
            time.sleep(0.05)
        lab.folder = os.path.join(lab.dir, "fleet")
        lab.fleets.append(lab.folder)
        lab.up = fleet_command(lab, "up", str(COUNT), lab.folder, "--image", lab.image,
                               "--net", lab.switch, "--dhcp", "--json")
        assert lab.up.returncode == 0, lab.up.stderr
        failed = False
        yield lab
        failed = getattr(request.module, "lab_failed", False)
    finally:
        stop_fleets(lab)
        lab.finish(failed)


def leased(lab):
    entries = {}
    try:
        with open(lab.leases) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 3:
                    entries[fields[1]] = fields[2]
    except FileNotFoundError:
        pass
    return entries


def fleet_status(lab):
    r = fleet_command(lab, "status", lab.folder, "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["devices"]


def test_every_device_gets_a_lease_of_its_own_and_status_shows_it(vlab):
    macs = [d["mac"].replace("-", ":") for d in json.loads(vlab.up.stdout)["devices"]]
    in_range = re.compile(r"^192\.168\.0\.(\d+)$")

    def leased_address(ip):
        m = in_range.match(ip)
        return m is not None and RANGE_START <= int(m.group(1)) <= RANGE_END

    # Twenty devices that start together lose some of the broadcast offers meant for them
    # (each controller has four receive buffers): their DHCP retries take them in.
    def settled():
        status = fleet_status(vlab)
        return status if all(leased_address(d["ip"]) for d in status) else None

    deadline = time.monotonic() + 90
    status = settled()
    while status is None and time.monotonic() < deadline:
        time.sleep(0.5)
        status = settled()
    assert status is not None, (fleet_status(vlab), leased(vlab))
    leases = leased(vlab)
    assert sorted(leases) == sorted(macs), leases
    assert len(set(leases.values())) == COUNT
    # What each device reports is what dnsmasq gave its MAC.
    assert {d["name"]: d["ip"] for d in status} == \
        {d["name"]: leases[m] for d, m in zip(json.loads(vlab.up.stdout)["devices"], macs)}
    assert all(d["state"] == "alive" and d["backend"] == "vde" for d in status)


def test_nmblookup_finds_every_device_by_its_name(vlab):
    status = {d["name"]: d["ip"] for d in fleet_status(vlab)}
    names = sorted(status)
    r = vlab.in_ns("nmblookup", "-s", "/dev/null", "-B", "192.168.0.255",
                   *[f"{n}#00" for n in names], check=False, timeout=120)
    found = dict((name.upper(), ip) for ip, name in
                 re.findall(r"^(\d+\.\d+\.\d+\.\d+) (\S+)<00>$", r.stdout, re.M))
    assert found == status, r.stdout + r.stderr
