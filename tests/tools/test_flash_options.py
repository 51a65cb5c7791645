"""qalmore-flash's options: --version, '--', --http-header, and the default image the build
packs with them."""
import os
import subprocess

import pytest

FLASH = os.path.abspath(os.environ.get("QALMORE_FLASH", "build/tools/qalmore-flash"))
DEFAULT_IMAGE = os.path.join(os.path.dirname(os.path.dirname(FLASH)),
                             "web", "FLASH_LPC23XX.ini")


def flash(*args, **kw):
    return subprocess.run([FLASH, *map(str, args)], capture_output=True, timeout=60, **kw)


def test_version():
    r = flash("--version")
    assert r.returncode == 0
    assert r.stdout.decode().startswith("qalmore-flash ")


@pytest.mark.parametrize("file,content_type", [
    ("page.htm", "text/html"),
    ("logo.gif", "image/gif"),
    ("photo.jpg", "image/jpeg"),
    ("notes.txt", "text/plain"),
    ("style.css", "text/css"),
    ("code.js", "text/javascript"),
    ("firmware.bin", "application/octet-stream"),
    ("README", "application/octet-stream"),
])
def test_http_header_goes_before_the_content(tmp_path, file, content_type):
    image = tmp_path / "img"
    (tmp_path / file).write_bytes(b"content \xa3vN-")
    assert flash("new", image).returncode == 0
    r = flash("add", image, tmp_path / file, "--name", "k", "--http-header")
    assert r.returncode == 0, r.stderr
    stored = flash("cat", image, "k").stdout
    assert stored == (f"HTTP/1.0 200 OK\r\nContent-Type: {content_type}\r\n\r\n".encode()
                      + b"content \xa3vN-")


def test_without_http_header_the_file_is_stored_as_it_is(tmp_path):
    image = tmp_path / "img"
    (tmp_path / "page.htm").write_bytes(b"<p>raw</p>")
    assert flash("new", image).returncode == 0
    assert flash("add", image, tmp_path / "page.htm", "--name", "k").returncode == 0
    assert flash("cat", image, "k").stdout == b"<p>raw</p>"


def test_double_dash_ends_the_options(tmp_path):
    image = tmp_path / "img"
    (tmp_path / "-dash.htm").write_bytes(b"<p>dash</p>")
    assert flash("new", image).returncode == 0
    r = flash("add", image, "--name", "k", "--", tmp_path / "-dash.htm")
    assert r.returncode == 0, r.stderr
    r = subprocess.run([FLASH, "add", str(image), "--name", "l", "--", "-dash.htm"],
                       capture_output=True, timeout=60, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert flash("cat", image, "l").stdout == b"<p>dash</p>"


@pytest.mark.parametrize("args,message", [
    (["--http-header=yes"], "--http-header takes no value"),
    (["--http-header", "--http-header"], "--http-header given twice"),
])
def test_http_header_usage_errors(tmp_path, args, message):
    image = tmp_path / "img"
    (tmp_path / "page.htm").write_bytes(b"x")
    assert flash("new", image).returncode == 0
    before = image.read_bytes()
    r = flash("add", image, tmp_path / "page.htm", *args)
    assert r.returncode == 2
    assert r.stderr.decode() == f"qalmore-flash: {message}\n"
    assert image.read_bytes() == before


def test_default_image_has_a_local_mac_and_http_pages():
    listing = flash("list", DEFAULT_IMAGE).stdout.decode()
    mac = next(line.split()[-1] for line in listing.splitlines() if "MAC address:" in line)
    first = int(mac.split("-")[0], 16)
    assert first & 0x02 and not first & 0x01, mac  # locally administered, unicast
    names = [line.split()[0] for line in listing.splitlines()[2:]
             if line.startswith("  ") and line.split()[-1] == "HTM"]
    assert names, listing
    for name in names:
        page = flash("cat", DEFAULT_IMAGE, name).stdout
        assert page.startswith(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"), name


def test_the_readmes_example_on_a_copy_of_the_default_image(tmp_path):
    image = tmp_path / "FLASH_LPC23XX.ini"
    image.write_bytes(open(DEFAULT_IMAGE, "rb").read())
    (tmp_path / "hello.htm").write_bytes(b"<html><body><h1>Hello</h1></body></html>\n")
    for args in (["set-network", image, "--mac", "02-00-00-00-00-2a", "--ip", "192.168.0.42"],
                 ["add", image, tmp_path / "hello.htm", "--name", "1", "--http-header"]):
        r = flash(*args)
        assert r.returncode == 0, r.stderr
    listing = flash("list", image).stdout.decode()
    assert "MAC address:     02-00-00-00-00-2a" in listing
    assert "IP address:      192.168.0.42" in listing
    assert flash("cat", image, "1").stdout == (b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
                                               b"<html><body><h1>Hello</h1></body></html>\n")
    # The demo pages are still there.
    assert flash("cat", image, "0").stdout == flash("cat", DEFAULT_IMAGE, "0").stdout
    assert flash("cat", image, "D").stdout == flash("cat", DEFAULT_IMAGE, "D").stdout
