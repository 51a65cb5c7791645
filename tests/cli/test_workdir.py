"""The work directory's flash image: what a run refuses, locks, cleans up and saves.

Nothing a user gave us is lost without a word: an image of the wrong size is refused, a
second simulator on the same directory is refused, and a save that cannot be made ends the
run with status 4 and leaves the previous image whole.
"""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

SIM = os.path.abspath(os.environ.get("QALMORE_SIM", "build/qalmore-sim"))
IMAGE = "FLASH_LPC23XX.ini"
IMAGE_SIZE = 524288
NOBODY = 65534


def run(*args, prefix=(), timeout=60, quiet=True):
    # --quiet: no start-up block, so standard error holds only what went wrong.
    extra = ["--quiet"] if quiet else []
    return subprocess.run([*prefix, SIM, *extra, *args], capture_output=True, text=True,
                          timeout=timeout)


def image_bytes(fill=0xFF, marker=b"QLM-TEST"):
    data = bytearray([fill]) * IMAGE_SIZE
    data[0x50000:0x50000 + len(marker)] = marker
    return bytes(data)


@pytest.fixture
def workdir():
    # Our own directory under /tmp, so that an unprivileged user can reach it too.
    d = tempfile.mkdtemp(prefix="qalmore-workdir-")
    os.chmod(d, 0o755)
    yield d
    for root, dirs, _ in os.walk(d):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o755)
    os.chmod(d, 0o755)
    shutil.rmtree(d, ignore_errors=True)


def unprivileged():
    """A prefix that runs the simulator as a user whom file modes bind (root ignores them)."""
    if os.geteuid() != 0:
        return ()
    return ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")


@pytest.mark.parametrize("size", [0, 1000, IMAGE_SIZE - 1, IMAGE_SIZE + 1, 600000])
def test_an_image_of_the_wrong_size_is_refused_and_left_untouched(workdir, size):
    path = os.path.join(workdir, IMAGE)
    content = bytes([0x5A]) * size
    with open(path, "wb") as f:
        f.write(content)
    before = os.stat(path)
    r = run("--headless", "--fast", "--ticks", "5", "--workdir", workdir)
    assert r.returncode == 2
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and f"{size} bytes" in lines[0] and "524288" in lines[0], r.stderr
    with open(path, "rb") as f:
        assert f.read() == content
    assert os.stat(path).st_mtime_ns == before.st_mtime_ns
    assert os.listdir(workdir) == [IMAGE], "nothing else written"


def test_a_work_directory_without_an_image_says_so_in_one_line(workdir):
    r = run("--headless", "--fast", "--ticks", "5", "--workdir", workdir, quiet=False)
    assert r.returncode == 0, r.stderr
    lines = [line for line in r.stderr.splitlines() if "no flash image" in line]
    assert len(lines) == 1, r.stderr
    assert workdir in lines[0] and "build/web/FLASH_LPC23XX.ini" in lines[0]
    assert os.path.getsize(os.path.join(workdir, IMAGE)) == IMAGE_SIZE
    # With an image there is nothing to say.
    r = run("--headless", "--fast", "--ticks", "5", "--workdir", workdir, quiet=False)
    assert r.returncode == 0 and "no flash image" not in r.stderr


