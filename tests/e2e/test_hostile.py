"""The node against hostile input, bounded in count and time: a thousand
malformed control-API requests (bad methods, targets, headers and bodies,
bodies beyond the limits and cut short, headers that never finish, more
connections than the server serves at once), and ten thousand malformed
data-channel messages from aiortc peers on the upload and the link
protocol. Each is refused or ignored as documented; afterwards the node
serves normally, has no temporary file left and gives its threads,
descriptors and memory back."""

import asyncio
import concurrent.futures
import json
import os
import re
import socket
import time

from linkagent import cid, connect, get, permit as link_permit, put_chunk, read_chunk, sha, wait_link_closed
from linkpeer import BadPuller, BadServer, in_thread
from rtcchannel import async_test
from uploader import UPLOAD_LABEL, open_session, permit as upload_permit

MIB = 1 << 20
# How far the node's memory may stay above where it started once a storm is
# over: the allocator keeps some of what the storm's threads used, more after
# a first storm than after later ones. A node built with a sanitizer keeps
# freed memory on purpose, and under wine the figure is the wine process's,
# whose heap kept from 0 to 65 MiB of a second storm; neither is held to it.
RSS_SLACK_MIB = 64
# A storm of requests from 16 threads at once, some with bodies of 1 to 20
# MiB, leaves more: each connection's thread may allocate from an arena of
# its own, and one second storm on Linux left 112 MiB above the first's
# figure (41 -> 154 MiB). A leak of 160 KiB or more in every request of
# the storm's thousand would still show.
STORM_SLACK_MIB = 160
INSTRUMENTED = bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS"))
UPLOAD_KEY = bytes(range(16))
MAX_CONNECTIONS = 256  # connections the node's control API serves at once


def resources(node):
    """The node's resident memory (MiB), threads and open descriptors."""
    pid = node.proc.pid
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    rss = int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) / 1024
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    return {"rss_mib": round(rss, 1), "threads": threads, "fds": len(os.listdir("/proc/%d/fd" % pid))}


def baseline(node, quiet=0.3, timeout=10):
    """The node's resources once its threads and descriptors have held still
    for `quiet` seconds: the thread and socket of the connection that
    carried the last reply may still be ending, and a figure taken then
    would be off by one either way."""
    deadline = time.monotonic() + timeout
    last, since = resources(node), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = resources(node)
        if (now["threads"], now["fds"]) != (last["threads"], last["fds"]):
            since = time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
        last = now
    return last


def settled(node, before, timeout=30, slack=RSS_SLACK_MIB):
    """Waits until threads and descriptors are back where they were, then
    checks memory; prints both figures."""
    deadline = time.monotonic() + timeout
    while True:
        after = resources(node)
        if after["threads"] <= before["threads"] and after["fds"] <= before["fds"]:
            break
        assert time.monotonic() < deadline, "not back to %r: %r" % (before, after)
        time.sleep(0.1)
    print("\nbefore: %s\nafter:  %s" % (json.dumps(before), json.dumps(after)))
    if not INSTRUMENTED and node.system != "windows":
        assert after["rss_mib"] <= before["rss_mib"] + slack, (before, after)
    return after


run_async = async_test(300)


def temps(node):
    return [n for n in os.listdir(node.storage) if n.endswith(".tmp")]


def raw(node, data, close_after_send=False, timeout=20):
    """Sends data on a fresh connection; returns the status of the reply, or
    None when the node closed the connection without one."""
    host, port = node.addr.rsplit(":", 1)
    with socket.create_connection((host.strip("[]"), int(port)), timeout=timeout) as s:
        try:
            s.sendall(data)
            if close_after_send:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the node refused before reading everything: a close
        got = b""
        try:
            while True:  # every request says "Connection: close"
                piece = s.recv(65536)
                if not piece:
                    break
                got += piece
        except ConnectionResetError:
            pass
    # The first final status; "100 Continue" may come before it.
    for m in re.finditer(rb"HTTP/1\.[01] (\d{3}) ", got):
        if not m.group(1).startswith(b"1"):
            return int(m.group(1))
    return None


