"""Every STUN server the agent lists counts: STUN responders of the test's
own inside the test namespace, one silent (it reads requests and never
answers) and others that report made-up public addresses. The offer of a
pull link must carry a server-reflexive candidate from a server that
answered, and one only."""

import socket
import struct
import threading

import pytest

HOST = "10.231.0.1"  # the namespace's first address; ICE does not ask from 127.0.0.1
MAPPED_PORT = 40000
COOKIE = 0x2112A442


class Responder:
    """Answers STUN binding requests with a XOR-MAPPED-ADDRESS of mapped,
    or, when mapped is None, answers nothing."""

    def __init__(self, mapped):
        self.mapped = mapped
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.bind((HOST, 0))
        except OSError:
            self.sock.close()
            pytest.skip("needs the test namespace (scripts/netns-run)")
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                req, peer = self.sock.recvfrom(1500)
            except socket.timeout:
                continue
            if len(req) < 20 or req[:2] != b"\x00\x01" or self.mapped is None:
                continue
            ip = struct.unpack("!I", socket.inet_aton(self.mapped))[0] ^ COOKIE
            attr = struct.pack("!HHBBHI", 0x0020, 8, 0, 1, MAPPED_PORT ^ (COOKIE >> 16), ip)
            # Bytes 4 to 19 come back as they were: libnice's requests put
            # part of their transaction id where the cookie would be.
            self.sock.sendto(struct.pack("!HH", 0x0101, len(attr)) + req[4:20] + attr, peer)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def srflx_addresses(sdp):
    out = []
    for line in sdp.splitlines():
        fields = line.split()
        if line.startswith("a=candidate:") and fields[7] == "srflx":
            out.append((fields[4], int(fields[5])))
    return out


# (what, each server's mapped address or None for a silent one, the
# addresses the one candidate may carry)
CASES = [
    ("silent first, answering second", [None, "192.0.2.20"], ["192.0.2.20"]),
    ("two answering", ["192.0.2.10", "192.0.2.20"], ["192.0.2.10", "192.0.2.20"]),
]


@pytest.mark.parametrize("mapped,allowed", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_offer_carries_one_reflexive_candidate_from_a_server_that_answers(node, mapped, allowed):
    responders = [Responder(m) for m in mapped]
    try:
        ice = [{"urls": ["stun:%s:%d" % (HOST, r.port)]} for r in responders]
        status, body = node.call("POST", "/links/pull", {"link_id": "L", "ice_servers": ice})
        assert status == 200, body
    finally:
        for r in responders:
            r.close()
    sdp = body["offer"]["sdp"]
    found = srflx_addresses(sdp)
    assert len(found) == 1, sdp
    assert found[0][0] in allowed and found[0][1] == MAPPED_PORT, sdp
