"""The lab fixture: one lab per test module, torn down whatever happens, with its
evidence kept when a test of the module failed."""

import os
import shutil

import pytest

from lab import Lab


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item.module.lab_failed = True


def require_lab():
    if os.geteuid() != 0:
        pytest.skip("lab skipped: needs root for network namespaces")
    for tool in ("ip", "tcpdump", "ethtool"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing: run scripts/install-deps")
    if "QALMORE_SIM" not in os.environ:
        pytest.fail("QALMORE_SIM is not set: run the lab through ctest")


def make_lab(request, start_sim):
    require_lab()
    lab = Lab(request.module.__name__)
    try:
        lab.build()
        lab.start_tcpdump()
        if start_sim:
            lab.make_flash_image()
            lab.start_sim()
    except BaseException:
        lab.finish(failed=True)
        raise
    return lab


@pytest.fixture(scope="module")
def lab(request):
    """The simulator bridged to the device end, started and through its Ethernet start-up."""
    lab = make_lab(request, start_sim=True)
    yield lab
    lab.finish(failed=getattr(request.module, "lab_failed", False))


@pytest.fixture(scope="module")
def bare_lab(request):
    """The namespaces and the link only; the test starts what it needs."""
    lab = make_lab(request, start_sim=False)
    yield lab
    lab.finish(failed=getattr(request.module, "lab_failed", False))