def request(method, target, headers=(), body=b"", secret=None, length=None):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: x", "Connection: close"]
    if secret:
        lines.append("X-ZB-P2P-Secret: " + secret)
    if body or length is not None:
        lines.append("Content-Length: %d" % (len(body) if length is None else length))
    lines += list(headers)
    head = "\r\n".join(lines).encode("utf-8", "surrogateescape") + b"\r\n\r\n"
    return head + (body if isinstance(body, bytes) else body.encode("utf-8", "surrogateescape"))


POSTS = ["/sessions", "/sessions/S1/expect", "/links/pull", "/links/serve", "/links/L1/answer", "/links/L1/get"]
BAD_JSON = [
    b"", b"{", b"}", b"[" * 200000, b"{\"a\":" * 50000, b"\"\\ud800\"", b"{\"session_id\": \"\xff\xfe\"}",
    b"\x00" * 100, b"1e99999", b"{\"size\": 1e400, \"timeout_s\": -1e400}", b"{\"session_id\": 7}",
    b"{\"offer\": {\"type\": 5}}", b"{\"offer\": {\"type\": \"offer\", \"sdp\": \"" + b"a=x\\r\\n" * 20000 + b"\"}}",
    b"{\"chunks\": [" + b"{\"size\": 18446744073709551616}," * 1000 + b"{}]}",
    b"{\"ice_servers\": [{\"urls\": [\"stun:[" + b"1" * 5000 + b"]\"]}]}",
    b"{\"session_id\": \"S\", \"offer\": {\"type\": \"offer\", \"sdp\": \"v=0\"}, \"expires_at\": 1}",
    b"{\"link_id\": \"L\", \"offer\": {\"type\": \"offer\", \"sdp\": \"garbage\"}, \"permit_key\": \"zz\"}",
    b"{\"chunk_id\": \"x\", \"size\": -5, \"sha256\": \"\", \"timeout_s\": \"soon\"}",
]


def malformed(secret):
    """The thousand requests: (what, bytes, close after sending)."""
    cases = []
    for m in ["FOO", "get", "G\x01T", "GET GET", "X" * 5000, "", "PATCH", "CONNECT", "TRACE", "PRI"]:
        cases.append(("method", request(m, "/health", secret=secret), False))
    for t in ["/..", "//health", "/%", "/%zz/x", "/links/%00", "/sessions/" + "a" * 60000, "*", "health",
              "http://[::1/health", "/\udcff\udcfe", "/links/{id}", "/sessions/x/expect/../../health", "/./.",
              "/links/L1/get?" + "q" * 10000, "/%2e%2e/health", "/links//get", "/" + "/" * 3000]:
        cases.append(("target", request("GET", t, secret=secret), False))
    heads = [["Bad Header Line"], ["Content-Length: -1"], ["Content-Length: abc"],
             ["Content-Length: 5", "Content-Length: 6"], ["Transfer-Encoding: chunked"], ["Transfer-Encoding: gzip"],
             ["X-%d: v" % i for i in range(5000)], ["X-Big: " + "b" * (2 * MIB)], [" folded: line"],
             ["X-Nul: a\x00b"], ["X-ZB-P2P-Secret: " + secret + "x"], ["Expect: 100-continue"], ["Host: a", "Host: b"]]
    for h in heads:
        # A chunked body that never comes: the node waits for it until the
        # client goes away.
        chunked = h[0].startswith("Transfer-Encoding")
        cases.append(("header", request("POST", "/sessions", h, body=b"" if chunked else b"{}", secret=secret),
                      chunked))
    cases.append(("header", b"GET /health HTTP/9.9\r\n\r\n", False))
    cases.append(("header", b"GET /health\r\n\r\n", False))
    cases.append(("header", b"GET /health HTTP/1.1\nHost: x\n\n", False))
    cases.append(("chunked", request("POST", "/links/pull", ["Transfer-Encoding: chunked"], secret=secret)
                  + b"zz\r\n{}\r\n0\r\n\r\n", False))
    cases.append(("chunked", request("POST", "/links/pull", ["Transfer-Encoding: chunked"], secret=secret)
                  + b"ffffffffffffffffff\r\n{}\r\n", False))
    for path in POSTS:
        for body in BAD_JSON:
            cases.append(("body", request("POST", path, body=body, secret=secret), False))
            cases.append(("no secret", request("POST", path, body=body), False))
    big = b"{\"session_id\": \"" + b"s" * (2 * MIB) + b"\"}"
    cases.append(("oversized", request("POST", "/sessions", body=big, secret=secret), False))
    cases.append(("oversized", request("POST", "/links/L1/get", body=b" " * (20 * MIB), secret=secret), False))
    cases.append(("oversized", request("POST", "/links/pull", ["Transfer-Encoding: chunked"], secret=secret)
                  + b"200000\r\n" + b"[" * 0x200000 + b"\r\n0\r\n\r\n", False))
    for path in POSTS:
        cases.append(("truncated", request("POST", path, body=b"{\"link_id\"", length=1000, secret=secret), True))
        cases.append(("truncated", request("POST", path, secret=secret, length=10**12), True))
        cases.append(("truncated", request("POST", path, body=b"{}", secret=secret)[:-5], True))
    base = list(cases)
    i = 0
    while len(cases) < 1000:
        cases.append(base[i % len(base)])
        i += 1
    return cases


