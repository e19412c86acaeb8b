"""Upload channels closed while the uploader still has a chunk's bytes
queued on them, round after round on one connection: by the node, which
refuses the chunk in the middle (a full disk fails the write; a chunk longer
than announced is ended the same way), and by the uploader itself. Each
round the channel must close on both sides and a new channel on the same
connection must open; the last one stores a chunk.

aiortc's SCTP goes on sending a channel's queued data after asking to reset
its stream, restarts the stream's numbering on any answer, and never asks
again when an answer is lost; before the node's stack allowed for all that,
its SCTP aborted the whole association, or aiortc's channel stayed
"closing", within a few rounds. Chromium keeps to the rules but sends
nothing more until its channel reports closed; a reset request that usrsctp
had to answer "in progress" then stayed pending for good. That took a lost
packet just before the request: about one run in ten on a clean network,
in every run once 2 % of the datagrams are dropped, so Chromium
runs the same rounds both ways. The browser library meets a full disk."""

import asyncio
import contextlib
import json
import os
import subprocess

import pytest

from nodeproc import ROOT, Node
from rtcchannel import async_test
from uploader import open_session, permit, sha

KEY = bytes(range(16))
ROUNDS = 20
BROWSER_DIR = os.path.join(ROOT, "tests", "browser")
PIECE = 16384
BIG = 9437184
# A file system that holds one chunk of BIG bytes and not two.
DISK = "12m"


def cid(i):
    return "%08d-0000-4000-8000-00000000000c" % i


def events(node, name):
    return [e for e in node.all_events if e["event"] == name]


def tmp_files(node):
    return [n for n in os.listdir(node.storage) if n.endswith(".tmp")]


@contextlib.contextmanager
def small_disk(path):
    """A node whose storage directory is a file system of DISK bytes."""
    path.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + DISK, "tmpfs", str(path)]).returncode != 0:
        pytest.skip("mounting a small file system needs root")
    try:
        node = Node(path)
        try:
            yield node
        finally:
            node.stop()
    finally:
        subprocess.run(["umount", str(path)], check=True)


def put(ch, chunk_id, size, data=None):
    """A command with a permit for data (or for size zero bytes)."""
    digest = sha(data if data is not None else bytes(size))
    ch.send("PUT %s %d %s %s" % (chunk_id, size, digest, permit(KEY, chunk_id, size, digest)))


def queue(ch, size):
    """Queues size zero bytes at once: most are still queued when the node
    refuses the chunk."""
    for _ in range(0, size, PIECE):
        ch.send(bytes(PIECE))


async def longer_than_announced(ch, chunk_id, node):
    put(ch, chunk_id, 100000)
    queue(ch, 2 << 20)
    assert await ch.next() == "ERR %s PROTOCOL" % chunk_id
    await ch.wait_closed()


async def disk_full(ch, chunk_id, node):
    put(ch, chunk_id, BIG)
    queue(ch, BIG)
    assert await ch.next() == "ERR %s IO" % chunk_id
    await ch.wait_closed()


async def uploader_closes(ch, chunk_id, node):
    put(ch, chunk_id, 4 << 20)
    queue(ch, 2 << 20)
    while not tmp_files(node):  # the chunk is under way
        await asyncio.sleep(0.01)
    ch.dc.close()
    await ch.wait_closed()


# (round, the node's refusal code, whether the storage is a small disk)
CASES = [
    pytest.param(longer_than_announced, "PROTOCOL", False, id="longer_than_announced"),
    pytest.param(disk_full, "IO", True, id="disk_full"),
    pytest.param(uploader_closes, None, False, id="uploader_closes"),
]


@pytest.mark.parametrize("close_round,code,small", CASES)
def test_aiortc_channel_closed_while_sending_then_reopened(tmp_path, close_round, code, small):
    with small_disk(tmp_path / "disk") if small else contextlib.nullcontext(Node(tmp_path)) as node:
        try:
            rounds(node, close_round, small)
        finally:
            node.stop()
        refused = [cid(i) for i in range(1, ROUNDS + 1)] if code else []
        assert [(e["chunk_id"], e["code"]) for e in events(node, "rejected")] == [(c, code) for c in refused]
        assert tmp_files(node) == []


