"""Simulated Qalmore devices for tests: start one from a flash image, fetch its pages, use
its menu and FTP server, drive its pins and watch its frames.

    from qalmore import Device
    with Device() as d:
        assert b"Qalmore" in d.get("/0Menu.htm").body

The pytest plugin (qalmore.plugin) gives tests a `qalmore_device` fixture.
"""

from ._control import ControlError
from .device import (BLANK, Device, DeviceError, DeviceTimeout, FileEntry, Frame, FrameLog,
                     Response, find_image, find_sim, free_port, stop_all)
from .telnet import MenuSession

__version__ = "0.1.0"

__all__ = ["BLANK", "ControlError", "Device", "DeviceError", "DeviceTimeout", "FileEntry", "Frame",
           "FrameLog", "MenuSession", "Response", "find_image", "find_sim", "free_port",
           "stop_all"]
