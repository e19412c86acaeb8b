"""Interoperability of our WebRTC stack with aiortc, a stack written by
others: both directions of offer and answer, text and binary messages both
ways, and 9 MiB transfers checked by SHA-256. Our side is the rtc_peer
program, driven over JSON lines."""

import asyncio
import hashlib
import os

import pytest
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

from jsontool import JsonLinesProcess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, os.environ.get("ZB_BUILD_DIR", "build"))
TOOL = os.path.join(BUILD, "tools", "rtc_peer")

# Deadlines only keep a broken run from hanging; nothing asserts on speed.
PATIENCE = 60
BIG = 9 * 1024 * 1024
CHUNK = 16384
LOW_WATER = 1024 * 1024


class OurPeer(JsonLinesProcess):
    """The rtc_peer process: commands in, replies and events out."""

    def __init__(self):
        super().__init__(TOOL, PATIENCE)

    async def call(self, op, **args):
        await self.send(dict(op=op, **args))
        reply = await self.wait_line(lambda l: l.get("reply") == op)
        assert "error" not in reply, reply["error"]
        return reply


class TheirChannel:
    """An aiortc data channel and what arrived on it."""

    def __init__(self, dc):
        self.dc = dc
        self.opened = asyncio.Event()
        self.closed = asyncio.Event()
        self.messages = []
        self.hash = hashlib.sha256()
        self.binary_bytes = 0
        self.arrived = asyncio.Event()
        if dc.readyState == "open":
            self.opened.set()
        dc.on("open", self.opened.set)
        dc.on("close", self.closed.set)
        dc.on("message", self._message)

    def _message(self, m):
        if isinstance(m, bytes):
            self.hash.update(m)
            self.binary_bytes += len(m)
            if len(m) > 1024:
                self.arrived.set()
                return
        self.messages.append(m)
        self.arrived.set()

    async def wait(self, cond):
        async def until():
            while not cond():
                self.arrived.clear()
                await self.arrived.wait()
        await asyncio.wait_for(until(), PATIENCE)


async def connect(aiortc_offers):
    """A connected pair with one channel opened by each side:
    "theirs" (aiortc's) and "ours"."""
    ours = await OurPeer().start()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    arrived = asyncio.Queue()
    pc.on("datachannel", lambda dc: arrived.put_nowait(TheirChannel(dc)))
    if aiortc_offers:
        theirs = TheirChannel(pc.createDataChannel("theirs"))
        await pc.setLocalDescription(await pc.createOffer())
        answer = await ours.call("answer", sdp=pc.localDescription.sdp)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))
        await ours.event("channel", label="theirs")
        # In-band negotiation from our side once the association is up.
        await ours.call("channel", label="ours")
    else:
        offer = await ours.call("offer", channels=["ours"])
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
        await pc.setLocalDescription(await pc.createAnswer())
        await ours.call("remote", type="answer", sdp=pc.localDescription.sdp)
        theirs = TheirChannel(pc.createDataChannel("theirs"))
        await ours.event("channel", label="theirs")
    await ours.event("state", state="connected")
    our_channel = await asyncio.wait_for(arrived.get(), PATIENCE)
    assert our_channel.dc.label == "ours"
    await asyncio.wait_for(theirs.opened.wait(), PATIENCE)
    await ours.event("open", label="ours")
    return ours, pc, theirs, our_channel


def run(coro):
    asyncio.run(asyncio.wait_for(coro, 4 * PATIENCE))


@pytest.fixture(params=[True, False], ids=["aiortc-offers", "we-offer"])
def aiortc_offers(request):
    return request.param


