"""`cmake --install` into a temporary prefix, from a tree as scripts/run leaves it: the
programs, the default image and the board picture, man pages made from --help, and bash
completion that completes."""
import os
import re
import shutil
import subprocess

import pytest

SIM = os.environ.get("QALMORE_SIM", "build/qalmore-sim")
BUILD = os.environ.get("QALMORE_BUILD_DIR", os.path.dirname(os.path.abspath(SIM)))
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PROGRAMS = ("qalmore-sim", "qalmore-flash", "qalmore-ctl", "qalmore-fleet")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    if not os.path.exists(os.path.join(BUILD, "cmake_install.cmake")):
        pytest.fail(f"{BUILD} is no build tree: run the test through ctest")
    if shutil.which("help2man") is None:
        pytest.fail("help2man is missing: run scripts/install-deps")
    root = tmp_path_factory.mktemp("prefix")
    # As scripts/run leaves a tree: it builds the simulator and the image, no man pages.
    for program in PROGRAMS:
        page = os.path.join(BUILD, "dist", f"{program}.1")
        if os.path.exists(page):
            os.unlink(page)
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(root)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return root


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_programs_image_and_picture(prefix):
    for program in PROGRAMS:
        path = prefix / "bin" / program
        assert os.access(path, os.X_OK), path
        r = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and r.stdout.startswith(program + " "), r
    share = prefix / "share" / "qalmore"
    assert read(share / "FLASH_LPC23XX.ini") == read(os.path.join(BUILD, "web", "FLASH_LPC23XX.ini"))
    assert read(share / "LPC23XX.bmp") == read(os.path.join(SOURCE, "assets", "LPC23XX.bmp"))
    listing = subprocess.run([prefix / "bin" / "qalmore-flash", "list", share / "FLASH_LPC23XX.ini"],
                             capture_output=True, text=True, timeout=30)
    assert listing.returncode == 0 and "0x51000" in listing.stdout, listing


