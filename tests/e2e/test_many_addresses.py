"""A machine with many addresses, as a laptop with Wi-Fi, IPv6, virtual
adapters and a VPN has: host candidates go only on addresses that can carry
a peer's traffic (no link-local, no APIPA), and a node with its full load of
16 sessions and 16 links open connects every one and moves a chunk on each.
On Windows each connection gathers on one address, so that the event loop
stays within the 64 handles one wait takes."""

import asyncio
import contextlib
import ipaddress
import os
import re
import subprocess

import pytest

from linkagent import cid, get, give_answer, open_pull, open_serve, put_chunk, read_chunk
from nodeproc import WINDOWS
from rtcchannel import async_test
from uploader import UPLOAD_KEY, open_session, put_command

SESSIONS = LINKS = 16
# Added beside the namespace's own 10.231.0.1 and 10.231.0.2 (and their
# IPv6 link-local addresses): one more IPv4 and one IPv6 address that can
# carry traffic, and an APIPA address that cannot.
EXTRA = [("zb0", "10.231.1.1/24"), ("zb1", "fd00:231::1/64"), ("zb0", "169.254.7.7/16")]
USABLE = {"10.231.0.1", "10.231.0.2", "10.231.1.1", "fd00:231::1"}
HOST = re.compile(r"^a=candidate:\S+ 1 udp \d+ (\S+) \d+ typ host", re.M)


@contextlib.contextmanager
def extra_addresses():
    if os.environ.get("ZB_IN_NETNS") != "1":
        pytest.skip("adds addresses only inside the test's own network namespace")
    for dev, addr in EXTRA:
        subprocess.run(["ip", "addr", "add", addr, "dev", dev, "nodad"], check=True)
    try:
        yield
    finally:
        for dev, addr in EXTRA:
            subprocess.run(["ip", "addr", "del", addr, "dev", dev], check=True)


def host_addresses(sdp):
    return set(HOST.findall(sdp))


def check_hosts(sdp):
    hosts = host_addresses(sdp)
    assert hosts and hosts <= USABLE, hosts
    assert not any(ipaddress.ip_address(a).is_link_local for a in hosts)
    if WINDOWS:
        assert len(hosts) == 1, hosts


async def upload_one(node, i):
    up, status, reply = await open_session(node, {"permit_key": UPLOAD_KEY.hex()}, session_id="S%d" % i)
    assert status == 200, reply
    check_hosts(reply["answer"]["sdp"])
    ch = up.channels[0]
    await ch.open(timeout=60)
    data = os.urandom(1000 + i)
    ch.send(put_command(cid(100 + i), data))
    await ch.send_bytes(data)
    assert await ch.next(timeout=60) == "OK " + cid(100 + i)
    return up, data


@async_test(300)
async def test_full_load_on_a_machine_with_many_addresses(node_factory):
    with extra_addresses():
        node = node_factory("node")
        server = node_factory("server", system="linux")
        loop = asyncio.get_running_loop()
        for i in range(LINKS):
            offer = await loop.run_in_executor(None, open_pull, node, "L%d" % i)
            check_hosts(offer["sdp"])
            answer = await loop.run_in_executor(None, open_serve, server, "L%d" % i, offer)
            await loop.run_in_executor(None, give_answer, node, "L%d" % i, answer)
        uploads = await asyncio.gather(*(upload_one(node, i) for i in range(SESSIONS)))
        try:
            for i in range(LINKS):
                data = os.urandom(2000 + i)
                put_chunk(server, cid(200 + i), data)
                status = await loop.run_in_executor(None, get, node, "L%d" % i, cid(200 + i), data)
                assert status == (200, {"ok": True}), i
                assert read_chunk(node, cid(200 + i)) == data
            for i, (_, data) in enumerate(uploads):
                assert read_chunk(node, cid(100 + i)) == data
        finally:
            for up, _ in uploads:
                await up.close()
