"""The FTP server with real clients in the peer namespace: lftp, curl and Python's ftplib, each
in passive and in active mode, log in, list, store a page that the web server then serves,
fetch it back, ask its size and delete it; a wrong password, a second client, a listing of
40 files, a 30 KB transfer through 5% frame loss, a client that vanishes in a store, bad
lines, and the switches of the menu and the services page."""

import json
import os
import re
import subprocess
import time

import pytest

import web_lab
from lab import DEVICE_IP, SYSTEM_PYTHON
from test_menu import check, command, logged_in, quit_session, session
from web_lab import curl

HERE = os.path.dirname(os.path.abspath(__file__))
LAB_FTP = os.path.join(HERE, "lab_ftp.py")
USER, PASSWORD = "ADMIN", "kBrovan"
FTP_URL = f"ftp://{USER}:{PASSWORD}@{DEVICE_IP}"
LINE = re.compile(r"^-rwxrwxrwx 1 502 502 (\d+) Jan 1 2007  (.)\.(...)$")

# Names in the flash sector from 0x58000, which the demo image leaves empty: a store or a
# delete there never touches the demo pages.
CYCLES = {("lftp", "passive"): "E", ("lftp", "active"): "F", ("curl", "passive"): "G",
          ("curl", "active"): "H", ("ftplib", "passive"): "I", ("ftplib", "active"): "J"}


@pytest.fixture(scope="module")
def ftp(bare_lab):
    web_lab.start_demo(bare_lab)
    return bare_lab


def listed(lines):
    """{name: length} of listing lines; any other line fails."""
    out = {}
    for line in lines:
        m = LINE.match(line.rstrip("\r\n"))
        assert m, repr(line)
        out[m.group(2)] = int(m.group(1))
    return out


