"""A user without the rights to capture who asks for an interface is told, in the one line
that says it failed, the three ways to go on, and the start-up block says it is not open."""
import os
import pwd
import shutil
import subprocess
import tempfile

import pytest

SIM = os.path.abspath(os.environ.get("QALMORE_SIM", "build/qalmore-sim"))


def test_a_nic_refused_to_a_user_says_what_to_do():
    top = tempfile.mkdtemp(prefix="qalmore-nic-perm-")
    try:
        os.chmod(top, 0o755)
        workdir = os.path.join(top, "run")
        os.mkdir(workdir)
        sim = SIM
        if os.geteuid() == 0:
            if shutil.which("runuser") is None:
                pytest.fail("runuser is missing (util-linux)")
            # A copy that the user can reach: the build tree may lie where it cannot go.
            sim = shutil.copy(SIM, os.path.join(top, "qalmore-sim"))
            os.chmod(sim, 0o755)
            user = pwd.getpwnam("nobody")
            os.chown(workdir, user.pw_uid, user.pw_gid)
        cmd = [sim, "--headless", "--fast", "--ticks", "40", "--nic", "lo", "--workdir", workdir]
        if os.geteuid() == 0:
            cmd = ["runuser", "-u", "nobody", "--"] + cmd
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    assert r.returncode == 0, r.stderr
    said = [line for line in r.stderr.splitlines() if "cannot open network interface" in line]
    if not said and "(open)" in r.stderr:
        pytest.skip("this user may capture on lo (capabilities given to the program)")
    assert said == [
        "qalmore-sim: cannot open network interface 'lo': socket: Operation not permitted; "
        "run as root, or give the program the capabilities (setcap "
        f"cap_net_raw,cap_net_admin=eip {os.path.realpath(sim)}), or use the user-mode "
        "network (--net user); the device runs without a network"], r.stderr
    # The start-up block names the interface that did not open.
    assert "  network: pcap bridge on lo: not open, the device runs without a network" in \
        r.stderr.splitlines(), r.stderr
