"""A peer that finishes DTLS and never brings SCTP up must not hold its
session "connected" until the idle sweep: the connection fails within the
stack's bound after DTLS (at once when the peer aborts the association),
the session ends as for any failure, and the log says which step did not
happen. The peer is aiortc's ICE and DTLS transports alone, with no SCTP
above them, signalled by an offer written here; a pion whose DTLS gave up
on the handshake's outcome looks the same to the node."""

import asyncio
import time

import pytest
from aiortc import RTCCertificate, RTCDtlsTransport, RTCIceGatherer, RTCIceTransport, sdp
from aiortc.rtcsctptransport import AbortChunk, InitChunk, parse_packet, serialize_packet

from rtcchannel import async_test

SETUP_LIMIT = 12  # SctpTransport::kSetupLimit
SLACK = 8  # a loaded machine, and the time to see the node's events
SCTP_PORT = 5000

run_async = async_test(90)


class DtlsOnlyPeer:
    """Offers a data channel section, does ICE and DTLS, and reads what the
    node sends above DTLS. With abort, it answers the node's first INIT
    with an ABORT that carries the INIT's tag, as RFC 9260 has it."""

    def __init__(self, abort):
        self.abort = abort
        self.inits = 0
        self.gatherer = RTCIceGatherer()
        self.ice = RTCIceTransport(self.gatherer)
        self.ice._connection.ice_controlling = True  # the offerer controls
        self.dtls = RTCDtlsTransport(self.ice, [RTCCertificate.generateCertificate()])
        self.dtls._register_data_receiver(self)

    async def offer(self, setup):
        await self.gatherer.gather()
        ice = self.gatherer.getLocalParameters()
        fp = self.dtls.getLocalParameters().fingerprints[0]
        lines = ["v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0",
                 "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:0",
                 "a=ice-ufrag:" + ice.usernameFragment, "a=ice-pwd:" + ice.password,
                 "a=fingerprint:%s %s" % (fp.algorithm, fp.value), "a=setup:" + setup,
                 "a=sctp-port:%d" % SCTP_PORT]
        lines += ["a=candidate:" + sdp.candidate_to_sdp(c) for c in self.gatherer.getLocalCandidates()]
        lines.append("a=end-of-candidates")
        self.setup = setup
        return {"type": "offer", "sdp": "\r\n".join(lines) + "\r\n"}

    async def connect(self, answer):
        media = sdp.SessionDescription.parse(answer["sdp"]).media[0]
        for c in media.ice_candidates:
            await self.ice.addRemoteCandidate(c)
        await self.ice.addRemoteCandidate(None)
        self.dtls._set_role("client" if self.setup == "active" else "server")
        await self.ice.start(media.ice)
        await self.dtls.start(media.dtls)
        assert self.dtls.state == "connected"

    async def _handle_data(self, data):
        _, _, _, chunks = parse_packet(data)
        for chunk in chunks:
            if not isinstance(chunk, InitChunk):
                continue
            self.inits += 1
            if self.abort and self.inits == 1:
                await self.dtls._send_data(serialize_packet(SCTP_PORT, SCTP_PORT, chunk.initiate_tag, AbortChunk()))

    async def close(self):
        await self.dtls.stop()
        await self.ice.stop()


# (case, setup in the offer, abort the node's INIT, log text, longest wait
# from "connected" to "failed")
CASES = [
    ("silent, node DTLS client", "actpass", False,
     "no SCTP association %d s after the DTLS handshake" % SETUP_LIMIT, SETUP_LIMIT + SLACK),
    ("silent, node DTLS server", "active", False,
     "no SCTP association %d s after the DTLS handshake" % SETUP_LIMIT, SETUP_LIMIT + SLACK),
    ("abort, node DTLS client", "actpass", True,
     "the SCTP association was aborted before it came up", SLACK),
]


@pytest.mark.parametrize("setup,abort,log,within", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
@run_async
async def test_connection_without_sctp_fails(node, setup, abort, log, within):
    peer = DtlsOnlyPeer(abort)
    try:
        offer = await peer.offer(setup)
        status, reply = await asyncio.get_running_loop().run_in_executor(
            None, lambda: node.call("POST", "/sessions", {"session_id": "S1", "offer": offer}))
        assert status == 200, reply
        await peer.connect(reply["answer"])
        wait = asyncio.get_running_loop().run_in_executor
        await wait(None, lambda: node.wait_event(
            lambda e: e["event"] == "state" and e["state"] == "connected", timeout=15))
        connected = time.monotonic()
        await wait(None, lambda: node.wait_event(
            lambda e: e["event"] == "state" and e["state"] == "failed", timeout=within))
        took = time.monotonic() - connected
        print("failed %.1f s after connected" % took)
        ev = await wait(None, lambda: node.wait_event(lambda e: e["event"] == "session_closed"))
        assert ev == {"event": "session_closed", "session_id": "S1", "reason": "failed"}
        node.wait_log("session S1 failed: " + log)
        assert peer.inits >= 1  # the node did try
        assert node.call("GET", "/health")[1]["sessions"] == 0
    finally:
        await peer.close()
