"""What `cmake --install` and `pip install --no-deps .` put in place: the package with the
control client's content (not a link into a tree that is not there), and the entry point
through which pytest loads the plugin with no -p option."""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
CONTROL = os.path.join(os.path.dirname(PACKAGE_ROOT), "tools", "qalmore_control.py")


def version_in(path, pattern):
    with open(path) as f:
        return re.search(pattern, f.read(), re.M).group(1)


VERSION = version_in(os.path.join(PACKAGE_ROOT, "qalmore", "__init__.py"),
                     r'^__version__ = "([^"]+)"')

A_TEST = textwrap.dedent("""
    def test_menu(qalmore_device):
        assert qalmore_device.get("/0Menu.htm").status == 200
""")


def check_package(site):
    control = os.path.join(site, "qalmore", "_control.py")
    assert not os.path.islink(control)
    with open(control) as f, open(CONTROL) as g:
        assert f.read() == g.read()
    with open(os.path.join(site, f"qalmore-{VERSION}.dist-info", "entry_points.txt")) as f:
        assert "[pytest11]\nqalmore.plugin = qalmore.plugin" in f.read()


def run_pytest(tmp_path, env):
    (tmp_path / "test_installed.py").write_text(A_TEST)
    env = dict(env, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "test_installed.py"], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)


def plain_env():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QALMORE_") and k != "PYTHONPATH"}
    return env


def test_cmake_install(tmp_path):
    build = os.environ.get("QALMORE_BUILD_DIR")
    if not build:
        pytest.fail("QALMORE_BUILD_DIR is not set: run the tests through ctest")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    minor = f"{sys.version_info.major}.{sys.version_info.minor}"
    site = prefix / "lib" / f"python{minor}" / "dist-packages"
    check_package(site)
    # The installed programs on PATH, the installed demo image beside them, nothing else.
    env = plain_env()
    env["PATH"] = f"{prefix / 'bin'}:{env.get('PATH', '/usr/bin:/bin')}"
    env["PYTHONPATH"] = str(site)
    work = tmp_path / "work"
    work.mkdir()
    r = run_pytest(work, env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "1 passed" in r.stdout


def test_pip_install(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"],
                      capture_output=True).returncode != 0:
        pytest.fail("pip is missing (python3-pip)")
    source = tmp_path / "source"
    # A copy, so that the build leaves nothing in the tree.
    shutil.copytree(PACKAGE_ROOT, source, symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    os.symlink(os.path.dirname(CONTROL), tmp_path / "tools")
    site = tmp_path / "site"
    r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps",
                        "--no-build-isolation", "--no-index", "--target", str(site), "."],
                       cwd=source, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    check_package(site)
    env = plain_env()
    env["PYTHONPATH"] = str(site)
    env["QALMORE_SIM"] = os.environ["QALMORE_SIM"]
    work = tmp_path / "work"
    work.mkdir()
    r = run_pytest(work, env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "1 passed" in r.stdout


def test_one_version_for_the_package_and_the_project():
    top = os.path.dirname(PACKAGE_ROOT)
    assert version_in(os.path.join(PACKAGE_ROOT, "pyproject.toml"),
                      r'^version = "([^"]+)"') == VERSION
    assert version_in(os.path.join(top, "CMakeLists.txt"),
                      r"^project\(qalmore VERSION (\S+)") == VERSION
