"""Start-up of the real binary: options, configuration checks, the sweep of
leftover temporary files, ready, and the end of standard input."""

import os
import re
import subprocess
import time

import pytest

from nodeproc import BINARY, PROGRAM, SYSTEM, Node, node_path, quoted, run_node

SECRET = "s" * 16
USAGE_HEAD = "Usage of %s:\n" % PROGRAM
# Why a storage path is refused, as each system words it: a missing path,
# and a file. Wine words Windows' messages more briefly.
REASONS = {
    "linux": (r".*[Nn]o such file or directory", r".+"),
    "windows": (r"(The system cannot find the file specified|File not found)\.",
                r"(The directory name is invalid|Directory name invalid)\."),
}


@pytest.fixture
def storage(tmp_path):
    d = tmp_path / "storage"
    d.mkdir()
    return str(d)


def test_version_needs_nothing_else():
    status, out, err = run_node(["-version", "-listen", "10.0.0.1:80"])
    assert (status, out, err) == (0, "0.3.0\n", "")


@pytest.mark.parametrize("args,status,first_line", [
    (["-h"], 0, None),
    (["--help"], 0, None),
    (["-bogus"], 2, "flag provided but not defined: -bogus"),
    (["---storage", "x"], 2, "bad flag syntax: ---storage"),
    (["-storage"], 2, "flag needs an argument: -storage"),
    (["-version=maybe"], 2, 'invalid boolean value "maybe" for -version: parse error'),
])
def test_option_errors_and_help(args, status, first_line):
    code, out, err = run_node(args, env_secret=SECRET)
    assert code == status, err
    assert out == ""
    if first_line is None:
        assert err.startswith(USAGE_HEAD)
    else:
        assert err.startswith(first_line + "\n" + USAGE_HEAD)
    assert "  -listen string\n    \tcontrol address (loopback only) (default \"127.0.0.1:0\")\n" in err


def config_cases(storage, tmp_path):
    (tmp_path / "file").write_text("x")
    storage, regular, missing = (node_path(p) for p in (storage, tmp_path / "file", tmp_path / "missing"))
    missing_reason, file_reason = REASONS[SYSTEM]
    need = "need -storage and ZB_P2P_SECRET (16+ chars)\n"
    loop = "-listen must be a loopback address\n"
    return [
        # (args, secret, status, stderr pattern)
        ([], SECRET, 2, re.escape(need)),
        (["-storage", storage], "s" * 15, 2, re.escape(need)),
        (["-storage", storage], "", 2, re.escape(need)),
        (["-storage", storage], None, 2, re.escape(need)),
        (["-listen", "8.8.8.8:1"], SECRET, 2, re.escape(need)),  # only the first fault is reported
        (["-storage", regular], SECRET, 2,
         r"storage dir %s not usable: %s\n" % (re.escape(quoted(regular)), file_reason)),
        (["-storage", missing], SECRET, 2,
         r"storage dir %s not usable: %s\n" % (re.escape(quoted(missing)), missing_reason)),
        (["-storage", storage, "-listen", ":0"], SECRET, 2, re.escape(loop)),
        (["-storage", storage, "-listen", "0.0.0.0:0"], SECRET, 2, re.escape(loop)),
        (["-storage", storage, "-listen", "LOCALHOST:0"], SECRET, 2, re.escape(loop)),
        (["-storage", storage, "-listen", "127.0.0.2:0"], SECRET, 2, re.escape(loop)),
        (["-storage", storage, "-listen", "127.0.0.1"], SECRET, 2, re.escape(loop)),
        (["-storage", storage, "-listen", "127.0.0.1:99999"], SECRET, 1, r"listen: .*\n"),
    ]


def test_configuration_failures(storage, tmp_path):
    for args, secret, status, pattern in config_cases(storage, tmp_path):
        code, out, err = run_node(args, env_secret=secret)
        assert code == status, (args, err)
        assert out == "", args
        assert re.fullmatch(pattern, err), (args, err)


@pytest.mark.parametrize("args,secret", [
    (["-listen", "[::1]:0"], "x" * 16),
    (["-listen", "localhost:0"], "é" * 8),  # 16 bytes in UTF-8
    (["-version=false"], "y" * 40),
])
def test_accepted_configurations_become_ready(storage, args, secret):
    n = Node(storage, secret=secret, extra_args=args)
    try:
        assert n.ready["version"] == "0.3.0"
        assert n.ready["roles"] == ["upload", "peer"]
        status, body = n.call("GET", "/health")
        assert (status, body) == (200, {"sessions": 0, "version": "0.3.0"})
    finally:
        assert n.stop() == 0


def test_version_word_as_separate_argument_prints_version(storage):
    code, out, _ = run_node(["-version", "false", "-storage", node_path(storage)], env_secret=SECRET)
    assert (code, out) == (0, "0.3.0\n")


