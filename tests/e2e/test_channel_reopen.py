"""An upload channel closed while the uploader still has a chunk's bytes
queued on it, round after round on one connection: by the node, which
refuses the chunk in the middle (it announced fewer bytes than it sends;
the node ends such a channel as it ends one whose write failed), and by the
uploader itself. Each round the channel must close on both sides and a new
channel on the same connection must open; the last one stores a chunk.

aiortc's SCTP goes on sending a channel's queued data after asking to reset
its stream and restarts the stream's numbering on any answer; before the
node's stack allowed for that, its SCTP aborted the whole association within
a few rounds. Chromium keeps to the rules; it runs the same rounds."""

import asyncio
import json
import os
import subprocess

import pytest

from nodeproc import ROOT
from rtcchannel import async_test
from uploader import open_session, permit, sha

KEY = bytes(range(16))
ROUNDS = 12
# A round queues this much at once and announces far less: most of it is
# still queued in the uploader's stack when the channel closes.
QUEUED = 2 << 20
ANNOUNCED = 100000
PIECE = 16384


def cid(i):
    return "%08d-0000-4000-8000-00000000000c" % i


def events(node, name):
    return [e for e in node.all_events if e["event"] == name]


def tmp_files(node):
    return [n for n in os.listdir(node.storage) if n.endswith(".tmp")]


async def node_closes(ch, chunk_id, node):
    ch.send("PUT %s %d" % (chunk_id, ANNOUNCED))
    for off in range(0, QUEUED, PIECE):
        ch.send(bytes(PIECE))
    assert await ch.next() == "ERR %s PROTOCOL" % chunk_id
    await ch.wait_closed()


async def uploader_closes(ch, chunk_id, node):
    ch.send("PUT %s %d" % (chunk_id, 4 * QUEUED))
    for off in range(0, QUEUED, PIECE):
        ch.send(bytes(PIECE))
    while not tmp_files(node):  # the chunk is under way
        await asyncio.sleep(0.01)
    ch.dc.close()
    await ch.wait_closed()


@pytest.mark.parametrize("close_round", [node_closes, uploader_closes], ids=["node closes", "uploader closes"])
@async_test(240)
async def test_aiortc_channel_closed_while_sending_then_reopened(node, close_round):
    up, status, body = await open_session(node, {"permit_key": KEY.hex()})
    assert status == 200, body
    try:
        ch = up.channels[0]
        await ch.open()
        for i in range(ROUNDS):
            await close_round(ch, cid(i), node)
            ch = up.new_channel()
            await ch.open()
        data = os.urandom(300000)
        ch.send("PUT %s %d %s %s" % (cid(99), len(data), sha(data), permit(KEY, cid(99), len(data), sha(data))))
        await ch.send_bytes(data)
        assert await ch.next() == "OK " + cid(99)
        assert up.pc.connectionState == "connected"
    finally:
        await up.close()
    with open(os.path.join(node.storage, cid(99) + ".bin"), "rb") as f:
        assert f.read() == data
    refused = [cid(i) for i in range(ROUNDS)] if close_round is node_closes else []
    seen = node.wait_seen(lambda seen: len([e for e in seen if e["event"] == "rejected"]) >= len(refused))
    assert [e["chunk_id"] for e in seen if e["event"] == "rejected"] == refused
    assert tmp_files(node) == []


def test_chromium_channel_closed_by_the_node_then_reopened(node):
    out = subprocess.run(["node", "channel_reopen.mjs", node.addr, node.secret, str(ROUNDS)],
                         capture_output=True, timeout=240, cwd=os.path.join(ROOT, "tests", "browser"))
    assert out.returncode == 0, out.stderr.decode()
    result = json.loads(out.stdout.decode().strip().splitlines()[-1])
    rounds = result["rounds"]
    assert [r.get("error") for r in rounds] == [None] * ROUNDS, rounds
    assert [r["reply"] for r in rounds] == ["ERR %s PROTOCOL" % r["id"] for r in rounds]
    assert all(r["closed"] and r["reopened"] for r in rounds)
    last = result["last"]
    assert last["reply"] == "OK " + last["id"]
    assert result["state"] == "connected"
    with open(os.path.join(node.storage, last["id"] + ".bin"), "rb") as f:
        assert sha(f.read()) == last["sha256"]
    assert not events(node, "session_closed")
