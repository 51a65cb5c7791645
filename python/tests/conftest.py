"""The package's own tests: they start real simulators (QALMORE_SIM, set by CTest) on the
user-mode network, as the user that runs them."""

import os
import stat

import pytest

pytest_plugins = ["pytester"]

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)


@pytest.fixture(scope="session", autouse=True)
def simulator():
    if "QALMORE_SIM" not in os.environ:
        pytest.fail("QALMORE_SIM is not set: run the tests through ctest (ctest -L python)")
    return os.environ["QALMORE_SIM"]


@pytest.fixture
def fake_sim(tmp_path):
    """A stand-in for qalmore-sim made of a shell script body."""
    def make(body):
        path = tmp_path / "fake-sim"
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return str(path)
    return make


def inner_env():
    """The environment for a pytest run of its own that imports this tree's package."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + ([env["PYTHONPATH"]]
                                                         if env.get("PYTHONPATH") else []))
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env
