import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

sys.path.insert(0, support.module_dir())

SCREEN_WIDTH, SCREEN_HEIGHT = 640, 480


@pytest.fixture(scope="session")
def x_server():
    """A private X server for the whole run; captures reach it through DISPLAY."""
    server = support.XServer(SCREEN_WIDTH, SCREEN_HEIGHT)
    previous = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = server.display
    try:
        yield server
    finally:
        if previous is None:
            del os.environ["DISPLAY"]
        else:
            os.environ["DISPLAY"] = previous
        server.stop()


@pytest.fixture(autouse=True)
def in_own_folder(tmp_path, monkeypatch):
    """Each test runs in a folder of its own, so that a relative path lands there."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture(scope="session")
def module():
    import _CaptureScreenshot
    return _CaptureScreenshot


@pytest.fixture
def lib(module, x_server):
    """The module's lib, with a display to capture."""
    return module.lib


@pytest.fixture
def ffi(module):
    return module.ffi
