"""Upload sessions end to end: an aiortc uploader against the real node,
driven through the control API, with files on disk checked after each case."""

import asyncio
import os
import time

import pytest

from rtcchannel import async_test
from uploader import Uploader, open_session, permit, sha

U = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"
u = U.lower()
KEY = bytes(range(16))


run_async = async_test(120)


def cid(i):
    return "%08d-0000-4000-8000-000000000000" % i


def tmp_files(node):
    return [n for n in os.listdir(node.storage) if n.endswith(".tmp")]


def stored(node, chunk_id):
    with open(os.path.join(node.storage, chunk_id + ".bin"), "rb") as f:
        return f.read()


BIG = os.urandom(9437184)

# (name, allowances, messages, replies, channel closed by the node)
# A message is ("t", text) or ("b", bytes); replies are in order.
CASES = [
    ("allowed in pieces", [(U, 5, sha(b"hello"))],
     [("t", "PUT %s 5" % U), ("b", b"he"), ("b", b"llo")], ["OK " + u], False),
    ("permit", [], [("t", "PUT %s 3 %s %s" % (cid(1), sha(b"abc"), permit(KEY, cid(1), 3, sha(b"abc")))),
                    ("b", b"abc")], ["OK " + cid(1)], False),
    ("permit for another size", [],
     [("t", "PUT %s 3 %s %s" % (cid(2), sha(b"abc"), permit(KEY, cid(2), 4, sha(b"abc")))), ("b", b"abc")],
     ["ERR %s NOT_ALLOWED" % cid(2)], False),
    ("lower-case verb", [], [("t", "put %s 5" % u)], ["ERR - PROTOCOL"], True),
    ("size zero", [], [("t", "PUT %s 0" % u)], ["ERR - PROTOCOL"], True),
    ("above the limit", [], [("t", "PUT %s 9437185" % u)], ["ERR %s SIZE" % u], True),
    ("more bytes than announced", [(cid(3), 5, sha(b"12345"))],
     [("t", "PUT %s 5" % cid(3)), ("b", b"123456")], ["ERR %s PROTOCOL" % cid(3)], True),
    ("data before PUT", [], [("b", b"x")], ["ERR - PROTOCOL"], True),
    ("hash mismatch", [(cid(4), 3, sha(b"abc"))], [("t", "PUT %s 3" % cid(4)), ("b", b"abd")],
     ["ERR %s HASH" % cid(4)], False),
    ("allowed size differs", [(cid(5), 5, sha(b"123456"))], [("t", "PUT %s 6" % cid(5)), ("b", b"123456")],
     ["ERR %s SIZE" % cid(5)], False),
    ("interrupted by a command", [(cid(6), 1, sha(b"z"))],
     [("t", "PUT %s 5" % cid(7)), ("b", b"ab"), ("t", "PUT %s 1" % cid(6)), ("b", b"z")],
     ["ERR %s PROTOCOL" % cid(7), "OK " + cid(6)], False),
    ("largest chunk with a permit", [],
     [("t", "PUT %s %d %s %s" % (cid(8), len(BIG), sha(BIG), permit(KEY, cid(8), len(BIG), sha(BIG)))),
      ("b", BIG)], ["OK " + cid(8)], False),
]


@pytest.fixture
def session_node(node):
    return node


@run_async
async def test_upload_protocol_cases(node):
    allowances = [{"chunk_id": c, "size": n, "sha256": h} for _, a, _, _, _ in CASES for c, n, h in a]
    up, status, _ = await open_session(node, {"chunks": allowances, "permit_key": KEY.hex()})
    assert status == 200
    await up.channels[0].open()
    for name, _, messages, replies, closes in CASES:
        ch = up.new_channel()
        await ch.open()
        for kind, payload in messages:
            if kind == "t":
                ch.send(payload)
            else:
                await ch.send_bytes(payload)
        got = [await ch.next() for _ in replies]
        assert got == replies, name
        if closes:
            await ch.wait_closed()
        else:
            await ch.no_reply(0.2)
            assert ch.dc.readyState == "open", name
        assert tmp_files(node) == [], name
    assert stored(node, u) == b"hello"
    assert stored(node, cid(8)) == BIG
    assert not os.path.exists(os.path.join(node.storage, cid(4) + ".bin"))
    want = [{"event": "stored", "session_id": "S1", "chunk_id": u, "size": 5, "sha256": sha(b"hello")},
            {"event": "rejected", "session_id": "S1", "chunk_id": "-", "code": "PROTOCOL"}]
    node.wait_seen(lambda seen: all(w in seen for w in want))
    node.wait_log('session S1: chunk -: PROTOCOL: unknown command "put %s 5"' % u)
    await up.close()