def warm_up(node):
    """Starts what lives for the whole process (the WebRTC stack's network
    thread) so that it counts in the figures a test starts from."""
    assert node.call("POST", "/links/pull", {"link_id": "warm-up"})[0] == 200
    assert node.call("DELETE", "/links/warm-up") == (200, {"ok": True})


def storm(node):
    """A thousand malformed requests from 16 threads; none may meet a
    server fault. Returns how many met which status, by kind."""
    cases = malformed(node.secret)
    assert len(cases) == 1000
    statuses = {}
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda c: (c[0], raw(node, c[1], c[2])), cases))
    for what, status in results:
        # Some odd-looking requests are still valid ones (an absolute-form
        # target for /health answers 200); none may meet a server fault.
        assert status is None or status < 500, (what, status)
        statuses.setdefault(what, {}).setdefault(status, 0)
        statuses[what][status] += 1
    # Among the odd bodies is a valid pull request for link "L": the one
    # thing a storm may create.
    assert node.call("GET", "/links/L1") == (404, {"error": "no such link"})
    assert node.call("DELETE", "/links/L") == (200, {"ok": True})
    return statuses


def test_thousand_malformed_requests(node):
    warm_up(node)
    # The first storm brings the allocator's pools up to what such a storm
    # uses; the figures the second is held to are taken after it.
    storm(node)
    before = baseline(node)
    started = time.monotonic()
    statuses = storm(node)
    print("\n1000 malformed requests in %.1fs: %s" % (time.monotonic() - started, json.dumps(statuses)))
    assert node.proc.poll() is None
    assert node.call("GET", "/health") == (200, {"sessions": 0, "version": "0.3.0"})
    settled(node, before, slack=STORM_SLACK_MIB)
    assert [n for n in os.listdir(node.storage) if n.endswith(".tmp")] == []


def test_slow_headers_and_a_connection_flood(node):
    """More idle and half-sent connections than the server serves at once:
    each is dropped when its header time ends, and a request waiting behind
    them is served then."""
    assert node.call("GET", "/health")[0] == 200
    before = baseline(node)
    host, port = node.addr.rsplit(":", 1)
    held = []
    for i in range(300):
        s = socket.create_connection((host.strip("[]"), int(port)), timeout=60)
        if i % 3 == 0:
            s.sendall(b"GET /health HTTP/1.1\r\nX-ZB-P2P-Secret: ")  # a header that never ends
        held.append(s)
    node.wait_log("connections open; further ones wait", timeout=20)
    during = resources(node)
    assert during["threads"] <= before["threads"] + 256 + 2, during
    # Behind the flood in the listener's queue; served once the flood's
    # header time is over.
    assert node.call("GET", "/health", timeout=60) == (200, {"sessions": 0, "version": "0.3.0"})
    for s in held:
        s.settimeout(60)
        assert s.recv(1) == b"", "a connection that sent no complete header is closed without a reply"
        s.close()
    print("\nduring the flood: %s" % json.dumps(during))
    settled(node, before)


