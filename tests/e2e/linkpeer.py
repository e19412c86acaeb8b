"""aiortc, a WebRTC stack nobody here wrote, playing the other node of a peer
link on purpose badly: as a pulling node that sends what it likes to a real
serving node, and as a serving node that answers a real pulling node's
requests as the test wants."""

import asyncio

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

from linkagent import give_answer, open_pull, open_serve
from rtcchannel import PATIENCE, Channel

LABEL = "zb-peer-v1"


def in_thread(fn, *args, **kw):
    """Runs a blocking control-API call without stalling aiortc."""
    return asyncio.get_running_loop().run_in_executor(None, lambda: fn(*args, **kw))


class BadPuller(Channel):
    """Opens a serve link on the real node and speaks on its channel."""

    @classmethod
    async def open(cls, node, link_id, extra_labels=()):
        """extra_labels: further channels opened after the link's own."""
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self = cls(pc.createDataChannel(LABEL))
        self.pc = pc
        self.extra = [Channel(pc.createDataChannel(label)) for label in extra_labels]
        await pc.setLocalDescription(await pc.createOffer())
        offer = {"type": pc.localDescription.type, "sdp": pc.localDescription.sdp}
        answer = await in_thread(open_serve, node, link_id, offer)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))
        await asyncio.wait_for(self.opened.wait(), PATIENCE)
        return self

    def stop_reading(self):
        """From now on drops every data chunk the serving node sends,
        unacknowledged: to the sender, a peer that takes nothing more."""
        async def drop(chunk):
            pass
        self.pc.sctp._receive_data_chunk = drop

    async def receive_chunk(self, size):
        """The chunk bytes after a data header, checked for message size."""
        got = bytearray()
        while len(got) < size:
            m = await self.next()
            assert isinstance(m, bytes) and len(m) == min(16384, size - len(got)), len(m)
            got += m
        return bytes(got)

    async def close(self):
        await self.pc.close()


class BadServer:
    """Answers a pull link of the real node; the test answers its requests."""

    @classmethod
    async def open(cls, node, link_id):
        self = cls()
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        arrived = asyncio.get_running_loop().create_future()
        self.pc.on("datachannel", lambda dc: arrived.done() or arrived.set_result(Channel(dc)))
        offer = await in_thread(open_pull, node, link_id)
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        d = self.pc.localDescription
        await in_thread(give_answer, node, link_id, {"type": d.type, "sdp": d.sdp})
        self.channel = await asyncio.wait_for(arrived, PATIENCE)
        return self

    async def request(self):
        """The next request's fields: GET, chunk id, size, sha256, permit."""
        m = await self.channel.next()
        assert isinstance(m, str), m
        return m.split()

    async def close(self):
        await self.pc.close()