def test_text_and_binary_both_ways(aiortc_offers):
    async def body():
        ours, pc, theirs, our_channel = await connect(aiortc_offers)
        try:
            pair = await ours.call("pair")
            assert pair["local"] in ("host", "prflx") and pair["remote"] in ("host", "prflx")
            for label, dc in (("theirs", theirs.dc), ("ours", our_channel.dc)):
                dc.send("hello from aiortc")
                dc.send(b"\x00\x01\xfe\xff")
                dc.send("")
                dc.send(b"")
                got = [await ours.event("message", label=label) for _ in range(4)]
                assert [(m["text"], m.get("data", m.get("hex"))) for m in got] == [
                    (True, "hello from aiortc"), (False, "0001feff"), (True, ""), (False, "")]
            for label, ch in (("theirs", theirs), ("ours", our_channel)):
                await ours.call("send", label=label, text="hello from zb \u00e9")
                await ours.call("send", label=label, hex="00ff10")
                await ours.call("send", label=label, text="")
                await ch.wait(lambda: len(ch.messages) >= 3)
                assert ch.messages == ["hello from zb \u00e9", b"\x00\xff\x10", ""]
        finally:
            await pc.close()
            await ours.stop()
    run(body())


def test_nine_mib_both_ways(aiortc_offers):
    async def body():
        ours, pc, theirs, our_channel = await connect(aiortc_offers)
        try:
            # aiortc -> us, paced by aiortc's buffered amount.
            dc = theirs.dc
            dc.bufferedAmountLowThreshold = LOW_WATER
            low = asyncio.Event()
            dc.on("bufferedamountlow", low.set)
            data = os.urandom(BIG)
            for at in range(0, BIG, CHUNK):
                while dc.bufferedAmount > LOW_WATER:
                    low.clear()
                    await asyncio.wait_for(low.wait(), PATIENCE)
                dc.send(data[at:at + CHUNK])

            async def all_arrived():
                while (await ours.call("digest", label="theirs"))["bytes"] < BIG:
                    await asyncio.sleep(0.1)
            await asyncio.wait_for(all_arrived(), PATIENCE)
            digest = await ours.call("digest", label="theirs")
            assert digest["bytes"] == BIG and digest["messages"] == BIG // CHUNK
            assert digest["sha256"] == hashlib.sha256(data).hexdigest()

            # us -> aiortc, paced by our buffered amount.
            sent = await ours.call("stream", label="ours", size=BIG, chunk=CHUNK, seed=7)
            await our_channel.wait(lambda: our_channel.binary_bytes >= BIG)
            assert our_channel.binary_bytes == BIG
            assert our_channel.hash.hexdigest() == sent["sha256"]
        finally:
            await pc.close()
            await ours.stop()
    run(body())


def test_close_reaches_the_other_side(aiortc_offers):
    async def body():
        ours, pc, theirs, our_channel = await connect(aiortc_offers)
        try:
            await ours.call("close_channel", label="ours")
            await asyncio.wait_for(our_channel.closed.wait(), PATIENCE)
            await ours.event("close", label="ours")
            await pc.close()
            await ours.event("close", label="theirs")
            await ours.event("state", state="closed")
        finally:
            await pc.close()
            await ours.stop()
    run(body())






def test_stream_id_reused_at_once_after_the_peer_closed_its_channel():
    """aiortc hands a stream id to its next channel as soon as its own reset
    of the old channel there is answered, without waiting for ours: the new
    channel must open on our side too, and our reset of the old one must not
    land on the new one and close it."""
    async def body():
        ours, pc, theirs, our_channel = await connect(True)
        try:
            ch = theirs
            for i in range(6):
                label = "round-%d" % i
                reopened = asyncio.Queue()
                ch.dc.on("close", lambda: reopened.put_nowait(TheirChannel(pc.createDataChannel(label))))
                ch.dc.send("bye %d" % i)
                await ours.event("message", label=ch.dc.label, data="bye %d" % i)
                old = ch.dc
                old.close()
                ch = await asyncio.wait_for(reopened.get(), PATIENCE)
                await ours.event("close", label=old.label)
                await ours.event("channel", label=label)
                await asyncio.wait_for(ch.opened.wait(), PATIENCE)
                assert ch.dc.id == old.id
                ch.dc.send("hello %d" % i)
                await ours.event("message", label=label, data="hello %d" % i)
                await ours.call("send", label=label, text="back %d" % i)
                await ch.wait(lambda: ch.messages)
                assert ch.messages == ["back %d" % i]
        finally:
            await pc.close()
            await ours.stop()
    run(body())
