"""pytest plugin: simulated devices as fixtures.

    def test_menu_page(qalmore_device):
        assert qalmore_device.get("/0Menu.htm").status == 200

- `qalmore_device`: a fresh Device for each test, stopped after it. Options for it come
  from a `qalmore` marker (`@pytest.mark.qalmore(pages="pages", fast=True)`) or from an
  indirect parameter (a dict of Device arguments); `scope="module"` in the marker shares one
  device among the module's tests that ask for the same options.
- `qalmore_factory`: starts devices on demand (`qalmore_factory(user={...})`), as many as a
  test needs, all stopped after it.
- `--qalmore-sim PATH` and `--qalmore-image PATH` choose the simulator and the default image
  (otherwise $QALMORE_SIM / $QALMORE_IMAGE, or qalmore-sim on PATH and its demo image).
- A failing test's report shows the log of every device it used; every simulator still
  running ends with the session, also after Ctrl+C.
"""

import pytest

from .device import Device, stop_all

_DEVICES = pytest.StashKey()


def pytest_addoption(parser):
    group = parser.getgroup("qalmore", "simulated Qalmore devices")
    group.addoption("--qalmore-sim", metavar="PATH", default=None,
                    help="the qalmore-sim program to run (default: $QALMORE_SIM, else "
                         "qalmore-sim on PATH)")
    group.addoption("--qalmore-image", metavar="PATH", default=None,
                    help="the flash image devices start from (default: $QALMORE_IMAGE, else "
                         "the demo image beside the simulator)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "qalmore(scope='function', **options): Device options for the "
        "qalmore_device fixture; scope='module' shares one device among the module's tests")


def pytest_unconfigure(config):
    stop_all()


def _used(item, device):
    devices = item.stash.setdefault(_DEVICES, [])
    if device not in devices:
        devices.append(device)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for device in item.stash.get(_DEVICES, []):
            status = f"pid {device.pid}" if device.running else f"exit status {device.exit_status}"
            report.sections.append((f"qalmore device log: {device.name} ({status})",
                                    device.log() or "(nothing printed)"))


def _defaults(config):
    options = {}
    sim = config.getoption("qalmore_sim")
    image = config.getoption("qalmore_image")
    if sim:
        options["sim"] = sim
    if image:
        options["image"] = image
    return options


class _Factory:
    def __init__(self, config, item):
        self.config = config
        self.item = item
        self.devices = []

    def __call__(self, **options):
        options = {**_defaults(self.config), **options}
        options.setdefault("name", f"{self.item.name}#{len(self.devices) + 1}")
        device = Device(**options)
        self.devices.append(device)
        _used(self.item, device)
        return device

    def close(self):
        for device in self.devices:
            device.close()


@pytest.fixture
def qalmore_factory(request):
    """Starts devices with Device's arguments; every one is stopped after the test."""
    factory = _Factory(request.config, request.node)
    yield factory
    factory.close()


@pytest.fixture(scope="module")
def _qalmore_module_devices(request):
    shared = {}
    yield shared
    for device in shared.values():
        device.close()


def _options(request):
    marker = request.node.get_closest_marker("qalmore")
    options = dict(marker.kwargs) if marker else {}
    scope = options.pop("scope", "function")
    if scope not in ("function", "module"):
        raise pytest.UsageError(f"qalmore marker: scope must be 'function' or 'module', not {scope!r}")
    param = getattr(request, "param", None)
    if param is not None:
        if not isinstance(param, dict):
            raise pytest.UsageError("an indirect qalmore_device parameter is a dict of Device "
                                    f"arguments, not {param!r}")
        options.update(param)
    return scope, {**_defaults(request.config), **options}


@pytest.fixture
def qalmore_device(request):
    """A started Device (see the qalmore marker for its options and scope)."""
    scope, options = _options(request)
    if scope == "module":
        shared = request.getfixturevalue("_qalmore_module_devices")
        key = repr(sorted(options.items()))
        device = shared.get(key)
        if device is not None and not device.running:
            device.close()  # a test before stopped it: the next one gets a running device
            device = None
        if device is None:
            options.setdefault("name", f"{request.module.__name__}#{len(shared) + 1}")
            device = shared[key] = Device(**options)
        _used(request.node, device)
        yield device
        return
    options.setdefault("name", request.node.name)
    device = Device(**options)
    _used(request.node, device)
    try:
        yield device
    finally:
        device.close()
