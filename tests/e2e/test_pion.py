"""Uploads from stock pion/webrtc (Debian's packages, no patch), a stack
with DTLS and SCTP of its own that insists on the use_srtp extension in
either DTLS role. The node takes both roles here: its answer to pion's
usual a=setup:actpass makes it the DTLS client; an offer that says
a=setup:active makes it the server."""

import asyncio
import hashlib
import os

import pytest

from pionpeer import PionUploader
from rtcchannel import async_test
from uploader import permit, sha

KEY = bytes(range(32))
# pion's offer's a=setup, the node's answer's, and so the node's DTLS role.
ROLES = [("actpass", "active"), ("active", "passive")]
ROLE_IDS = ["node-dtls-client", "node-dtls-server"]
SIZES = [1, 2, 16383, 16384, 16385, 262145, 1048576, 3000001, 9437183, 9437184]
IN_FLIGHT = 8  # the node's limit per session

run_async = async_test(240)


def cid(i):
    return "%08d-0000-4000-8000-00000000000a" % i


class Chunk:
    def __init__(self, folder, i, size):
        self.id = cid(i)
        self.data = os.urandom(size)
        self.sha = sha(self.data)
        self.file = str(folder / ("%s.src" % self.id))
        with open(self.file, "wb") as f:
            f.write(self.data)

    def put(self, **more):
        return dict(chunk_id=self.id, file=self.file, sha256=self.sha,
                    permit=permit(KEY, self.id, len(self.data), self.sha), **more)