def exchange_status(node, head, trickle=0, wait=40):
    """Sends head on a fresh connection, then trickle bytes of body one a
    second (while the node takes them); returns (status of the reply or
    None, seconds until the node answered or closed)."""
    host, port = node.addr.rsplit(":", 1)
    started = time.monotonic()
    with socket.create_connection((host.strip("[]"), int(port)), timeout=wait) as s:
        s.sendall(head)
        s.settimeout(1)
        got = b""
        sent = 0
        while time.monotonic() - started < wait:
            try:
                piece = s.recv(65536)
            except socket.timeout:
                if sent < trickle:
                    try:
                        s.sendall(b" ")
                        sent += 1
                    except OSError:
                        break
                continue
            except ConnectionResetError:
                break
            if not piece:
                break
            got += piece
    m = re.search(rb"HTTP/1\.[01] (\d{3}) ", got)
    return (int(m.group(1)) if m else None), time.monotonic() - started


# Requests whose body does not come (status, and the bound in seconds within
# which the node answers): without the secret the body is never waited for;
# with it, the whole body must be in within 10 s of the header.
SLOW_BODIES = [
    ("no secret, body never sent", lambda secret: request("POST", "/x", length=1), 0, 403, 5),
    ("no secret, big header, body held back",
     lambda secret: request("POST", "/sessions", ["X-F%d: %s" % (i, "f" * 60000) for i in range(16)],
                            length=MIB - 1), 0, 403, 5),
    ("no secret, wrong secret", lambda secret: request("POST", "/sessions", ["X-ZB-P2P-Secret: " + "w" * 16],
                                                       length=10), 0, 403, 5),
    ("secret, body never sent", lambda secret: request("POST", "/sessions", secret=secret, length=1), 0, 400, 30),
    ("secret, body a byte a second", lambda secret: request("POST", "/sessions", secret=secret, length=100), 25,
     400, 30),
    ("secret, chunked body never ends", lambda secret: request("POST", "/links/pull", ["Transfer-Encoding: chunked"],
                                                               secret=secret) + b"5\r\n{}", 0, 400, 30),
]


def test_bodies_that_do_not_come(node):
    with concurrent.futures.ThreadPoolExecutor(len(SLOW_BODIES)) as pool:
        results = list(pool.map(lambda c: exchange_status(node, c[1](node.secret), c[2]), SLOW_BODIES))
    for (what, _, _, status, within), (got, took) in zip(SLOW_BODIES, results):
        print("%s: %s after %.1fs" % (what, got, took))
        assert got == status, what
        assert took < within, what
    assert node.call("GET", "/health") == (200, {"sessions": 0, "version": "0.3.0"})


def test_requests_without_the_secret_cannot_hold_the_server(node):
    """A whole server's worth of connections that send a header without the
    secret and then nothing: each is refused at once, and the agent's next
    request is answered."""
    assert node.call("GET", "/health")[0] == 200
    before = baseline(node)
    host, port = node.addr.rsplit(":", 1)
    held = []
    for _ in range(MAX_CONNECTIONS):
        s = socket.create_connection((host.strip("[]"), int(port)), timeout=30)
        s.sendall(request("POST", "/x", length=1))
        held.append(s)
    assert node.call("GET", "/health", timeout=5) == (200, {"sessions": 0, "version": "0.3.0"})
    for s in held:
        assert s.recv(64).startswith(b"HTTP/1.1 403 ")
        s.close()
    settled(node, before)


