#!/usr/bin/python3
"""Runs pytest on the package's tests or examples as an unprivileged user, as the package's
users run it: as root, the simulator, qalmore-flash, the default image and this folder are
copied to a temporary folder laid out like the build tree, and pytest runs there as
`nobody` (runuser); as another user it runs on the tree itself.

    run_tests.py SIM FLASH IMAGE [PYTEST ARGUMENTS]   (paths relative to python/ run there)
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
USER = "nobody"


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    sim, flash, image, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("QALMORE_IMAGE", None)
    env.pop("QALMORE_FLASH", None)
    if os.geteuid() != 0:
        env.update(QALMORE_SIM=sim, QALMORE_FLASH=flash, QALMORE_IMAGE=image,
                   PYTHONPATH=PACKAGE_ROOT)
        return subprocess.call([sys.executable, "-m", "pytest", "-p", "no:cacheprovider",
                                *args], cwd=PACKAGE_ROOT, env=env)
    if shutil.which("runuser") is None:
        print("run_tests.py: runuser is missing (util-linux)", file=sys.stderr)
        return 1
    pwd.getpwnam(USER)
    with tempfile.TemporaryDirectory(prefix="qalmore-python-") as top:
        os.chmod(top, 0o755)
        build = os.path.join(top, "build")
        os.makedirs(os.path.join(build, "tools"))
        os.makedirs(os.path.join(build, "web"))
        shutil.copy(sim, os.path.join(build, "qalmore-sim"))
        shutil.copy(flash, os.path.join(build, "tools", "qalmore-flash"))
        shutil.copy(image, os.path.join(build, "web", "FLASH_LPC23XX.ini"))
        tree = os.path.join(top, "python")
        # The control client is a link into tools/: the copy holds its content.
        shutil.copytree(PACKAGE_ROOT, tree, ignore=shutil.ignore_patterns(
            "__pycache__", "build", "*.egg-info", ".pytest_cache"))
        for folder, dirs, files in os.walk(top):
            for name in dirs:
                os.chmod(os.path.join(folder, name), 0o755)
        # runuser may reset parts of the environment: these go through env(1).
        settings = [f"QALMORE_SIM={os.path.join(build, 'qalmore-sim')}", f"PYTHONPATH={tree}",
                    "PYTHONDONTWRITEBYTECODE=1", "HOME=/tmp"]
        cmd = ["runuser", "-u", USER, "--", "env", *settings, sys.executable, "-m", "pytest",
               "-p", "no:cacheprovider", *args]
        print(f"run_tests.py: as {USER} in {tree}:", " ".join(cmd[4:]), flush=True)
        return subprocess.call(cmd, cwd=tree, env=env)


if __name__ == "__main__":
    sys.exit(main())
