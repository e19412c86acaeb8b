"""An uploader on aiortc, an independent WebRTC stack, for driving upload
sessions of the real node: it makes the offer, lets the test's agent open
the session, and then speaks the upload protocol on its data channels."""

import asyncio
import hashlib
import hmac

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

from rtcchannel import Channel

UPLOAD_LABEL = "zb-upload-v1"
# The permit key of the sessions upload() opens.
UPLOAD_KEY = bytes(range(16))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def permit(key, chunk_id, size, sha256):
    msg = "%s|%d|%s" % (chunk_id.lower(), size, sha256.lower())
    return hmac.new(key, msg.encode(), hashlib.sha256).hexdigest()


class Uploader:
    def __init__(self, labels=(UPLOAD_LABEL,)):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.channels = [Channel(self.pc.createDataChannel(label)) for label in labels]
        self.states = []
        self.pc.on("connectionstatechange", lambda: self.states.append(self.pc.connectionState))

    async def offer(self):
        await self.pc.setLocalDescription(await self.pc.createOffer())
        d = self.pc.localDescription
        return {"type": d.type, "sdp": d.sdp}

    async def accept(self, answer):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))

    def new_channel(self, label=UPLOAD_LABEL):
        ch = Channel(self.pc.createDataChannel(label))
        self.channels.append(ch)
        return ch

    async def close(self):
        await self.pc.close()


async def open_session(node, body=None, labels=(UPLOAD_LABEL,), session_id="S1"):
    """Opens a session for a fresh uploader; returns (uploader, reply status, reply body)."""
    up = Uploader(labels)
    offer = await up.offer()
    req = {"session_id": session_id, "offer": offer}
    req.update(body or {})
    status, reply = await asyncio.get_running_loop().run_in_executor(
        None, lambda: node.call("POST", "/sessions", req))
    if status == 200:
        await up.accept(reply["answer"])
    return up, status, reply


def put_command(chunk_id, data, key=UPLOAD_KEY):
    """The four-field PUT, with a permit made under key."""
    return "PUT %s %d %s %s" % (chunk_id, len(data), sha(data), permit(key, chunk_id, len(data), sha(data)))


async def upload(node, session_id, chunks):
    """Uploads chunks (id -> bytes) with permits under UPLOAD_KEY on one
    channel of a new session; the replies, sorted."""
    up, status, _ = await open_session(node, {"permit_key": UPLOAD_KEY.hex()}, session_id=session_id)
    assert status == 200
    ch = up.channels[0]
    await ch.open()
    for chunk_id, data in chunks.items():
        ch.send(put_command(chunk_id, data))
        await ch.send_bytes(data)
    replies = sorted([await ch.next(timeout=60) for _ in chunks])
    await up.close()
    return replies