@run_async
async def test_allowance_budget_and_abandoned_chunks(node):
    up, status, _ = await open_session(node, {"budget_bytes": 10})
    assert status == 200
    ch = up.channels[0]
    await ch.open()
    # Allowed through expect 2 s after the last byte.
    ch.send("PUT %s 6" % cid(1))
    await ch.send_bytes(b"abcdef")
    await asyncio.sleep(2)
    s, body = node.call("POST", "/sessions/S1/expect", {"chunks": [{"chunk_id": cid(1), "size": 6,
                                                                      "sha256": sha(b"abcdef").upper()}]})
    assert (s, body) == (200, {"ok": True})
    assert await ch.next() == "OK " + cid(1)
    node.call("POST", "/sessions/S1/expect", {"chunks": [{"chunk_id": cid(2), "size": 5, "sha256": sha(b"12345")},
                                                         {"chunk_id": cid(3), "size": 4, "sha256": sha(b"1234")}]})
    ch.send("PUT %s 5" % cid(2))
    await ch.send_bytes(b"12345")
    assert await ch.next() == "ERR %s SPACE" % cid(2)
    ch.send("PUT %s 4" % cid(3))
    await ch.send_bytes(b"1234")
    assert await ch.next() == "OK " + cid(3)
    # A channel closed mid-chunk leaves nothing behind and frees its slot.
    other = up.new_channel()
    await other.open()
    other.send("PUT %s 5" % cid(9))
    await other.send_bytes(b"12")
    for _ in range(100):
        if tmp_files(node):
            break
        await asyncio.sleep(0.05)
    assert len(tmp_files(node)) == 1
    other.dc.close()
    for _ in range(50):
        if not tmp_files(node):
            break
        await asyncio.sleep(0.1)
    assert tmp_files(node) == []
    assert not any(e.get("chunk_id") == cid(9) for e in node.all_events)
    await up.close()


@run_async
async def test_foreign_label_is_closed_and_session_keeps_working(node):
    up, status, _ = await open_session(node, {"chunks": [{"chunk_id": U, "size": 1, "sha256": sha(b"x")}]},
                                       labels=("other-label", "zb-upload-v1"))
    assert status == 200
    foreign, good = up.channels
    await foreign.wait_closed(20)
    node.wait_log('session S1: ignoring channel "other-label"')
    await good.open()
    good.send("PUT %s 1" % U)
    good.send(b"x")
    assert await good.next() == "OK " + u
    await up.close()


@run_async
async def test_connection_closed_by_uploader_ends_session(node):
    up, status, _ = await open_session(node)
    assert status == 200
    await up.channels[0].open()
    node.wait_event(lambda e: e["event"] == "state" and e["state"] == "connected")
    node.wait_log("session S1 connected: local host remote ")
    await up.close()
    ev = node.wait_event(lambda e: e["event"] == "session_closed", timeout=15)
    assert ev == {"event": "session_closed", "session_id": "S1", "reason": "closed"}
    assert node.call("GET", "/health")[1]["sessions"] == 0


def post_session(node, offer, fields=None, **more):
    body = {"session_id": "S1", "offer": offer}
    body.update(fields or {})
    body.update(more)
    return node.call("POST", "/sessions", body)


@pytest.fixture(scope="module")
def offer():
    async def make():
        up = Uploader()
        o = await up.offer()
        await up.close()
        return o
    return asyncio.run(make())