def test_a_directory_without_an_image_is_told_where_the_default_one_is(prefix, tmp_path):
    image = prefix / "share" / "qalmore" / "FLASH_LPC23XX.ini"
    for program, hint in ((prefix / "bin" / "qalmore-sim", f"(copy {image} there for the demo pages)"),
                          (SIM, "(scripts/run would have copied build/web/FLASH_LPC23XX.ini)")):
        workdir = tmp_path / os.path.basename(os.path.dirname(program))
        workdir.mkdir()
        r = subprocess.run([program, "--headless", "--fast", "--ticks", "1", "--workdir", workdir],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert f"qalmore-sim: no flash image in '{workdir}': the device starts with an erased flash {hint}" \
            in r.stderr.splitlines(), r.stderr


@pytest.mark.parametrize("program", PROGRAMS)
def test_man_page_holds_every_option_of_the_help(prefix, program):
    page = read(prefix / "share" / "man" / "man1" / f"{program}.1").decode()
    assert re.search(rf'^\.TH {program.upper()} "1"', page, re.M), page[:300]
    assert re.search(rf"^{re.escape(program)} \\- \S", page, re.M), "no NAME line"
    help_text = subprocess.run([prefix / "bin" / program, "--help"], capture_output=True,
                               text=True, timeout=30).stdout
    # help2man writes '-' as '\-'.
    text = page.replace("\\-", "-")
    for option in sorted(set(re.findall(r"--[a-z][a-z-]+", help_text))):
        assert option in text, option


def complete(prefix, program, words):
    """What bash completes for the last of `words`, with the installed completion file."""
    script = (f'source "{prefix}/share/bash-completion/completions/{program}"\n'
              'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}\n'
              f'_{program.replace("-", "_")}\n'
              'printf "%s\\n" "${COMPREPLY[@]}"\n')
    r = subprocess.run(["bash", "-c", script, "bash", *words], capture_output=True, text=True,
                       timeout=30, cwd=prefix)
    assert r.returncode == 0, r.stderr
    return sorted(w for w in r.stdout.splitlines() if w)


def test_bash_completion(prefix):
    sim = str(prefix / "bin" / "qalmore-sim")
    flash = str(prefix / "bin" / "qalmore-flash")
    ctl = str(prefix / "bin" / "qalmore-ctl")
    fleet = str(prefix / "bin" / "qalmore-fleet")
    image = "share/qalmore/FLASH_LPC23XX.ini"
    cases = [
        ("qalmore-sim", [sim, "--he"], ["--headless", "--help"]),
        ("qalmore-sim", [sim, "--on-reset", ""], ["ignore", "restart", "stop"]),
        ("qalmore-sim", [sim, "--workdir", "sh"], ["share"]),
        ("qalmore-sim", [sim, "--", "--he"], []),
        ("qalmore-sim", [sim, "--net", "u"], ["user", "user,hostfwd="]),
        ("qalmore-sim", [sim, "--pa"], ["--paused"]),
        ("qalmore-sim", [sim, "--trace", "sh"], ["share"]),
        ("qalmore-sim", [sim, "--net", "v"], ["vde:"]),
        ("qalmore-sim", [sim, "--net", "vde", ":", "vx"], ["vxvde://"]),
        ("qalmore-flash", [flash, ""], ["add", "cat", "list", "new", "set-network", "set-user"]),
        ("qalmore-flash", [flash, "--ver"], ["--version"]),
        ("qalmore-flash", [flash, "add", image, "x", "--"], ["--", "--http-header", "--name"]),
        ("qalmore-flash", [flash, "set-network", image, "--mac", "02-00-00-00-00-09", "--g"],
         ["--gateway"]),
        ("qalmore-flash", [flash, "set-user", image, "--smtp-p"],
         ["--smtp-password", "--smtp-password-file"]),
        ("qalmore-flash", [flash, "list", "share/qalmore/F"], [image]),
        ("qalmore-ctl", [ctl, "sh"], ["share"]),
        ("qalmore-fleet", [fleet, "d"], ["down"]),
        ("qalmore-fleet", [fleet, "up", "--"], ["--dhcp", "--first-ip", "--image", "--json", "--net"]),
        ("qalmore-fleet", [fleet, "up", "10", "sh"], ["share"]),
        ("qalmore-fleet", [fleet, "status", "sh"], ["share"]),
        ("qalmore-ctl", [ctl, "--j"], ["--json"]),
        ("qalmore-ctl", [ctl, "s.sock", ""],
         sorted("info inject pause pin ports quit reset resume save status step trace watch".split())),
        ("qalmore-ctl", [ctl, "--timeout", "5", "s.sock", "st"], ["status", "step"]),
        ("qalmore-ctl", [ctl, "s.sock", "info", "s"], ["smtp", "sockets"]),
        ("qalmore-ctl", [ctl, "s.sock", "watch", ""], ["address", "frames", "ports"]),
        ("qalmore-ctl", [ctl, "s.sock", "pin", "P0.3", ""], ["0", "1"]),
    ]
    for program, words, expected in cases:
        assert complete(prefix, program, words) == expected, words
    # Interfaces and the image's own files: what the host and the image hold.
    assert "lo" in complete(prefix, "qalmore-sim", [sim, "--nic", "l"])
    assert "lo" in complete(prefix, "qalmore-sim", [sim, "--net", "pcap", ":", "l"])
    assert set("0789ABCD") <= set(complete(prefix, "qalmore-flash", [flash, "cat", image, ""]))


def test_the_installed_fleet_finds_its_programs_and_the_demo_image(prefix, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("QALMORE_SIM", "QALMORE_FLASH")}
    fleet = prefix / "bin" / "qalmore-fleet"
    folder = tmp_path / "fleet"
    r = subprocess.run([fleet, "up", "1", folder, "--first-ip", "10.3.0.2/24"], env=env,
                       capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    try:
        assert r.returncode == 0, r.stderr
        assert "1 of 1 devices answer" in r.stdout
        # The demo image's pages came along.
        listing = subprocess.run([prefix / "bin" / "qalmore-flash", "list",
                                  folder / "dev001" / "FLASH_LPC23XX.ini"],
                                 capture_output=True, text=True, timeout=30).stdout
        assert "0x51000" in listing
    finally:
        down = subprocess.run([fleet, "down", folder], env=env, capture_output=True, text=True,
                              timeout=120)
    assert down.returncode == 0, down.stderr
