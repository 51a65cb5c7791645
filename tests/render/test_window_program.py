"""qalmore-sim with its window, on Qt's offscreen platform, and without a display."""
import os
import signal
import subprocess
import time

SIM = os.environ["QALMORE_SIM"]
IMAGE_SIZE = 524288


def env(**changes):
    e = {k: v for k, v in os.environ.items()
         if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    e.update(changes)
    return e


def run(*args, **changes):
    return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=60,
                          env=env(**changes))


def test_the_window_is_the_default_with_a_display(tmp_path):
    r = run("--fast", "--ticks", "40", "--log-display", "--workdir", str(tmp_path),
            QT_QPA_PLATFORM="offscreen")
    assert r.returncode == 0, r.stderr
    assert "P0.31..0 " in r.stdout
    # The window puts our board picture into a work directory without one.
    picture = (tmp_path / "LPC23XX.bmp").read_bytes()
    assert picture[:2] == b"BM"
    assert (tmp_path / "FLASH_LPC23XX.ini").stat().st_size == IMAGE_SIZE


def test_an_existing_picture_is_left_as_it_is(tmp_path):
    (tmp_path / "LPC23XX.bmp").write_bytes(b"not a picture")
    r = run("--fast", "--ticks", "5", "--workdir", str(tmp_path), QT_QPA_PLATFORM="offscreen")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "LPC23XX.bmp").read_bytes() == b"not a picture"


def test_headless_or_without_a_display_runs_without_the_window(tmp_path):
    for args, changes in ((["--headless"], {"QT_QPA_PLATFORM": "offscreen"}), ([], {})):
        r = run(*args, "--fast", "--ticks", "20", "--log-display", "--workdir", str(tmp_path),
                **changes)
        assert r.returncode == 0, r.stderr
        assert "P0.31..0 " in r.stdout
        assert not (tmp_path / "LPC23XX.bmp").exists()
        assert (tmp_path / "FLASH_LPC23XX.ini").stat().st_size == IMAGE_SIZE


def test_sigterm_ends_a_window_run_like_closing_it(tmp_path):
    p = subprocess.Popen([SIM, "--workdir", str(tmp_path)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True,
                         env=env(QT_QPA_PLATFORM="offscreen"))
    try:
        deadline = time.monotonic() + 20
        while not (tmp_path / "LPC23XX.bmp").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=20)
    finally:
        p.kill()
    assert p.returncode == 0, err
    assert (tmp_path / "FLASH_LPC23XX.ini").stat().st_size == IMAGE_SIZE

