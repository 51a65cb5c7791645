"""qalmore-flash and qalmore-sim as a user runs them: images made by the tool, read by the
simulator, listed and extracted again."""
import os
import subprocess

FLASH = os.environ.get("QALMORE_FLASH", "build/tools/qalmore-flash")
SIM = os.environ.get("QALMORE_SIM", "build/qalmore-sim")
IMAGE_SIZE = 524288


def flash(*args, **kw):
    return subprocess.run([FLASH, *map(str, args)], capture_output=True, timeout=60, **kw)


def test_an_empty_directory_gets_an_erased_image(tmp_path):
    r = subprocess.run([SIM, "--headless", "--fast", "--ticks", "20", "--workdir", str(tmp_path)],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "FLASH_LPC23XX.ini").read_bytes() == b"\xff" * IMAGE_SIZE
    leftovers = [p.name for p in tmp_path.iterdir() if p.name.startswith("FLASH_LPC23XX.ini.")]
    assert leftovers == [], "no temporary file is left behind"


def test_an_image_made_by_the_tool_survives_a_run_and_lists_back(tmp_path):
    image = tmp_path / "FLASH_LPC23XX.ini"
    page = b"<html><body>hello</body></html>"
    picture = bytes(range(256)) * 20
    (tmp_path / "index.htm").write_bytes(page)
    (tmp_path / "logo.gif").write_bytes(picture)
    assert flash("new", image).returncode == 0
    assert flash("set-network", image, "--mac", "02-00-00-00-00-01").returncode == 0
    assert flash("add", image, tmp_path / "index.htm", "--name", "0").returncode == 0
    assert flash("add", image, tmp_path / "logo.gif", "--name", "7").returncode == 0

    r = subprocess.run([SIM, "--headless", "--fast", "--ticks", "20", "--workdir", str(tmp_path)],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr

    r = flash("list", image)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert "  0 6    0x50000        31  HTM" in lines
    assert "  7      0x51000      5120  GIF" in lines
    assert "  MAC address:     02-00-00-00-00-01" in lines
    assert "  IP address:      192.168.0.3" in lines
    assert flash("cat", image, "0").stdout == page
    assert flash("cat", image, "7").stdout == picture


def test_a_password_can_come_from_standard_input_and_is_never_listed(tmp_path):
    image = tmp_path / "img"
    assert flash("new", image).returncode == 0
    r = flash("set-user", image, "--login", "admin", "--password-file", "-", input=b"Pa55w0rd\n")
    assert r.returncode == 0, r.stderr
    image_bytes = image.read_bytes()
    # Parameter bytes are stored one per 16-byte line (block 1 at 0x7C000, user set at 0x1C).
    stored = bytes(image_bytes[0x7C000 + 32 + 16 * (0x1C + 22 + i)] for i in range(8))
    assert stored == b"Pa55w0rd"
    listing = flash("list", image).stdout.decode()
    assert "Pa55w0rd" not in listing
    assert "login name:      admin" in listing


def test_errors_are_one_line_and_leave_the_image_alone(tmp_path):
    image = tmp_path / "img"
    assert flash("new", image).returncode == 0
    assert flash("set-network", image, "--mac", "02-00-00-00-00-09").returncode == 0
    before = image.read_bytes()
    (tmp_path / "big.bin").write_bytes(b"x" * 200000)
    for args in (["add", image, tmp_path / "big.bin", "--name", "1"],
                 ["set-network", image, "--gateway", "300.1.1.1"],
                 ["add", image, tmp_path / "big.bin", "--name", "!"],
                 ["list", tmp_path / "missing"],
                 ["set-user", image, "--bogus", "1"]):
        r = flash(*args)
        assert r.returncode != 0, args
        err = r.stderr.decode()
        assert err.startswith("qalmore-flash: ") and err.count("\n") == 1, (args, err)
        assert image.read_bytes() == before, args


def test_help(tmp_path):
    r = flash("--help")
    assert r.returncode == 0
    text = r.stdout.decode()
    for word in ("new IMAGE", "add IMAGE FILE", "set-network", "set-user", "list IMAGE",
                 "cat IMAGE NAME"):
        assert word in text
    r = flash()
    assert r.returncode == 2
