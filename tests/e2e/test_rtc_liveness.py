"""How soon our stack notices that its peer is gone: two processes of our
own (the rtc_peer tool), one streaming to the other. A peer that closes must
be reported closed within 2 s; a peer killed outright, which says nothing,
must be reported failed within 30 s. Both are bounds on behaviour, asserted
as such; the times are printed for the record."""

import asyncio
import os
import signal

from test_rtc_aiortc import OurPeer, PATIENCE, run

CLOSED_WITHIN = 2
FAILED_WITHIN = 30


async def streaming_pair():
    """A connected pair: `sender` has started streaming 1 GiB to `receiver`
    (the reply never comes: the receiver goes away first), and some of it
    has arrived."""
    sender, receiver = await OurPeer().start(), await OurPeer().start()
    offer = await sender.call("offer", channels=["x"])
    answer = await receiver.call("answer", sdp=offer["sdp"])
    await sender.call("remote", type="answer", sdp=answer["sdp"])
    await sender.event("open", label="x")
    await receiver.event("channel", label="x")
    sender.proc.stdin.write(b'{"op":"stream","label":"x","size":1073741824,"chunk":16384}\n')
    await sender.proc.stdin.drain()

    async def some_arrived():
        while (await receiver.call("digest", label="x"))["bytes"] < 4 << 20:
            await asyncio.sleep(0.05)
    await asyncio.wait_for(some_arrived(), PATIENCE)
    return sender, receiver


async def state_after(peer, state, since):
    """Seconds from `since` until peer reports state."""
    ev = await peer.event("state", state=state)
    return ev["at"] - since


def test_peer_that_closes_is_reported_closed_within_two_seconds():
    async def body():
        sender, receiver = await streaming_pair()
        try:
            closing = asyncio.get_running_loop().time()
            await receiver.call("close")
            took = await state_after(sender, "closed", closing)
            await sender.event("close", label="x")
            print("closed after %.3f s" % took)
            assert took < CLOSED_WITHIN
        finally:
            await receiver.stop()
            await sender.stop()
    run(body())


def test_peer_killed_mid_transfer_is_reported_failed_within_thirty_seconds():
    async def body():
        sender, receiver = await streaming_pair()
        try:
            killed = asyncio.get_running_loop().time()
            os.kill(receiver.proc.pid, signal.SIGKILL)
            took = await state_after(sender, "failed", killed)
            await sender.event("close", label="x")
            print("failed after %.1f s" % took)
            assert took < FAILED_WITHIN
        finally:
            await receiver.proc.wait()
            receiver.reader.cancel()
            await sender.stop()
    run(body())


def test_handshake_that_never_starts_fails_both_sides():
    """Descriptions edited so that both sides wait as DTLS servers: ICE
    connects, and no handshake ever begins. Both sides must give up (our
    limit is 16 s from the start of the handshake) rather than stay
    connecting."""
    async def body():
        a, b = await OurPeer().start(), await OurPeer().start()
        try:
            offer = await a.call("offer", channels=["x"])
            answer = await b.call("answer", sdp=offer["sdp"].replace("a=setup:actpass", "a=setup:active"))
            assert "a=setup:passive" in answer["sdp"]
            await a.call("remote", type="answer", sdp=answer["sdp"].replace("a=setup:passive", "a=setup:active"))
            for peer in (a, b):
                ev = await peer.event("state", state="failed")
                assert "handshake" in ev["reason"], ev
            assert not [l for p in (a, b) for l in p.lines if l.get("state") == "connected"]
        finally:
            await a.stop()
            await b.stop()
    run(body())
