"""One LAN across "machines" through vxvde: two namespaces, each standing for a host, joined
by a Linux bridge with multicast routed on each host's interface; a device in each, run by
an unprivileged user with --net vde:vxvde://GROUP and no switch anywhere. The device in the
first pings the one in the second with its menu's ping command, and curl in the first host
fetches the second device's main page across the bridge."""

import pytest

from vde_lab import VdeLab


@pytest.fixture(scope="module")
def vlab(request):
    lab = VdeLab("vxvde")
    failed = True
    try:
        lab.build()
        lab.h2 = f"qlm-w-{lab.token}"
        bridge_ns = f"qlm-b-{lab.token}"
        lab.add_namespace(lab.h2)
        lab.add_namespace(bridge_ns)
        lab.exec(bridge_ns, "ip", "link", "add", "br0", "type", "bridge")
        lab.exec(bridge_ns, "ip", "link", "set", "br0", "up")
        for i, ns in enumerate((lab.ns, lab.h2), start=1):
            lab.exec(ns, "ip", "link", "add", "eth0", "type", "veth", "peer", "name", f"p{i}",
                     "netns", bridge_ns)
            lab.exec(bridge_ns, "ip", "link", "set", f"p{i}", "master", "br0", "up")
            lab.exec(ns, "ip", "addr", "add", f"10.77.0.{i}/24", "dev", "eth0")
            lab.exec(ns, "ip", "link", "set", "eth0", "up")
            # vxvde's frames go to the group: multicast must leave by this interface.
            lab.exec(ns, "ip", "route", "add", "224.0.0.0/4", "dev", "eth0")
        t = bytes.fromhex(lab.token)
        lab.url = f"vxvde://239.{t[0]}.{t[1]}.{t[2] | 1}"
        lab.plug_tap(lab.url)  # the first host's own window on the LAN, 192.168.0.1
        lab.a = lab.device("a", "192.168.0.3", "02-00-5e-40-00-03", "VX-A")
        lab.b = lab.device("b", "192.168.0.4", "02-00-5e-40-00-04", "VX-B")
        lab.a.start(f"vde:{lab.url}")
        lab.b.start(f"vde:{lab.url}", ns=lab.h2)
        for d in (lab.a, lab.b):
            lab.wait_pings(d.ip)
        failed = False
        yield lab
        failed = getattr(request.module, "lab_failed", False)
    finally:
        lab.finish(failed)


def test_each_device_runs_unprivileged_in_its_own_host(vlab):
    for d in (vlab.a, vlab.b):
        assert d.uid() == vlab.user.pw_uid
        assert f"  network: VDE network {vlab.url} (open)" in d.errors().splitlines()


def test_the_menu_of_a_pings_b_in_the_other_host(vlab):
    last, everything = vlab.menu_ping(vlab.a.ip, vlab.b.ip)
    assert last["ok"], everything


def test_a_page_is_fetched_across(vlab):
    r = vlab.in_ns("curl", "-sS", "-m", "20", f"http://{vlab.b.ip}/", check=False, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "<html" in r.stdout.lower(), r.stdout[:300]