def flood(node, requests):
    """Opens one connection per request and sends it, all held open at once;
    returns the node's resources with every one sent, and the statuses."""
    host, port = node.addr.rsplit(":", 1)
    held = []
    for data in requests:
        s = socket.create_connection((host.strip("[]"), int(port)), timeout=30)
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the node read it all
        held.append(s)
    # The node may still be reading what the system buffered for it: the
    # highest figures until its thread count settles.
    during = resources(node)
    deadline, settle = time.monotonic() + 10, time.monotonic() + 1
    while time.monotonic() < min(deadline, settle):
        time.sleep(0.1)
        now = resources(node)
        if now["threads"] > during["threads"]:
            settle = time.monotonic() + 1
        during = {k: max(during[k], now[k]) for k in now}
    statuses = {}
    for s in held:
        try:
            s.shutdown(socket.SHUT_WR)
            got = s.recv(64)
        except OSError:  # reset by the node, refusing what it did not read
            got = b""
        m = re.match(rb"HTTP/1\.1 (\d{3}) ", got)
        status = int(m.group(1)) if m else None
        statuses[status] = statuses.get(status, 0) + 1
        s.close()
    return during, statuses


BIG_HEADER = ["X-F%d: %s" % (i, "f" * 60000) for i in range(16)]
# Floods of requests of about 1 MiB each, one per connection the server
# serves at once: (what, request, statuses allowed).
MEMORY_FLOODS = [
    # A header still arriving when the pool is spent is refused 503 before
    # its secret can be checked; a slow reader (wine) meets that too.
    ("no secret, big header, body missing its last byte",
     lambda secret: request("POST", "/x", BIG_HEADER, body=b"b" * (MIB - 1), length=MIB), {403, 503, None}),
    ("no secret, big header never ends",
     lambda secret: request("POST", "/x", BIG_HEADER).rstrip(b"\r\n") + b"\r\n", {503, None}),
    ("secret, body of 1 MiB missing its last byte",
     lambda secret: request("POST", "/sessions", secret=secret, body=b" " * (MIB - 1), length=MIB), {400, 503, None}),
]


def test_requests_in_progress_hold_bounded_memory(node):
    """However many connections send large requests, the memory they make
    the node hold stays within the server's pools."""
    assert node.call("GET", "/health")[0] == 200
    # The first flood brings the allocator's pools up to what such floods use.
    flood(node, [MEMORY_FLOODS[0][1](node.secret)] * 16)
    before = baseline(node)
    for what, make, allowed in MEMORY_FLOODS:
        during, statuses = flood(node, [make(node.secret)] * MAX_CONNECTIONS)
        print("\n%s: during %s, statuses %s" % (what, json.dumps(during), statuses))
        assert set(statuses) <= allowed, (what, statuses)
        if not INSTRUMENTED and node.system != "windows":
            assert during["rss_mib"] <= before["rss_mib"] + STORM_SLACK_MIB, (what, before, during)
        assert node.call("GET", "/health") == (200, {"sessions": 0, "version": "0.3.0"})
    settled(node, before, slack=STORM_SLACK_MIB)


# Messages that end an upload channel at once (what the node answers).
CHANNEL_ENDERS = [
    (b"\x00" * 70000, "ERR - PROTOCOL"), ("PUT", "ERR - PROTOCOL"), ("put %s 5" % cid(1), "ERR - PROTOCOL"),
    ("PUT %s 99999999999999999999" % cid(1), "ERR - PROTOCOL"), ("PUT %s 0" % cid(1), "ERR - PROTOCOL"),
    ("PUT %s 9437185" % cid(1), "ERR %s SIZE" % cid(1)), ("PUT %sx 5" % cid(1), "ERR - PROTOCOL"),
    ("PUT %s 5 %s" % (cid(1), "0" * 64), "ERR - PROTOCOL"), ("\u2028\x00PUT", "ERR - PROTOCOL"),
    ("x" * 70000, "ERR - PROTOCOL"),
]