@async_test(300)
async def rounds(node, close_round, small):
    up, status, body = await open_session(node, {"permit_key": KEY.hex()})
    assert status == 200, body
    try:
        ch = up.channels[0]
        await ch.open()
        if small:
            # The first chunk fills the disk.
            put(ch, cid(0), BIG)
            await ch.send_bytes(bytes(BIG))
            assert await ch.next() == "OK " + cid(0)
        for i in range(1, ROUNDS + 1):
            await close_round(ch, cid(i), node)
            ch = up.new_channel()
            await ch.open()
        if small:
            os.remove(os.path.join(node.storage, cid(0) + ".bin"))
        data = os.urandom(300000)
        put(ch, cid(99), len(data), data)
        await ch.send_bytes(data)
        assert await ch.next() == "OK " + cid(99)
        assert up.pc.connectionState == "connected"
    finally:
        await up.close()
    with open(os.path.join(node.storage, cid(99) + ".bin"), "rb") as f:
        assert f.read() == data


def run_browser(script, *args):
    out = subprocess.run(["node", script] + [str(a) for a in args], capture_output=True, timeout=240,
                         cwd=BROWSER_DIR)
    assert out.returncode == 0, out.stderr.decode()
    return json.loads(out.stdout.decode().strip().splitlines()[-1])


@contextlib.contextmanager
def udp_loss(percent):
    """Drops that share of the UDP datagrams delivered in the test's network
    namespace, either way, while the block runs. Loss makes the gaps in a
    stream that a peer's reset request can arrive behind."""
    if percent == 0:
        yield
        return
    if os.environ.get("ZB_IN_NETNS") != "1":
        pytest.skip("dropping packets only inside the test's own network namespace")
    rules = ("table inet zbloss {\n chain input {\n  type filter hook input priority 0\n"
             "  meta l4proto udp numgen random mod 100 < %d drop\n }\n}\n" % percent)
    subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)
    try:
        yield
    finally:
        subprocess.run(["nft", "delete", "table", "inet", "zbloss"], check=True)


@pytest.mark.parametrize("loss", [0, 2], ids=["no-loss", "2pc-udp-loss"])
def test_chromium_channel_closed_by_the_node_then_reopened(node, loss):
    with udp_loss(loss):
        result = run_browser("channel_reopen.mjs", node.addr, node.secret, ROUNDS)
    rounds = result["rounds"]
    failed = [(i, r) for i, r in enumerate(rounds) if r.get("error")]
    assert not failed and len(rounds) == ROUNDS, (failed, result["state"], result.get("sctp"))
    assert [r["reply"] for r in rounds] == ["ERR %s PROTOCOL" % r["id"] for r in rounds]
    assert all(r["closed"] and r["reopened"] for r in rounds)
    last = result["last"]
    assert last["reply"] == "OK " + last["id"]
    assert result["state"] == "connected"
    with open(os.path.join(node.storage, last["id"] + ".bin"), "rb") as f:
        assert sha(f.read()) == last["sha256"]
    assert not events(node, "session_closed")


def test_browser_library_replaces_the_channel_a_full_disk_closed(tmp_path):
    with small_disk(tmp_path / "disk") as node:
        result = run_browser("js_full_disk.mjs", node.addr, node.secret, node.storage)
        first, second, third = result["outcomes"]
        assert "manifest" in first, first
        error = second["error"]
        assert error["code"] == "IO", error
        node.wait_seen(lambda seen: {"event": "rejected", "session_id": "full-disk", "chunk_id": error["chunkId"],
                                     "code": "IO"} in seen)
        assert "manifest" in third, third
        for c in third["manifest"]["chunks"]:
            with open(os.path.join(node.storage, c["chunk_id"] + ".bin"), "rb") as f:
                assert sha(f.read()) == c["sha256"]
        # Three channels from the start, and one in place of the closed one.
        assert result["channels"] == {"created": 4, "open": 3}
        assert tmp_files(node) == []
