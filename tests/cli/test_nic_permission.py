"""A user without the rights to capture who asks for an interface is told, in the one line
that says it failed, the three ways to go on."""
import os
import pwd
import shutil
import subprocess
import tempfile

import pytest

SIM = os.path.abspath(os.environ.get("QALMORE_SIM", "build/qalmore-sim"))


def test_a_nic_refused_to_a_user_says_what_to_do():
    cmd = [SIM, "--headless", "--fast", "--ticks", "40", "--nic", "lo"]
    workdir = tempfile.mkdtemp(prefix="qalmore-nic-perm-")
    try:
        os.chmod(workdir, 0o777)
        if os.geteuid() == 0:
            if shutil.which("runuser") is None:
                pytest.fail("runuser is missing (util-linux)")
            user = pwd.getpwnam("nobody")
            os.chown(workdir, user.pw_uid, user.pw_gid)
            cmd = ["runuser", "-u", "nobody", "--"] + cmd
        r = subprocess.run(cmd + ["--workdir", workdir], capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    assert r.returncode == 0, r.stderr
    said = [line for line in r.stderr.splitlines() if "cannot open network interface" in line]
    if not said and "(open)" in r.stderr:
        pytest.skip("this user may capture on lo (capabilities given to the program)")
    assert said == [
        "qalmore-sim: cannot open network interface 'lo': socket: Operation not permitted; "
        "run as root, or give the program the capabilities (setcap "
        f"cap_net_raw,cap_net_admin=eip {os.path.realpath(SIM)}), or use the user-mode "
        "network (--net user); the device runs without a network"], r.stderr
