"""Peer links between two real nodes, with this test as the agent carrying
offer and answer: chunks pulled and compared byte for byte, the serving
node's refusals, verification on the pulling side, timeouts, parallel gets,
shared disk slots, and the link endpoints' statuses and bodies."""

import concurrent.futures
import os
import time

import pytest

from linkagent import (KEY, cid, connect, get, has_chunk, link_states, open_pull, put_chunk, read_chunk, sha,
                       tmp_files, wait_link_closed)

BIG = 9437184


@pytest.fixture
def nodes(node_factory, link_systems):
    """A pulling node and a serving node, linked by "L"."""
    puller, server = node_factory("puller", system=link_systems[0]), node_factory("server", system=link_systems[1])
    connect(puller, server, "L")
    return puller, server


def events(node, name):
    return [e for e in node.all_events if e["event"] == name]


def wait_for(pred, timeout=20):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "condition not met in %ss" % timeout
        time.sleep(0.02)


@pytest.mark.parametrize("size", [1, 16384, 16385, BIG])
def test_pulled_chunk_matches_the_original(nodes, size):
    puller, server = nodes
    data = os.urandom(size)
    chunk = cid(size)
    put_chunk(server, chunk, data)
    # The agent may name the chunk in upper case; everything the nodes write is lower case.
    assert get(puller, "L", chunk.upper(), data) == (200, {"ok": True})
    assert read_chunk(puller, chunk) == data
    assert tmp_files(puller) == []
    # The node writes the event before it replies, but our reader thread may
    # not have taken it off the pipe yet.
    pulled = puller.wait_event(lambda e: e["event"] == "pulled")
    assert pulled == {"event": "pulled", "link_id": "L", "chunk_id": chunk, "size": size}
    assert events(puller, "pulled") == [pulled]
    served = server.wait_event(lambda e: e["event"] == "served")
    assert served == {"event": "served", "link_id": "L", "chunk_id": chunk, "size": size}


def test_refusals_and_verification_leave_the_link_usable(nodes):
    puller, server = nodes
    data = os.urandom(5000)
    put_chunk(server, cid(1), data)
    put_chunk(server, cid(2), data)
    wrong_sha = sha(b"something else")
    cases = [
        # (what, get arguments, code, serving node's refusal)
        ("absent", dict(chunk_id=cid(9), data=data), "MISSING", True),
        ("file size differs", dict(chunk_id=cid(1), data=data + b"!"), "SIZE", True),
        ("permit for another size", dict(chunk_id=cid(1), data=data, permit_for=(cid(1), 4999, sha(data))),
         "NOT_ALLOWED", True),
        # The permit vouches for the wrong hash, so the serving node sends the
        # chunk and the pulling node finds the mismatch.
        ("permit for a wrong SHA-256", dict(chunk_id=cid(2), data=data, sha256=wrong_sha), "HASH", False),
    ]
    for what, args, code, refused in cases:
        status, body = get(puller, "L", **args)
        assert status == 200, what
        assert body["ok"] is False and body["code"] == code, (what, body)
        if refused:
            assert body["error"] == code + ": source refused"
            ev = server.wait_event(lambda e: e["event"] == "serve_refused")
            assert ev == {"event": "serve_refused", "link_id": "L", "chunk_id": args["chunk_id"], "code": code}
        assert not has_chunk(puller, args["chunk_id"]), what
        assert tmp_files(puller) == [], what
    assert get(puller, "L", cid(2), data) == (200, {"ok": True})
    assert read_chunk(puller, cid(2)) == data
    # The one pulled event is this chunk's: none came for the refusals before.
    pulled = puller.wait_event(lambda e: e["event"] == "pulled")
    assert events(puller, "pulled") == [pulled] and pulled["chunk_id"] == cid(2)


def test_two_gets_in_parallel(nodes):
    puller, server = nodes
    chunks = {cid(i): os.urandom(BIG - i) for i in (1, 2)}
    for c, data in chunks.items():
        put_chunk(server, c, data)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda c: get(puller, "L", c, chunks[c]), chunks))
    assert results == [(200, {"ok": True})] * 2
    for c, data in chunks.items():
        assert read_chunk(puller, c) == data


def test_three_serve_links_share_two_disk_slots(node_factory):
    server = node_factory("server")
    pullers = [node_factory("puller%d" % i) for i in range(3)]
    chunks = [cid(i) for i in range(3)]
    data = [os.urandom(BIG) for _ in chunks]
    for i, puller in enumerate(pullers):
        connect(puller, server, "L", serve_id="S%d" % i)
        put_chunk(server, chunks[i], data[i])
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda i: get(pullers[i], "L", chunks[i], data[i]), range(3)))
    assert results == [(200, {"ok": True})] * 3
    for i, puller in enumerate(pullers):
        assert read_chunk(puller, chunks[i]) == data[i]
    wait_for(lambda: len(events(server, "served")) == 3)