async def upload_storm(node):
    """About 4000 malformed or refused messages on the upload protocol;
    returns how many were sent."""
    labels = (UPLOAD_LABEL,) * (2 + len(CHANNEL_ENDERS)) + ("zb-upload-v0",)
    up, status, _ = await open_session(node, {"permit_key": UPLOAD_KEY.hex()}, labels=labels, session_id="hostile")
    assert status == 200
    # Every channel is opened before the node closes any, so no stream id
    # is handed out twice.
    for ch in up.channels[:-1]:
        await ch.open()
    sent = 0

    # Announcements each cut short by the next: a refusal and a temporary
    # file made and removed for every one.
    cut, refused = up.channels[0], up.channels[1]
    ids = [cid(100000 + i) for i in range(2000)]
    for chunk_id in ids:
        cut.send("PUT %s 5" % chunk_id)
    cut.send("PUT")
    sent += len(ids) + 1
    want = ["ERR %s PROTOCOL" % c for c in ids] + ["ERR - PROTOCOL"]
    assert [await cut.next() for _ in want] == want
    await cut.wait_closed()

    # Chunks with permits that do not fit; the channel stays open.
    ids = [cid(110000 + i) for i in range(500)]
    for chunk_id in ids:
        refused.send("PUT %s 5 %s %s" % (chunk_id, sha(b"hello"), "ab" * 32))
        refused.send(b"hello")
    sent += 2 * len(ids)
    replies = [(await refused.next()).split() for _ in ids]
    assert sorted(r[1] for r in replies) == sorted(ids)
    assert {r[2] for r in replies} <= {"NOT_ALLOWED", "BUSY"}, replies

    # Bursts whose first message ends the channel; the rest go unanswered.
    # What follows the first is small: aiortc goes on sending on a stream it
    # has asked to reset, and usrsctp may abort the whole association when
    # a long message keeps arriving there.
    small = [m for m, _ in CHANNEL_ENDERS if len(m) < 1000]
    for i, ch in enumerate(up.channels[2:-1]):
        burst = [CHANNEL_ENDERS[i][0]] + small * 11
        for m in burst:
            ch.send(m)
        sent += len(burst)
        assert await ch.next() == CHANNEL_ENDERS[i][1]
        await ch.wait_closed()
        assert await ch.no_reply(0.1)
    await up.channels[-1].wait_closed()  # a label of no protocol
    assert refused.dc.readyState == "open"
    await up.close()
    return sent


async def serve_storm(node):
    """3201 requests of a bad pulling node on a serve link: refused ones in
    bursts (the link stays), then a binary message (the link ends)."""
    bad = await BadPuller.open(node, "hostile-puller")
    hello = sha(b"hello")
    sent = 0
    for burst in range(16):
        want = []
        for i in range(200):
            c = cid(200000 + burst * 200 + i)
            kind = i % 4
            if kind == 0:
                bad.send("GET %s 0 %s %s" % (c, "0" * 64, "0" * 64))
                want.append("ERR %s SIZE" % c)
            elif kind == 1:
                bad.send("GET %s 5 %s %s" % (c, hello, "ab" * 32))
                want.append("ERR %s NOT_ALLOWED" % c)
            elif kind == 2:
                bad.send("GET %s 99999999999999999999 x y" % c.upper())
                want.append("ERR %s SIZE" % c)
            else:
                bad.send("GET %s 5 %s %s" % (c, hello, link_permit(c, 5, hello)))
                want.append("ERR %s MISSING" % c)
        sent += len(want)
        assert [await bad.next() for _ in want] == want
    bad.send(b"GET")
    sent += 1
    await node_ended(node, "hostile-puller")
    await bad.close()
    return sent


async def node_ended(node, link_id):
    """The node ended the link: it reported it closed. The bad peer may
    learn of it only from its consent checks, half a minute later: under the
    storms its sockets drop datagrams, and the node's ABORT may be one."""
    await in_thread(wait_link_closed, node, link_id, 30)


# Text a serving node may send that a pulling node ignores.
IGNORED = ["HELLO", "DATA x", "ERR x", "ERR %s MISSING" % cid(9), "DATA a b c d", "\u3000", "y" * 60000, "OK", "",
           "ERR", "DATA %s 5 extra" % cid(9), "\x00\x01"]


async def pull_storm(node):
    """3000 messages of a bad serving node that the pulling node ignores,
    then a chunk served properly, then bytes without a header (the link
    ends). Returns the count of the bad ones."""
    bad = await BadServer.open(node, "hostile-server")
    for i in range(3000):
        bad.channel.send(IGNORED[i % len(IGNORED)])
    data = os.urandom(50000)
    pending = in_thread(get, node, "hostile-server", cid(3), data)
    assert (await bad.request())[1] == cid(3)
    bad.channel.send("DATA %s %d" % (cid(3), len(data)))
    await bad.channel.send_bytes(data)
    assert await pending == (200, {"ok": True})
    assert read_chunk(node, cid(3)) == data
    bad.channel.send(b"stray bytes")
    await node_ended(node, "hostile-server")
    await bad.close()
    return 3000 + 1