def write_file(lab, name, content):
    path = os.path.join(lab.dir, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def page(size, seed):
    body = bytes((seed * 31 + i * 7 + i // 253) % 94 + 32 for i in range(size - 30))
    return b"<html><body>" + body + b"</body></html>\n\n\n\n"


def ftplib_run(lab, *args, timeout=120):
    r = lab.peer(SYSTEM_PYTHON, LAB_FTP, args[0], DEVICE_IP, *args[1:], check=False,
                 timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def lftp(lab, mode, script, timeout=120):
    settings = ("set net:max-retries 8; set net:reconnect-interval-base 1; "
                "set net:reconnect-interval-multiplier 1; set net:timeout 20; set cmd:fail-exit yes; "
                f"set ftp:passive-mode {'on' if mode == 'passive' else 'off'}; ")
    return lab.peer("lftp", "-u", f"{USER},{PASSWORD}", "-e", settings + script + "; quit",
                    DEVICE_IP, check=False, timeout=timeout)


def refused(r):
    """curl found no server: the device serves one client and the last one's connection
    may still be closing (its last ACK lost, say)."""
    return r.returncode == 7


def curl_ftp(lab, mode, path, *args, timeout=60, wait=10):
    """curl in the peer namespace; a refused connection is tried again for `wait` s."""
    deadline = time.monotonic() + wait
    while True:
        r = lab.peer("curl", "-sS", "--max-time", str(timeout),
                     *(["-P", "-"] if mode == "active" else []), *args, FTP_URL + path,
                     check=False, timeout=timeout + 10)
        if not refused(r) or time.monotonic() >= deadline:
            return r
        time.sleep(0.3)


class Client:
    """One client's way of doing each step, as its user would."""

    def __init__(self, lab, name, mode):
        self.lab, self.name, self.mode = lab, name, mode

    def store_and_fetch(self, target, source, back):
        """Lists, stores source as target, lists, fetches it into back; returns
        (listing before, listing after, size)."""
        lab, mode = self.lab, self.mode
        if self.name == "lftp":
            r = lftp(lab, mode, f"ls; put {source} -o {target}; echo ==; ls; "
                     f"get {target} -o {back}; echo ==; quote SIZE {target}")
            assert r.returncode == 0, r.stdout + r.stderr
            before, after, size = r.stdout.split("==\n")
            return before.splitlines(), after.splitlines(), int(size.split()[1])
        if self.name == "curl":
            before = curl_ftp(lab, mode, "/")
            assert before.returncode == 0, before.stderr
            up = curl_ftp(lab, mode, "/" + target, "-T", source)
            assert up.returncode == 0, up.stderr
            after = curl_ftp(lab, mode, "/")
            down = curl_ftp(lab, mode, "/" + target, "-o", back)
            assert down.returncode == 0, down.stderr
            head = curl_ftp(lab, mode, "/" + target, "-I")
            size = int(re.search(r"Content-Length: (\d+)", head.stdout).group(1))
            return before.stdout.splitlines(), after.stdout.splitlines(), size
        out = ftplib_run(lab, "cycle", mode, target, source)
        assert out["login"] == "230 Log OK." and out["stored"] == "226 OK."
        assert out["retrieved"] == "226 OK." and out["same"], out
        with open(back, "wb") as f:
            f.write(read_file(source))
        return out["before"], out["listed"], out["size"]

    def delete(self, target):
        """Deletes target; returns the listing after it."""
        lab, mode = self.lab, self.mode
        if self.name == "lftp":
            r = lftp(lab, mode, f"rm {target}; ls")
            assert r.returncode == 0, r.stdout + r.stderr
            return r.stdout.splitlines()
        if self.name == "curl":
            r = curl_ftp(lab, mode, "/", "-Q", f"DELE {target}")
            assert r.returncode == 0, r.stderr
            return curl_ftp(lab, mode, "/").stdout.splitlines()
        out = ftplib_run(lab, "delete", mode, target)
        assert out["deleted"] == "250 Del OK.", out
        return out["after"]


@pytest.mark.parametrize("client,mode", list(CYCLES))
def test_each_client_stores_a_page_the_web_server_serves_and_fetches_sizes_and_deletes_it(
        ftp, client, mode):
    name = CYCLES[(client, mode)]
    content = page(3000 + 97 * len(CYCLES) - 97 * list(CYCLES).index((client, mode)), ord(name))
    source = write_file(ftp, f"{client}-{mode}.htm", content)
    back = os.path.join(ftp.dir, f"{client}-{mode}.back")
    c = Client(ftp, client, mode)
    before, after, size = c.store_and_fetch(f"{name}.htm", source, back)
    before, after = listed(before), listed(after)
    assert name not in before and "7" in before
    assert after == {**before, name: len(content)}
    assert read_file(back) == content
    assert size == len(content)
    # The web server sends a stored file as it is.
    assert curl(ftp, "/" + name).stdout == content
    assert listed(c.delete(f"{name}.htm")) == before
    assert curl(ftp, "/" + name).stdout != content


def test_a_wrong_password_gets_530_and_no_access(ftp):
    out = ftplib_run(ftp, "login", USER, "kbrovan")
    assert out == {"login": "530 Log BAD.", "pwd": "500 What?."}
    out = ftplib_run(ftp, "login", "admin", PASSWORD)
    assert out["login"] == "530 Log BAD."
    r = ftp.peer("curl", "-sS", "--max-time", "20", f"ftp://{USER}:wrong@{DEVICE_IP}/",
                 check=False)
    assert r.returncode == 67, (r.returncode, r.stderr)  # curl: login denied
    assert ftplib_run(ftp, "login", USER, PASSWORD)["pwd"] == '257 "/"'


def test_a_second_client_is_refused_while_one_is_connected_and_accepted_after(ftp):
    holder = subprocess.Popen(
        ["ip", "netns", "exec", ftp.peer_ns, SYSTEM_PYTHON, LAB_FTP, "hold", DEVICE_IP, "4"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert json.loads(holder.stdout.readline()) == {"ready": True}
        r = curl_ftp(ftp, "passive", "/", timeout=10, wait=0)
        assert r.returncode == 7, (r.returncode, r.stderr)  # refused
        out, err = holder.communicate(timeout=30)
        assert json.loads(out)["quit"] == "221 Bye", err
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    r = curl_ftp(ftp, "passive", "/", timeout=10)
    assert r.returncode == 0, r.stderr
    assert "7" in listed(r.stdout.splitlines())


def test_bad_lines_get_their_replies_and_the_session_goes_on(ftp):
    # The long line comes in two segments; it is one line all the same.
    out = ftplib_run(ftp, "lines", "PORT 0,0,0,0,4,1", "PORT 192,168,0,1,4", "X" * 1500,
                     "MLSD", "NOOP")
    assert out["replies"] == ["425 Bad data port", "425 Bad data port", "500 What?.",
                              "500 What?.", "200 OK."], out


def test_a_store_larger_than_its_name_takes_is_refused_and_the_neighbour_stays(ftp):
    # 'k' has one 4 KB block, a flash sector of its own; 'l' follows it.
    neighbour = page(2000, 5)
    path = write_file(ftp, "neighbour.htm", neighbour)
    assert curl_ftp(ftp, "passive", "/l.htm", "-T", path).returncode == 0
    big = write_file(ftp, "too-big.bin", os.urandom(6000))
    r = curl_ftp(ftp, "passive", "/k.bin", "-T", big)
    assert r.returncode == 18 and "550" in r.stderr, (r.returncode, r.stderr)
    assert curl(ftp, "/l").stdout == neighbour
    assert "k" not in listed(curl_ftp(ftp, "passive", "/").stdout.splitlines())
    # The name and the file system take the next store.
    fits = page(4000, 6)
    path = write_file(ftp, "fits.htm", fits)
    assert curl_ftp(ftp, "active", "/k.htm", "-T", path).returncode == 0
    assert curl(ftp, "/k").stdout == fits
    for name in ("k", "l"):
        assert curl_ftp(ftp, "passive", "/", "-Q", f"DELE {name}", "-o", "/dev/null").returncode == 0


def names_of(lines):
    """The names a listing shows: "7.HTM"."""
    return [line.rstrip("\r\n").rsplit(" ", 1)[1] for line in lines]


@pytest.mark.parametrize("mode", ["passive", "active"])
def test_curl_lists_names_only_with_nlst(ftp, mode):
    r = curl_ftp(ftp, mode, "/", "-l")
    assert r.returncode == 0, (r.returncode, r.stderr)
    full = curl_ftp(ftp, mode, "/")
    assert full.returncode == 0, full.stderr
    assert r.stdout.splitlines() == names_of(full.stdout.splitlines())
    assert "7.HTM" in r.stdout.splitlines()


def test_with_allo_lftp_gets_a_store_that_cannot_fit_refused_before_anything_is_erased(ftp):
    old = page(3000, 8)
    assert curl_ftp(ftp, "passive", "/k.htm", "-T", write_file(ftp, "old-k.htm", old)).returncode == 0
    before = curl_ftp(ftp, "passive", "/")
    assert before.returncode == 0, before.stderr
    # With ftp:use-allo (off in Debian's lftp 4.9) lftp announces the size before STOR.
    cases = [("0.htm", 180220, "180219"), ("k.htm", 5000, "4091")]
    for name, size, room in cases:
        big = write_file(ftp, f"allo-{size}.bin", os.urandom(size))
        r = lftp(ftp, "passive", f"set ftp:use-allo yes; put {big} -o {name}")
        assert r.returncode != 0, r.stdout + r.stderr
        assert f"550 Denied: more than the {room} bytes its name takes." in r.stderr, r.stderr
        after = curl_ftp(ftp, "passive", "/")
        assert after.stdout == before.stdout, (name, after.stdout)
    assert curl(ftp, "/k").stdout == old
    assert curl_ftp(ftp, "passive", "/", "-Q", "DELE k", "-o", "/dev/null").returncode == 0


def test_a_large_store_that_fits_succeeds_over_a_small_file_in_its_way(ftp):
    # 'X' lies inside the third 32 KB sector of '1', not at a block start; the demo pages
    # in the first sector stay.
    before = curl_ftp(ftp, "passive", "/").stdout
    small = write_file(ftp, "X.htm", b"<html>thirty-four bytes</html>\n\n\n\n")
    assert curl_ftp(ftp, "passive", "/X.htm", "-T", small).returncode == 0
    content = os.urandom(100000)
    source = write_file(ftp, "hundred-k.bin", content)
    r = curl_ftp(ftp, "passive", "/1.bin", "-T", source)
    assert r.returncode == 0, (r.returncode, r.stderr)
    listing = curl_ftp(ftp, "passive", "/").stdout
    assert "???" not in listing and "X.HTM" not in listing, listing
    assert listed(listing.splitlines()) == {**listed(before.splitlines()), "E": 100000}
    back = os.path.join(ftp.dir, "hundred-k.back")
    assert curl_ftp(ftp, "active", "/1.bin", "-o", back).returncode == 0
    assert read_file(back) == content
    assert curl_ftp(ftp, "passive", "/", "-Q", "DELE 1", "-o", "/dev/null").returncode == 0


def test_the_names_o_to_z_share_the_block_of_n_and_a_store_there_names_the_file_in_the_way(ftp):
    held = page(1500, 9)
    assert curl_ftp(ftp, "passive", "/n.gif", "-T", write_file(ftp, "n.gif", held)).returncode == 0
    other = write_file(ftp, "p.htm", page(700, 10))
    for name in ("o.htm", "p.bin", "z.htm"):
        r = curl_ftp(ftp, "passive", "/" + name, "-T", other)
        assert r.returncode == 25 and "550" in r.stderr, (name, r.returncode, r.stderr)
        r = ftplib_run(ftp, "lines", "PASV", f"STOR {name}")
        assert r["replies"][1] == "550 Denied: n.GIF is in the way.", r
    # The web upload keeps to the same rule.
    curl(ftp, "/p0.htm", "-F", f"f=@{other};type=application/octet-stream", check=False)
    assert curl(ftp, "/n").stdout == held
    assert curl(ftp, "/p").stdout == held, "'p' names the block of 'n'"
    assert curl_ftp(ftp, "passive", "/", "-Q", "DELE n", "-o", "/dev/null").returncode == 0


def tcp_syns_from_port(frames, port):
    out = []
    for f in frames:
        if len(f) < 34 or f[12:14] != b"\x08\x00" or f[23] != 6:
            continue
        tcp = 14 + (f[14] & 15) * 4
        if len(f) >= tcp + 14 and int.from_bytes(f[tcp:tcp + 2], "big") == port and f[tcp + 13] & 2:
            out.append(f)
    return out


def test_without_a_valid_port_a_transfer_gets_425_and_no_syn_goes_out(ftp):
    seen = len(ftp.captured())
    commands = ["LIST", "RETR 7.htm", "STOR q.htm", "NLST"]
    out = ftplib_run(ftp, "lines", "PORT 0,0,0,0,4,1", *commands)
    assert out["replies"] == ["425 Bad data port"] * 5, out
    out = ftplib_run(ftp, "lines", "PORT 192,168,0,1,4,1", "PORT 192,168,0,9,4,1", *commands)
    assert out["replies"] == ["200 OK."] + ["425 Bad data port"] * 5, out
    # Every reply the device sent is in its capture, and nothing from port 20 among them.
    frames = ftp.captured()[seen:]
    assert sum(b"425 Bad data port" in f for f in frames) >= 10
    assert tcp_syns_from_port(frames, 20) == []


def test_a_client_that_vanishes_in_a_store_leaves_no_file_and_the_server_listens_again(ftp):
    assert ftplib_run(ftp, "vanish", "M.htm", "3000") == {"vanished": True}
    r = curl_ftp(ftp, "passive", "/", timeout=10, wait=15)
    assert r.returncode == 0, r.stderr
    assert "M" not in listed(r.stdout.splitlines())
    content = page(2500, 7)
    path = write_file(ftp, "after-vanish.htm", content)
    assert curl_ftp(ftp, "passive", "/M.htm", "-T", path).returncode == 0
    assert curl(ftp, "/M").stdout == content
    assert curl_ftp(ftp, "passive", "/", "-Q", "DELE M", "-o", "/dev/null").returncode == 0


def drop_five_percent(lab):
    lab.peer("nft", "-f", "-", input=f"""table inet lab {{
  chain input {{ type filter hook input priority 0; ip saddr {DEVICE_IP} numgen random mod 100 < 5 drop; }}
  chain output {{ type filter hook output priority 0; ip daddr {DEVICE_IP} numgen random mod 100 < 5 drop; }}
}}
""")


@pytest.mark.parametrize("mode", ["passive", "active"])
def test_30_kb_go_up_and_down_through_five_percent_frame_loss(ftp, mode):
    content = os.urandom(30 * 1024)
    source = write_file(ftp, f"lossy-{mode}.bin", content)
    back = os.path.join(ftp.dir, f"lossy-{mode}.back")
    drop_five_percent(ftp)
    try:
        up = curl_ftp(ftp, mode, "/3.bin", "-T", source, timeout=180)
        assert up.returncode == 0, up.stderr
        down = curl_ftp(ftp, mode, "/3.bin", "-o", back, timeout=180)
        assert down.returncode == 0, down.stderr
    finally:
        ftp.peer("nft", "delete", "table", "inet", "lab", check=False)
    assert read_file(back) == content
    assert curl_ftp(ftp, "passive", "/", "-Q", "DELE 3", "-o", "/dev/null").returncode == 0


def ftp_answers(lab):
    return curl_ftp(lab, "passive", "/", timeout=10).returncode == 0


def test_the_menu_switch_stops_and_starts_the_server(ftp):
    assert ftp_answers(ftp)
    check(session(ftp, logged_in() + command("4", "Leave command mode\n\r\r\n#")
                  + command("set_ftp disable", "\r\n#") + quit_session()))
    r = curl_ftp(ftp, "passive", "/", timeout=10, wait=0)
    assert r.returncode == 7, (r.returncode, r.stderr)
    check(session(ftp, logged_in() + command("4", "Leave command mode\n\r\r\n#")
                  + command("set_ftp enable", "\r\n#") + quit_session()))
    assert ftp_answers(ftp)


def test_the_services_page_stops_and_starts_the_server(ftp):
    # The form as a browser sends it: the FTP box left out, then ticked.
    others = "ST=on&nT=23&SS=on&Ss=on&A=2"
    curl(ftp, "/8Serv.htm?" + others)
    r = curl_ftp(ftp, "passive", "/", timeout=10, wait=0)
    assert r.returncode == 7, (r.returncode, r.stderr)
    curl(ftp, "/8Serv.htm?SF=on&" + others)
    assert ftp_answers(ftp)


# Last: the device restarts with an image of 40 files.
def test_a_listing_of_40_files_arrives_complete(ftp):
    assert ftp.stop_sim() == 0
    image = os.path.join(ftp.workdir, "FLASH_LPC23XX.ini")
    tool = web_lab.tool()
    subprocess.run([tool, "new", image], check=True, capture_output=True)
    subprocess.run([tool, "set-network", image, "--mac", ftp.device_mac], check=True,
                   capture_output=True)
    names = "6789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij"
    expected = {}
    for i, name in enumerate(names):
        content = page(100 + 37 * i, i)
        path = write_file(ftp, f"{name}-many.txt", content)
        subprocess.run([tool, "add", image, path, "--name", name], check=True, capture_output=True)
        expected[name] = len(content)
    ftp.start_sim()
    assert curl_ftp(ftp, "passive", "/", wait=20).returncode == 0
    for mode in ("passive", "active"):
        r = lftp(ftp, mode, "ls")
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        assert len(lines) == 40 and listed(lines) == expected, lines
        r = curl_ftp(ftp, mode, "/")
        assert r.returncode == 0, r.stderr
        assert listed(r.stdout.splitlines()) == expected
        lines = ftplib_run(ftp, "list", mode)["lines"]
        assert len(lines) == 40 and listed(lines) == expected
