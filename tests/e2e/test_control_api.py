"""The control API's frame over real loopback connections: guard, routing,
health, and what malformed or slow clients get."""

import socket
import time

import pytest


def test_guard_answers_forbidden_before_routing(node):
    for method, path in [("GET", "/health"), ("GET", "/nope"), ("PUT", "/health"), ("DELETE", "/sessions/x")]:
        status, headers, body = node.request(method, path, secret=False)
        assert status == 403
        assert headers["content-type"] == "application/json"
        assert body == b'{"error":"forbidden"}\n'


def test_secret_comparison(node):
    s = node.secret
    wrong = [s + "x", s[:-1], s[:-1] + ("a" if s[-1] != "a" else "b"), "", s.upper() if s != s.upper() else s.lower()]
    for value in wrong:
        assert node.request("GET", "/health", secret=value)[0] == 403, value
    assert node.request("GET", "/health", secret=False, headers={"x-zb-p2p-secret": s})[0] == 200


def test_health(node):
    status, headers, body = node.request("GET", "/health")
    assert status == 200
    assert headers["content-type"] == "application/json"
    assert body == b'{"sessions":0,"version":"0.3.0"}\n'


def test_routing_replies(node):
    status, headers, _ = node.request("PUT", "/health")
    assert (status, headers["allow"]) == (405, "GET, HEAD")
    assert node.request("GET", "/undefined")[0] == 404
    status, headers, body = node.request("HEAD", "/health")
    assert (status, headers["content-type"], body) == (200, "application/json", b"")
    status, headers, _ = node.request("GET", "/a/..//health?x=1")
    assert (status, headers["location"]) == (301, "/health?x=1")


def raw(node, data, read_until_close=True, timeout=5):
    host, port = node.addr.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=timeout)
    try:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
            if not read_until_close and b"\r\n\r\n" in out:
                break
        return out
    finally:
        s.close()


def test_options_asterisk_is_answered_without_guard_and_ends_the_connection(node):
    """Without the secret, a kept-alive connection asking OPTIONS * again and
    again would hold one of the server's connections for good: the node
    answers the first of a pipeline and closes."""
    host, port = node.addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" * 3)
        out = b""
        while chunk := s.recv(65536):  # a timeout here: the node kept it open
            out += chunk
    assert out.startswith(b"HTTP/1.1 200 ")
    assert out.endswith(b"\r\n\r\n")
    assert out.count(b"HTTP/1.1 ") == 1


@pytest.mark.parametrize("request_bytes", [
    b"GARBAGE\r\n\r\n",
    b"GET /health HTTP/9.9\r\n\r\n",
    b"GET /health HTTP/1.1\r\nBad Header Line\r\n\r\n",
    b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n",
    b"GET health HTTP/1.1\r\nHost: x\r\n\r\n",
    b"\x00\xff\xfe\r\n\r\n",
])
def test_malformed_requests_get_400_and_node_keeps_serving(node, request_bytes):
    out = raw(node, request_bytes)
    assert out.startswith(b"HTTP/1.1 400 "), out
    assert node.request("GET", "/health")[0] == 200


def test_keep_alive_and_large_ignored_body(node):
    conn = node.connection()
    try:
        for body in [None, b"x" * (2 << 20), None]:
            conn.request("GET", "/health", body=body, headers={"X-ZB-P2P-Secret": node.secret})
            r = conn.getresponse()
            assert r.status == 200
            assert r.read() == b'{"sessions":0,"version":"0.3.0"}\n'
    finally:
        conn.close()


def test_slow_header_is_dropped_without_blocking_others(node):
    host, port = node.addr.rsplit(":", 1)
    slow = socket.create_connection((host, int(port)), timeout=20)
    try:
        slow.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        start = time.monotonic()
        assert node.request("GET", "/health")[0] == 200  # served meanwhile
        assert slow.recv(100) == b""  # dropped without a reply
        waited = time.monotonic() - start
        assert 8 <= waited <= 15, waited
    finally:
        slow.close()


# A whole JSON value comes first (padded past what the server reads at once),
# then the client stops sending before the body's end.
@pytest.mark.parametrize("framing", [["Content-Length: 100000"], ["Transfer-Encoding: chunked"]])
def test_request_cut_short_is_refused_without_acting(node, framing):
    body = b'{"link_id": "cut"}' + b" " * 80000
    if framing[0].startswith("Transfer"):
        body = b"%x\r\n%s\r\n" % (len(body), body)
    head = "\r\n".join(["POST /links/pull HTTP/1.1", "Host: x", "X-ZB-P2P-Secret: " + node.secret] + framing)
    host, port = node.addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(head.encode() + b"\r\n\r\n" + body)
        s.shutdown(socket.SHUT_WR)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    assert out.startswith(b"HTTP/1.1 400 "), out
    # No link was made from the part that came.
    assert node.call("GET", "/links/cut")[0] == 404