def test_session_endpoint_refusals(node, offer):
    now = int(time.time())
    cases = [
        ({"session_id": ""}, 400, "session_id and offer are required"),
        ({"offer": {"type": "offer", "sdp": ""}}, 400, "session_id and offer are required"),
        ({"offer": {"type": "nonsense", "sdp": "x"}}, 400, "unknown"),
        ({"offer": {"type": None, "sdp": "x"}}, 400, "unknown"),
        ({"expires_at": now - 1}, 400, "session already expired"),
        ({"expires_at": -5}, 400, "session already expired"),
        ({"permit_key": "ab" * 15}, 400, "bad permit_key"),
        ({"permit_key": "abc"}, 400, "bad permit_key"),
        ({"permit_key": "zz" * 16}, 400, "bad permit_key"),
        ({"budget_bytes": "10"}, 400, None),
        ({"chunks": {"chunk_id": U}}, 400, None),
    ]
    for fields, status, error in cases:
        s, body = post_session(node, offer, fields)
        assert s == status, fields
        if error:
            assert body == {"error": error}, fields
        else:
            assert body["error"].startswith("json: "), fields
    s, body = post_session(node, {"type": "offer", "sdp": "v=0\r\nnot really\r\n"})
    assert s == 400 and body["error"].startswith("remote description: "), body
    ev = node.wait_event(lambda e: e["event"] == "session_closed")
    assert ev == {"event": "session_closed", "session_id": "S1", "reason": "setup failed"}
    # Events come in order: by now any event of the refused requests would
    # have come before this one. The failed setup's own are all there is.
    setup = [ev, {"event": "state", "session_id": "S1", "state": "closed"}]
    assert [e for e in node.all_events if e["event"] != "ready" and e not in setup] == []
    assert node.call("GET", "/health")[1]["sessions"] == 0


def test_session_lifecycle_through_the_endpoints(node, offer):
    now = int(time.time())
    for i, expires in enumerate([0, now + 7 * 3600, now + 3600]):
        s, body = post_session(node, offer, session_id="E%d" % i, expires_at=expires,
                               permit_key=("AB" * 16 if i else "ab" * 16))
        assert s == 200, body
        assert list(body) == ["answer"] and body["answer"]["type"] == "answer"
        assert "a=fingerprint:sha-256" in body["answer"]["sdp"]
    assert post_session(node, offer, session_id="E0") == (409, {"error": "session exists"})
    assert node.call("POST", "/sessions/nope/expect", b"not json") == (404, {"error": "no such session"})
    assert node.call("POST", "/sessions/E0/expect", {"chunks": []}) == (200, {"ok": True})
    assert node.call("POST", "/sessions/E0/expect", b"") [0] == 400
    assert node.call("DELETE", "/sessions/e0") == (200, {"ok": True})  # ids are case-sensitive
    assert node.call("DELETE", "/sessions/unknown") == (200, {"ok": True})
    assert node.call("DELETE", "/sessions/E0") == (200, {"ok": True})
    ev = node.wait_event(lambda e: e["event"] == "session_closed" and e["session_id"] == "E0")
    assert ev["reason"] == "closed by agent"
    # The connection's own "closed" report races with session_closed.
    for _ in range(100):
        if {"event": "state", "session_id": "E0", "state": "closed"} in node.all_events:
            break
        time.sleep(0.05)
    assert {"event": "state", "session_id": "E0", "state": "closed"} in node.all_events
    closed = [e for e in node.all_events if e["event"] == "session_closed" and e["session_id"] == "E0"]
    assert len(closed) == 1


def test_session_limit(node, offer):
    for i in range(16):
        assert post_session(node, offer, session_id="L%d" % i)[0] == 200
    assert post_session(node, offer, session_id="L16", permit_key="bad") == (503, {"error": "too many sessions"})
    assert node.call("DELETE", "/sessions/L3")[0] == 200
    assert post_session(node, offer, session_id="L16")[0] == 200
    assert node.call("GET", "/health")[1]["sessions"] == 16