def stored_sha(node, chunk_id):
    with open(os.path.join(node.storage, chunk_id + ".bin"), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tmp_files(node):
    return [n for n in os.listdir(node.storage) if n.endswith(".tmp")]


async def until(pred, timeout=10):
    for _ in range(int(timeout / 0.05)):
        if pred():
            return True
        await asyncio.sleep(0.05)
    return pred()


async def connect(node, setup, channels=("c0",), session_id="P1"):
    """A pion uploader connected to a new session of the node."""
    pion = await PionUploader().start()
    offer = await pion.call("offer", channels=list(channels), setup="" if setup == "actpass" else setup)
    assert "a=setup:%s" % setup in offer["sdp"]
    status, reply = await asyncio.get_running_loop().run_in_executor(
        None, lambda: node.call("POST", "/sessions", {"session_id": session_id, "permit_key": KEY.hex(),
                                                      "offer": {"type": "offer", "sdp": offer["sdp"]}}))
    assert status == 200, reply
    await pion.call("answer", sdp=reply["answer"]["sdp"])
    for name in channels:
        await pion.event("open", channel=name)
    await pion.event("state", state="connected")
    node.wait_event(lambda e: e["event"] == "state" and e["session_id"] == session_id and e["state"] == "connected")
    return pion, reply["answer"]["sdp"]


async def upload(pion, chunks, channels):
    """Every chunk with its permit, spread over the channels, at most
    IN_FLIGHT announced and unanswered at a time; returns the replies."""
    slots = asyncio.Semaphore(IN_FLIGHT)
    replies = {}

    async def one(i, chunk):
        async with slots:
            channel = channels[i % len(channels)]
            await pion.call("put", channel=channel, **chunk.put())
            replies[chunk.id] = await pion.wait_line(
                lambda l: l.get("event") == "message" and l["channel"] == channel and
                l["text"].split()[1:2] == [chunk.id])

    await asyncio.gather(*(one(i, c) for i, c in enumerate(chunks)))
    return {k: v["text"] for k, v in replies.items()}


@pytest.mark.parametrize("setup,answered", ROLES, ids=ROLE_IDS)
@run_async
async def test_pion_uploads_in_either_dtls_role(node, tmp_path, setup, answered):
    chunks = [Chunk(tmp_path, i, n) for i, n in enumerate(SIZES)]
    channels = ["c0", "c1", "c2"]
    pion, answer = await connect(node, setup, channels)
    try:
        assert "a=setup:%s" % answered in answer
        replies = await upload(pion, chunks, channels)
        assert replies == {c.id: "OK " + c.id for c in chunks}
        for c in chunks:
            assert stored_sha(node, c.id) == c.sha, len(c.data)
        node.wait_seen(lambda seen: all({"event": "stored", "session_id": "P1", "chunk_id": c.id,
                                          "size": len(c.data), "sha256": c.sha} in seen for c in chunks))
        assert tmp_files(node) == []
        # pion closes its connection: the session ends as closed, promptly.
        await pion.call("close")
        ev = node.wait_event(lambda e: e["event"] == "session_closed", timeout=15)
        assert ev == {"event": "session_closed", "session_id": "P1", "reason": "closed"}
        assert {"event": "state", "session_id": "P1", "state": "failed"} not in node.all_events
        assert "failed" not in pion.states()
    finally:
        await pion.stop()


# Refusals after which the node closes the channel: (case, messages, reply).
# A message is ("t", text) or ("b", size of a binary message).
CLOSING_REFUSALS = [
    ("size zero", [("t", "PUT %s 0" % cid(900))], "ERR - PROTOCOL"),
    ("above the limit", [("t", "PUT %s 9437185" % cid(901))], "ERR %s SIZE" % cid(901)),
    ("unknown command", [("t", "put %s 5" % cid(902))], "ERR - PROTOCOL"),
    ("short permit", [("t", "PUT %s 5 abc def" % cid(903))], "ERR - PROTOCOL"),
    ("data before PUT", [("b", 10)], "ERR - PROTOCOL"),
    ("more bytes than announced", [("t", "PUT %s 5" % cid(904)), ("b", 6)], "ERR %s PROTOCOL" % cid(904)),
]


@pytest.mark.parametrize("setup", [r[0] for r in ROLES], ids=ROLE_IDS)
@run_async
async def test_channels_the_node_closes_are_replaced(node, tmp_path, setup):
    pion, _ = await connect(node, setup)
    try:
        current = "c0"
        for round_, (case, messages, reply) in enumerate(CLOSING_REFUSALS * 2):
            for kind, payload in messages:
                if kind == "t":
                    await pion.call("text", channel=current, text=payload)
                else:
                    await pion.call("bytes", channel=current, size=payload)
            assert await pion.message(current) == reply, case
            await pion.event("close", channel=current)
            current = "c%d" % (round_ + 1)
            await pion.call("channel", name=current)
            chunk = Chunk(tmp_path, 100 + round_, 20000 + round_)
            await pion.call("put", channel=current, **chunk.put())
            assert await pion.message(current) == "OK " + chunk.id, case
            assert stored_sha(node, chunk.id) == chunk.sha
        assert tmp_files(node) == []
        assert node.call("GET", "/health")[1]["sessions"] == 1
    finally:
        await pion.stop()


@run_async
async def test_pion_closing_its_channel_mid_chunk_leaves_nothing(node, tmp_path):
    pion, _ = await connect(node, "actpass")
    try:
        current = "c0"
        for round_ in range(3):
            half = Chunk(tmp_path, 200 + round_, 1000000)
            reply = await pion.call("put", channel=current, stop_after=300000, **half.put())
            assert reply["sent"] == 300000
            await pion.call("close_channel", channel=current)
            await pion.event("close", channel=current)
            assert await until(lambda: tmp_files(node) == [])
            current = "m%d" % round_
            await pion.call("channel", name=current)
            whole = Chunk(tmp_path, 300 + round_, 50000)
            await pion.call("put", channel=current, **whole.put())
            assert await pion.message(current) == "OK " + whole.id
        assert not any(n.startswith(cid(200)) for n in os.listdir(node.storage))
        assert not any(e.get("chunk_id") == cid(200) for e in node.all_events)
    finally:
        await pion.stop()


@pytest.mark.parametrize("setup", [r[0] for r in ROLES], ids=ROLE_IDS)
@run_async
async def test_agent_ending_the_session_closes_pions_side(node, tmp_path, setup):
    pion, _ = await connect(node, setup, ("c0", "c1"))
    try:
        assert node.call("DELETE", "/sessions/P1") == (200, {"ok": True})
        ev = node.wait_event(lambda e: e["event"] == "session_closed")
        assert ev["reason"] == "closed by agent"
        for name in ("c0", "c1"):
            await pion.event("close", channel=name, timeout=15)
        # pion learns the association is gone at once; its connection
        # then leaves "connected".
        await pion.wait_line(lambda l: l.get("event") == "state" and l["state"] != "connected", 40)
        assert node.call("GET", "/health")[1]["sessions"] == 0
    finally:
        await pion.stop()


# How the session ends while half a chunk has arrived: (case, the session's
# close reason).
ENDINGS = [("pion closes its connection", "closed"), ("the agent deletes the session", "closed by agent")]


@pytest.mark.parametrize("ending,reason", ENDINGS, ids=["pion-closes", "agent-deletes"])
@run_async
async def test_session_ended_mid_chunk_leaves_nothing(node, tmp_path, ending, reason):
    pion, _ = await connect(node, "actpass")
    try:
        big = Chunk(tmp_path, 400, 9437184)
        reply = await pion.call("put", channel="c0", stop_after=4 << 20, **big.put())
        assert reply["sent"] == 4 << 20
        assert await until(lambda: tmp_files(node) != [])
        if reason == "closed":
            await pion.call("close")
        else:
            assert node.call("DELETE", "/sessions/P1") == (200, {"ok": True})
        ev = node.wait_event(lambda e: e["event"] == "session_closed", timeout=15)
        assert ev == {"event": "session_closed", "session_id": "P1", "reason": reason}, ending
        assert await until(lambda: tmp_files(node) == []), ending
        assert not os.path.exists(os.path.join(node.storage, big.id + ".bin"))
        assert not any(e["event"] in ("stored", "rejected") for e in node.all_events), ending
        assert node.call("GET", "/health")[1]["sessions"] == 0
    finally:
        await pion.stop()