@run_async
async def test_ten_thousand_malformed_channel_messages(node_factory):
    uploading, serving = node_factory("uploading"), node_factory("serving")
    # A link that moves a chunk starts what lives for the whole process on
    # both nodes: the stack's network thread, and usrsctp's own thread.
    data = os.urandom(30000)
    put_chunk(serving, cid(5), data)
    await in_thread(connect, uploading, serving, "warm-up")
    assert await in_thread(get, uploading, "warm-up", cid(5), data) == (200, {"ok": True})
    for n in (uploading, serving):
        assert await in_thread(n.call, "DELETE", "/links/warm-up") == (200, {"ok": True})
    before = {n: resources(n) for n in (uploading, serving)}

    counts = await asyncio.gather(upload_storm(uploading), serve_storm(serving), pull_storm(uploading))
    print("\nmessages sent: upload %d, serve link %d, pull link %d" % tuple(counts))
    assert sum(counts) >= 10000

    for n, link_id in ((uploading, "hostile-server"), (serving, "hostile-puller")):
        assert n.proc.poll() is None
        assert await in_thread(n.call, "GET", "/links/" + link_id) == (404, {"error": "no such link"})
    assert await in_thread(uploading.call, "DELETE", "/sessions/hostile") == (200, {"ok": True})

    # Both still work: an upload, and a pull from one to the other.
    up, status, _ = await open_session(uploading, {"permit_key": UPLOAD_KEY.hex()}, session_id="after")
    assert status == 200
    ch = up.channels[0]
    await ch.open()
    chunk_permit = upload_permit(UPLOAD_KEY, cid(4), len(data), sha(data))
    ch.send("PUT %s %d %s %s" % (cid(4), len(data), sha(data), chunk_permit))
    await ch.send_bytes(data)
    assert await ch.next() == "OK " + cid(4)
    await up.close()
    assert await in_thread(uploading.call, "DELETE", "/sessions/after") == (200, {"ok": True})
    put_chunk(serving, cid(6), data)
    await in_thread(connect, uploading, serving, "after")
    assert await in_thread(get, uploading, "after", cid(6), data) == (200, {"ok": True})
    for n in (uploading, serving):
        assert await in_thread(n.call, "DELETE", "/links/after") == (200, {"ok": True})

    for n in (uploading, serving):
        assert temps(n) == []
        await in_thread(settled, n, before[n])


@run_async
async def test_two_hundred_sessions_and_links_one_after_another(node_factory):
    """Sessions and links with connected peers, opened and closed without
    pause, leave no thread or descriptor behind."""
    uploading, serving = node_factory("uploading"), node_factory("serving")

    async def session_round(i):
        sid = "churn-%d" % i
        up, status, _ = await open_session(uploading, {}, session_id=sid)
        assert status == 200
        await up.channels[0].open()
        assert await in_thread(uploading.call, "DELETE", "/sessions/" + sid) == (200, {"ok": True})
        await up.close()

    def link_round(i):
        lid = "churn-%d" % i
        connect(uploading, serving, lid)
        for n in (uploading, serving):
            n.wait_event(lambda e: e["event"] == "link_state" and e["link_id"] == lid and e["state"] == "connected",
                         timeout=30)
        for n in (uploading, serving):
            assert n.call("DELETE", "/links/" + lid) == (200, {"ok": True})

    await session_round(-1)
    await in_thread(link_round, -1)
    before = {n: resources(n) for n in (uploading, serving)}
    started = time.monotonic()
    for i in range(200):
        await session_round(i)
    for i in range(200):
        await in_thread(link_round, i)
    print("\n200 sessions and 200 links in %.1fs" % (time.monotonic() - started))
    assert await in_thread(uploading.call, "GET", "/health") == (200, {"sessions": 0, "version": "0.3.0"})
    for n in (uploading, serving):
        await in_thread(settled, n, before[n])