@run_async
async def test_misbehaving_uploader_does_not_affect_another_session(node):
    good_chunks = [os.urandom(300000 + i) for i in range(3)]
    allowances = [{"chunk_id": cid(100 + i), "size": len(c), "sha256": sha(c)} for i, c in enumerate(good_chunks)]
    good, status, _ = await open_session(node, {"chunks": allowances}, session_id="good")
    assert status == 200
    bad, status, _ = await open_session(node, {"budget_bytes": 5}, session_id="bad")
    assert status == 200
    await good.channels[0].open()
    await bad.channels[0].open()

    # One bad message per channel: the node closes the channel at most of
    # them, and anything sent after that would meet an aiortc fault (it sends
    # what it still holds for a channel after its own stream reset, under
    # sequence numbers the reset has cleared, and our SCTP side rightly
    # aborts the association for the protocol violation).
    junk = [b"\x00" * 70000, "PUT", "PUT %s 99999999999999999999" % U, "\u2028\x00PUT",
            "PUT %s 5 %s %s" % (U, "g" * 64, "h" * 64), b"", "", "x" * 70000]

    async def misbehave():
        for round_, message in enumerate(junk):
            ch = bad.new_channel()
            await ch.open()
            ch.send(message)
            try:
                await asyncio.wait_for(ch.closed.wait(), 0.5)
            except asyncio.TimeoutError:
                ch.dc.close()  # a refusal that keeps the channel, or a PUT waiting for its bytes
            # An announced chunk that never completes, then a vanished channel.
            ch2 = bad.new_channel()
            await ch2.open()
            ch2.send("PUT %s 1000" % cid(200 + round_))
            ch2.send(b"partial")
            while ch2.dc.bufferedAmount:
                await asyncio.sleep(0.005)
            ch2.dc.close()

    async def behave():
        ch = good.channels[0]
        for i, data in enumerate(good_chunks):
            ch.send("PUT %s %d" % (cid(100 + i), len(data)))
            await ch.send_bytes(data)
        return [await ch.next() for _ in good_chunks]

    replies, _ = await asyncio.gather(behave(), misbehave())
    assert sorted(replies) == sorted("OK " + cid(100 + i) for i in range(3))
    for i, data in enumerate(good_chunks):
        assert stored(node, cid(100 + i)) == data
    for _ in range(50):
        if not tmp_files(node):
            break
        await asyncio.sleep(0.1)
    assert tmp_files(node) == []
    assert node.call("GET", "/health") == (200, {"sessions": 2, "version": "0.3.0"})
    await good.close()
    await bad.close()


def end_order(node, session_id, timeout=15):
    """The session's session_closed and its state "closed", in the order
    the node wrote them, once both are there."""
    def kinds(seen):
        return [e["event"] for e in seen if e.get("session_id") == session_id
                and (e["event"] == "session_closed" or e.get("state") == "closed")]
    seen = node.wait_seen(lambda seen: len(kinds(seen)) >= 2, timeout=timeout)
    return kinds(seen)


@run_async
async def test_session_closed_comes_before_the_state_closed(node):
    """Whoever else ends a session, session_closed is written before the
    connection's own "closed" report, every time."""
    async def connected(session_id):
        up, status, _ = await open_session(node, session_id=session_id)
        assert status == 200
        await up.channels[0].open()
        node.wait_seen(lambda seen: {"event": "state", "session_id": session_id, "state": "connected"} in seen)
        return up

    def bad_offer(session_id):
        status, body = node.call("POST", "/sessions", {"session_id": session_id,
                                                       "offer": {"type": "offer", "sdp": "v=0\r\nbroken\r\n"}})
        assert status == 400, body
        return None

    async def deleted(session_id):
        up = await connected(session_id)
        assert node.call("DELETE", "/sessions/" + session_id) == (200, {"ok": True})
        return up

    # (ender, reason, rounds)
    enders = [(deleted, "closed by agent", 8), (bad_offer, "setup failed", 4)]
    for ender, reason, rounds in enders:
        for i in range(rounds):
            session_id = "%s-%d" % (reason.split()[0], i)
            result = ender(session_id)
            up = await result if asyncio.iscoroutine(result) else result
            assert end_order(node, session_id) == ["session_closed", "state"], (reason, i)
            ev = [e for e in node.all_events if e["event"] == "session_closed" and e["session_id"] == session_id]
            assert ev == [{"event": "session_closed", "session_id": session_id, "reason": reason}]
            if up:
                await up.close()