def test_ready_line_and_default_address(storage):
    n = Node(storage)
    try:
        line = n.stdout_lines[0]
        assert line.endswith("}\n") and "\r" not in line
        assert re.fullmatch(r'\{"addr":"127\.0\.0\.1:(\d+)","event":"ready","roles":\["upload","peer"\],'
                            r'"version":"0\.3\.0"\}\n', line)
        assert int(n.addr.rsplit(":", 1)[1]) > 0
        assert n.request("GET", "/health")[0] == 200
    finally:
        assert n.stop() == 0
    assert re.search(r"^\[p2p\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} stdin closed, exiting\n$",
                     "".join(n.logs()), re.M)


OWN_TEMP = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.bin.p2p.1f2e3d4c5b6a.tmp"
# What the start-up sweep meets in the storage directory: only regular
# files named exactly as the node names its temporary files go.
SWEEP_CASES = [
    # (name, kind, removed)
    (OWN_TEMP, "file", True),
    ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.bin.p2p.000000000000.tmp", "file", True),
    ("a.bin.p2p.0.tmp", "file", False),
    ("notes.bin.p2p.keep.tmp", "file", False),
    ("backup.bin.p2p..tmp", "file", False),
    ("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE.bin.p2p.000000000000.tmp", "file", False),
    ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee0.bin.p2p.00000000000.tmp", "file", False),
    ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee1.bin.p2p.0000000000000.tmp", "file", False),
    ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee2.bin.p2p.00000000000g.tmp", "file", False),
    ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee3.bin.p2p.000000000000.tmp.old", "file", False),
    ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee4.bin", "file", False),
    ("b.bin", "file", False),
    ("c.tmp", "file", False),
    ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee5.bin.p2p.000000000000.tmp", "dir", False),
    ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee6.bin.p2p.000000000000.tmp", "symlink", False),
    ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee7.bin.p2p.000000000000.tmp", "fifo", False),
]


def test_stale_temp_sweep(storage):
    # Wine shows the node a symbolic link as what it names, and has no FIFOs.
    kinds = {"file", "dir"} if SYSTEM == "windows" else {"file", "dir", "symlink", "fifo"}
    cases = [c for c in SWEEP_CASES if c[1] in kinds]
    outside = os.path.join(os.path.dirname(storage), "outside")
    with open(outside, "w") as f:
        f.write("not the node's")
    for name, kind, _ in cases:
        path = os.path.join(storage, name)
        if kind == "file":
            with open(path, "w") as f:
                f.write("x")
        elif kind == "dir":
            os.mkdir(path)
        elif kind == "symlink":
            os.symlink(outside, path)
        else:
            os.mkfifo(path)
    n = Node(storage)
    try:
        n.wait_log("removed 2 temp files from a previous run")
        assert sorted(os.listdir(storage)) == sorted(name for name, _, removed in cases if not removed)
        assert os.path.exists(outside)
    finally:
        n.stop()
    # Nothing of ours left: no sweep line.
    n = Node(storage)
    n.stop()
    assert not any("temp files" in line for line in n.logs())


def test_storage_path_beyond_ascii(tmp_path):
    """The path reaches the node whole (the Windows node reads its command
    line in UTF-16): it sweeps a leftover in that directory."""
    storage = tmp_path / "stockage-\u00e9-\u20ac"
    storage.mkdir()
    (storage / OWN_TEMP).write_text("x")
    n = Node(storage)
    try:
        n.wait_log("removed 1 temp files from a previous run")
        assert os.listdir(storage) == []
    finally:
        assert n.stop() == 0


def test_stdin_already_closed_exits_zero(storage):
    code, _, err = run_node(["-storage", node_path(storage)], env_secret=SECRET, stdin=subprocess.DEVNULL)
    assert code == 0
    assert "stdin closed, exiting" in err


def test_event_stream_survives_a_reader_that_went_away(storage):
    """A node whose standard output is closed keeps serving its control API."""
    env = dict(os.environ, ZB_P2P_SECRET=SECRET)
    r, w = os.pipe()
    p = subprocess.Popen([BINARY, "-storage", node_path(storage), "-listen", "127.0.0.1:0"], env=env,
                         stdin=subprocess.PIPE, stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    line = b""
    while not line.endswith(b"\n"):
        line += os.read(r, 1)
    os.close(r)
    addr = re.search(rb'"addr":"([^"]+)"', line).group(1).decode()
    import http.client
    host, port = addr.rsplit(":", 1)
    headers = {"X-ZB-P2P-Secret": SECRET}
    # Each round makes the node write events (a link made and ended) into
    # the pipe nobody reads any more.
    for i in range(3):
        for method, path, body in [("POST", "/links/pull", '{"link_id": "L%d"}' % i),
                                   ("DELETE", "/links/L%d" % i, None), ("GET", "/health", None)]:
            c = http.client.HTTPConnection(host, int(port), timeout=5)
            c.request(method, path, body=body, headers=headers)
            assert c.getresponse().status == 200, (method, path)
            c.close()
    time.sleep(0.1)
    assert p.poll() is None
    p.stdin.close()
    assert p.wait(timeout=10) == 0