def wait_for_lock(pid, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/locks") as f:
            if any(line.split()[1] == "FLOCK" and line.split()[4] == str(pid) for line in f):
                return
        time.sleep(0.05)
    raise AssertionError("the first simulator took no lock")


def test_a_second_simulator_on_the_same_directory_is_refused_naming_the_holder(workdir):
    with open(os.path.join(workdir, IMAGE), "wb") as f:
        f.write(image_bytes())
    first = subprocess.Popen([SIM, "--headless", "--quiet", "--workdir", workdir],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_lock(first.pid)
        started = time.monotonic()
        second = run("--headless", "--workdir", workdir, timeout=20)
        assert time.monotonic() - started < 15, "the second run ends at once"
        assert second.returncode == 2
        lines = second.stderr.strip().splitlines()
        assert len(lines) == 1 and f"process {first.pid}" in lines[0], second.stderr
        # The same image reached through a symbolic link from another directory is taken too.
        other = os.path.join(workdir, "other")
        os.mkdir(other)
        os.symlink(os.path.join(workdir, IMAGE), os.path.join(other, IMAGE))
        third = run("--headless", "--workdir", other, timeout=20)
        assert third.returncode == 2 and f"process {first.pid}" in third.stderr
    finally:
        first.terminate()
        assert first.wait(timeout=10) == 0, first.stderr.read()
    # Once the first has ended, the directory is free again.
    r = run("--headless", "--fast", "--ticks", "5", "--workdir", workdir)
    assert r.returncode == 0, r.stderr


def test_temporary_images_a_killed_save_left_are_removed_at_start(workdir):
    with open(os.path.join(workdir, IMAGE), "wb") as f:
        f.write(image_bytes())
    leftovers = [IMAGE + ".a1B2c3", IMAGE + ".ZZZZZZ"]
    kept = [IMAGE + ".keep", IMAGE + ".a1B2c", IMAGE + ".a1B2c3d", "other.ini.a1B2c3", "NOTES.txt"]
    for name in leftovers + kept:
        with open(os.path.join(workdir, name), "wb") as f:
            f.write(b"\xff" * 4096)
    r = run("--headless", "--fast", "--ticks", "5", "--workdir", workdir)
    assert r.returncode == 0, r.stderr
    names = set(os.listdir(workdir))
    assert not names & set(leftovers)
    assert set(kept) <= names


def test_a_symbolic_link_stays_a_link_and_its_target_gets_the_save(workdir):
    store = os.path.join(workdir, "store")
    run_dir = os.path.join(workdir, "run")
    os.mkdir(store)
    os.mkdir(run_dir)
    target = os.path.join(store, "board.img")
    with open(target, "wb") as f:
        f.write(image_bytes())
    os.symlink("../store/board.img", os.path.join(run_dir, IMAGE))
    inode = os.stat(target).st_ino
    r = run("--headless", "--fast", "--ticks", "5", "--workdir", run_dir)
    assert r.returncode == 0, r.stderr
    link = os.path.join(run_dir, IMAGE)
    assert os.path.islink(link) and os.readlink(link) == "../store/board.img"
    assert os.stat(target).st_ino != inode, "the save replaced the target"
    with open(target, "rb") as f:
        assert f.read() == image_bytes()
    assert sorted(os.listdir(run_dir)) == sorted([IMAGE, "NIC.ini"])
    assert os.listdir(store) == ["board.img"]


def test_a_read_only_directory_ends_with_status_4_and_keeps_the_image(workdir):
    path = os.path.join(workdir, IMAGE)
    with open(path, "wb") as f:
        f.write(image_bytes())
    nic = os.path.join(workdir, "NIC.ini")
    with open(nic, "wb") as f:
        f.write(b"\x00")
    for p in (path, nic):
        os.chmod(p, 0o666)
        if os.geteuid() == 0:
            os.chown(p, NOBODY, NOBODY)
    os.chmod(workdir, 0o555)  # the image is writable, its directory is not
    r = run("--headless", "--fast", "--ticks", "5", "--workdir", workdir, prefix=unprivileged())
    assert r.returncode == 4, r.stderr
    lines = r.stderr.strip().splitlines()
    # Said at start, and again at the end.
    assert len(lines) == 2 and "cannot be saved" in lines[0], r.stderr
    assert "cannot save the flash image" in lines[1], r.stderr
    with open(path, "rb") as f:
        assert f.read() == image_bytes()


def make_unsavable(workdir, case):
    """An image the run can read but not save: its directory (or, for a link, its target's
    directory) is read-only to the user who runs the simulator. Returns the read-only folder."""
    folder = workdir
    if os.geteuid() == 0:
        os.chown(workdir, NOBODY, NOBODY)
    if case == "link target":
        folder = os.path.join(workdir, "store")
        os.mkdir(folder)
        if os.geteuid() == 0:
            os.chown(folder, NOBODY, NOBODY)
        os.symlink(os.path.join(folder, IMAGE), os.path.join(workdir, IMAGE))
    path = os.path.join(folder, IMAGE)
    with open(path, "wb") as f:
        f.write(image_bytes())
    os.chmod(path, 0o666)
    if os.geteuid() == 0:
        os.chown(path, NOBODY, NOBODY)
    os.chmod(folder, 0o555)
    return folder


@pytest.mark.parametrize("case", ["directory", "link target"])
@pytest.mark.parametrize("quiet", [False, True])
def test_an_image_that_cannot_be_saved_is_said_before_the_device_runs(workdir, case, quiet):
    folder = make_unsavable(workdir, case)
    r = run("--headless", "--fast", "--ticks", "100", "--log-display", "--workdir", workdir,
            prefix=unprivileged(), quiet=quiet)
    assert r.returncode == 4, r.stderr
    lines = r.stderr.strip().splitlines()
    first = lines[0]
    assert first.startswith("qalmore-sim: the flash image ") and "cannot be saved" in first, first
    assert f"'{os.path.join(folder, IMAGE)}'" in first and "Permission denied" in first, first
    if not quiet:
        # The start-up block, printed once the device reports its address, comes after it.
        assert lines[1].startswith("qalmore-sim "), r.stderr
    # The device ran on, and the end says it again.
    assert "address 192.168.0.3 : " in r.stdout
    assert "cannot save the flash image" in lines[-1], r.stderr
    with open(os.path.join(folder, IMAGE), "rb") as f:
        assert f.read() == image_bytes()
    # Once the folder can be written again, nothing is said at start.
    os.chmod(folder, 0o755)
    r = run("--headless", "--fast", "--ticks", "5", "--workdir", workdir, prefix=unprivileged())
    assert r.returncode == 0 and "cannot be saved" not in r.stderr, r.stderr


def mount_namespace():
    """A prefix for a private mount namespace in which tmpfs can be mounted, or None."""
    prefix = ("unshare", "--mount") if os.geteuid() == 0 else ("unshare", "--mount",
                                                                "--map-root-user")
    probe = subprocess.run([*prefix, "true"], capture_output=True)
    return prefix if probe.returncode == 0 else None


def test_a_full_disk_ends_with_status_4_and_keeps_the_image_and_nic_ini(workdir):
    prefix = mount_namespace()
    if prefix is None:
        pytest.skip("no private mount namespace here (unshare refused)")
    original = os.path.join(workdir, "original.img")
    with open(original, "wb") as f:
        f.write(image_bytes(fill=0x00))
    disk = os.path.join(workdir, "disk")
    os.mkdir(disk)
    # Room for the image but not for the temporary copy a save writes beside it, and filled
    # up to the last block, so that NIC.ini cannot be written either. The
    # checks run inside the namespace, where the small disk is mounted.
    script = (
        'set -e; mount -t tmpfs -o size=600k qalmore-full "$1"; cp "$2" "$1/FLASH_LPC23XX.ini"; '
        'printf / > "$1/NIC.ini"; dd if=/dev/zero of="$1/fill" bs=1k 2>/dev/null || true; '
        'set +e; "$3" --headless --quiet --fast --ticks 5 --workdir "$1"; echo "status=$?"; '
        '[ "$(cat "$1/NIC.ini")" = / ] && echo nic=kept; '
        'cmp -s "$2" "$1/FLASH_LPC23XX.ini" && echo image=kept; ls -A "$1"')
    r = subprocess.run([*prefix, "sh", "-c", script, "sh", disk, original, SIM],
                       capture_output=True, text=True, timeout=60)
    assert "status=4" in r.stdout, (r.stdout, r.stderr)
    assert "image=kept" in r.stdout
    listing = r.stdout.split("image=kept", 1)[1].split()
    assert IMAGE in listing
    assert not [n for n in listing if n.startswith((IMAGE + ".", "NIC.ini."))], \
        "no temporary left behind"
    # NIC.ini is written as the image is: the old file stays whole. ("/" reads as no
    # interface, so the run opens none, and would be written back as a zero byte; as the
    # same choice, nothing of it is lost, so nothing more is said.)
    assert "nic=kept" in r.stdout, (r.stdout, r.stderr)
    errors = [line for line in r.stderr.splitlines() if line.startswith("qalmore-sim:")]
    assert len(errors) == 1 and "cannot save the flash image" in errors[0], r.stderr
