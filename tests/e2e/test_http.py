"""The web server with curl: every demo page and a 100 KB page byte for byte as the marker
rules give them, uploads with curl -F that are served back and survive a restart, and ten
clients at once against four connections."""

import concurrent.futures
import os
import random

import pytest

import web_lab
from web_lab import curl, expected_pattern, lab_values, page_bytes

LARGE_NAME = "1"


def large_page():
    """About 100 KB of HTML with markers strewn over it, many near the 1400-byte frame ends,
    among them texts longer and shorter than their marker and ones that stay unchanged."""
    rng = random.Random(7)
    markers = [b"\xa3vIi", b"\xa3vN-", b"\xa3vM-", b"\xa3sSF", b"\xa3DSA", b"\xa3vX1",
               b"\xa3vV-", b"\xa3sSA", b"\xa3vqq", b"\xa3vpT", b"\xa3sBH", b"\xa3dM6"]
    out = bytearray(b"<!DOCTYPE html><html><head><meta charset=\"iso-8859-1\"></head><body>\n")
    while len(out) < 100 * 1024:
        # Aim at the bytes around the next multiple of 1400 now and then.
        to_edge = 1400 - len(out) % 1400
        if to_edge < 30 and rng.random() < 0.7:
            out += b"x" * max(0, to_edge - rng.randint(0, 6))
        else:
            out += b"<p>" + bytes(rng.choice(b"abcdefghij ") for _ in range(rng.randint(0, 90)))
        out += rng.choice(markers)
    out += b"\n</body></html>\n"
    return bytes(out)


@pytest.fixture(scope="module")
def web(bare_lab):
    large = os.path.join(bare_lab.dir, "large.htm")
    with open(large, "wb") as f:
        f.write(large_page())
    web_lab.start_demo(bare_lab, extra_files=[(large, LARGE_NAME)])
    return bare_lab


def test_every_demo_page_arrives_as_the_marker_rules_give_it(web):
    values = lab_values()
    for name in web_lab.PAGES:
        got = curl(web, "/" + name).stdout
        assert expected_pattern(page_bytes(name), values).fullmatch(got), (name, got[:3000])


def test_the_root_is_the_main_page_and_an_absent_file_the_no_file_page(web):
    assert expected_pattern(page_bytes("0Menu.htm"), lab_values()).fullmatch(curl(web, "/").stdout)
    missing = curl(web, "/nnone.htm").stdout
    assert len(missing) == 438 and missing.endswith(b"</html>\0")


def test_a_100_kb_page_arrives_byte_for_byte(web):
    content = large_page()
    got = curl(web, f"/{LARGE_NAME}x.htm", timeout=60).stdout
    assert len(got) > 100 * 1024
    assert expected_pattern(content, lab_values()).fullmatch(got)


def test_ten_clients_at_once_get_whole_pages_or_wait(web):
    # The 100 KB page keeps all four connections busy while the others try.
    expected = expected_pattern(large_page(), lab_values())

    def fetch(_):
        r = curl(web, f"/{LARGE_NAME}x.htm", check=False, timeout=60)
        return r.returncode, r.stdout

    with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
        results = list(pool.map(fetch, range(10)))
    whole = 0
    for code, body in results:
        if code == 0:
            assert expected.fullmatch(body), body[:500]
            whole += 1
        else:
            # Refused (no free connection) or still waiting: never a part of a page.
            assert code in (7, 28, 56), code
            assert body == b""
    assert whole >= 4, results


def test_a_failed_upload_answers_with_the_failure_page(web):
    path = os.path.join(web.dir, "too-big.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(6000))  # more than the last 4 KB of the area
    reply = upload(web, "/z0.bin", path).stdout
    assert reply.startswith(b"<html><head><title>SW Upload failed</title>")
    assert len(reply) == 383


def test_an_upload_to_a_name_that_is_no_file_fails_and_keeps_the_page_it_maps_onto(web):
    # ':' is no file name; it falls on the blocks of file 'A', the statistics page.
    path = os.path.join(web.dir, "small.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(500))
    reply = upload(web, "/:0.bin", path).stdout
    assert reply.startswith(b"<html><head><title>SW Upload failed</title>")
    page = expected_pattern(page_bytes("AStat.htm"), lab_values())
    assert page.fullmatch(curl(web, "/A").stdout)


def upload(lab, target, path, type_="application/octet-stream"):
    return curl(lab, target, "-F", f"f=@{path};type={type_}", timeout=60)


# Last in the module: the large upload to file 2 replaces the 100 KB page of file 1, whose
# blocks it overlaps.
def test_an_uploaded_file_is_served_back_and_survives_a_restart(web):
    small = os.urandom(3000)
    large = os.urandom(40 * 1024)
    paths = {}
    for name, data in (("small.bin", small), ("large.bin", large)):
        paths[name] = os.path.join(web.dir, name)
        with open(paths[name], "wb") as f:
            f.write(data)
    # File k (4 KB block of its own) and file 2 (large); the replies are pages 0 and D.
    reply = upload(web, "/kD.bin", paths["small.bin"]).stdout
    assert expected_pattern(page_bytes("DLoad.htm"), lab_values()).fullmatch(reply)
    upload(web, "/20.bin", paths["large.bin"])
    assert curl(web, "/k").stdout == small
    assert curl(web, "/2").stdout == large
    # Again over the files just written.
    small2 = os.urandom(2000)
    with open(paths["small.bin"], "wb") as f:
        f.write(small2)
    upload(web, "/kD.bin", paths["small.bin"])
    assert curl(web, "/k").stdout == small2

    assert web.stop_sim() == 0
    web.start_sim()
    web_lab.wait_served(web)
    assert curl(web, "/k").stdout == small2
    assert curl(web, "/2").stdout == large
    # The demo pages are still whole.
    assert expected_pattern(page_bytes("7Lan.htm"), lab_values()).fullmatch(curl(web, "/7Lan.htm").stdout)