def test_get_before_the_link_opens(node):
    open_pull(node, "L")
    status, body = get(node, "L", cid(1), b"x", timeout_s=0.3)
    assert (status, body) == (200, {"code": "TIMEOUT", "error": "TIMEOUT: link did not open", "ok": False})
    assert node.call("GET", "/links/L") == (200, {"role": "pull", "state": "new"})


def test_delete_ends_both_ends_of_a_link(nodes):
    puller, server = nodes
    assert server.call("DELETE", "/links/L") == (200, {"ok": True})
    assert server.call("GET", "/links/L")[0] == 404
    # The pulling node sees its connection end and drops the link too.
    wait_for(lambda: puller.call("GET", "/links/L")[0] == 404, timeout=40)
    wait_link_closed(puller, "L")
    status, body = get(puller, "L", cid(1), b"x")
    assert (status, body) == (404, {"code": "CLOSED", "error": "no such link", "ok": False})


def test_link_endpoints(node):
    def call(method, path, body=None):
        return node.call(method, path, body)

    offer = open_pull(node, "P")
    assert call("POST", "/links/pull", {"link_id": "P"}) == (409, {"error": "link exists"})
    assert call("POST", "/links/pull", {"link_id": ""}) == (400, {"error": "link_id required"})
    assert call("GET", "/links/P") == (200, {"role": "pull", "state": "new"})

    required = (400, {"error": "link_id, offer and permit_key required"})
    assert call("POST", "/links/serve", {"link_id": "S", "offer": offer, "permit_key": "ab" * 15}) == required
    assert call("POST", "/links/serve", {"link_id": "S", "offer": offer, "permit_key": "zz" * 16}) == required
    assert call("POST", "/links/serve", {"link_id": "S", "offer": {"type": "offer", "sdp": ""},
                                         "permit_key": KEY.hex()}) == required
    assert call("POST", "/links/serve", {"offer": offer, "permit_key": KEY.hex()}) == required
    status, body = call("POST", "/links/serve", {"link_id": "S", "offer": offer, "permit_key": KEY.hex().upper()})
    assert status == 200 and body["answer"]["type"] == "answer" and list(body["answer"]) == ["type", "sdp"]
    status, body = call("POST", "/links/serve", {"link_id": "S2", "offer": {"type": "offer", "sdp": "v=0\r\n"},
                                                  "permit_key": KEY.hex()})
    assert status == 400 and list(body) == ["error"]
    assert call("GET", "/links/S2")[0] == 404, "a refused offer ends the link"

    assert call("POST", "/links/S/answer", {"answer": offer}) == (404, {"error": "no such link"})
    no_link = (404, {"code": "CLOSED", "error": "no such link", "ok": False})
    assert call("POST", "/links/S/get", {}) == no_link
    status, _, raw = node.request("POST", "/links/nope/get", b"{not json")
    assert (status, raw) == (404, b'{"code":"CLOSED","error":"no such link","ok":false}\n')

    bad = (400, {"code": "PROTOCOL", "error": "bad request", "ok": False})
    for size, sum_, chunk in [(0, "0" * 64, cid(1)), (BIG + 1, "0" * 64, cid(1)), (5, "0" * 63, cid(1)),
                              (5, "0" * 64, "not-a-chunk")]:
        assert call("POST", "/links/P/get", {"chunk_id": chunk, "size": size, "sha256": sum_}) == bad
    status, body = call("POST", "/links/P/get", {"chunk_id": 5})
    assert status == 400 and list(body) == ["error"]

    assert call("DELETE", "/links/S") == (200, {"ok": True})
    assert call("DELETE", "/links/S") == (200, {"ok": True})
    wait_link_closed(node, "S")
    assert link_states(node, "S")[-1] == "closed"
    count = len(node.all_events)
    assert call("DELETE", "/links/never") == (200, {"ok": True})
    assert call("GET", "/links/never") == (404, {"error": "no such link"})

    for i in range(15):
        open_pull(node, "F%d" % i)
    assert call("POST", "/links/pull", {"link_id": "F15"}) == (409, {"error": "too many links"})
    assert call("POST", "/links/pull", {"link_id": "P"}) == (409, {"error": "link exists"})
    assert not [e for e in node.all_events[count:] if e.get("link_id") == "never"]


def test_second_answer_is_refused_and_ends_the_link(nodes):
    puller, server = nodes
    wait_for(lambda: puller.call("GET", "/links/L")[1].get("state") == "connected")
    answer = {"type": "answer", "sdp": "v=0\r\n"}
    status, body = puller.call("POST", "/links/L/answer", {"answer": answer})
    assert status == 400 and list(body) == ["error"]
    assert puller.call("GET", "/links/L")[0] == 404
