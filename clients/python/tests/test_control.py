"""Control against a stand-in for the node's HTTP server: what each route
method sends, and how each kind of reply comes back."""

import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from zbnode import ApiError, Control

SECRET = "é" * 8  # 16 bytes in UTF-8


class Stub(BaseHTTPRequestHandler):
    """Records each request and answers with the reply set for its path."""

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        self.server.seen.append((self.command, self.path, self.headers.get("X-ZB-P2P-Secret"),
                                 json.loads(body) if body else None))
        status, content_type, data = self.server.replies.get(self.path, (200, "application/json", b'{"ok":true}\n'))
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_DELETE = _answer


@pytest.fixture
def stub():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Stub)
    server.seen, server.replies = [], {}
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture
def api(stub):
    return Control("127.0.0.1:%d" % stub.server_address[1], SECRET)


OFFER = {"type": "offer", "sdp": "v=0\r\n"}
CHUNK = {"chunk_id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "size": 5, "sha256": "ab" * 32}


@pytest.mark.parametrize("call, method, path, body", [
    (lambda a: a.health(), "GET", "/health", None),
    (lambda a: a.open_session("S1", OFFER), "POST", "/sessions", {"session_id": "S1", "offer": OFFER}),
    (lambda a: a.open_session("S1", OFFER, chunks=[CHUNK], permit_key=b"\x00\xff" * 8, expires_at=7,
                              budget_bytes=0, ice_servers=[{"urls": ["stun:h:1"]}]),
     "POST", "/sessions", {"session_id": "S1", "offer": OFFER, "chunks": [CHUNK], "permit_key": "00ff" * 8,
                           "expires_at": 7, "budget_bytes": 0, "ice_servers": [{"urls": ["stun:h:1"]}]}),
    (lambda a: a.expect_chunks("S/1", [CHUNK]), "POST", "/sessions/S%2F1/expect", {"chunks": [CHUNK]}),
    (lambda a: a.close_session("a b"), "DELETE", "/sessions/a%20b", None),
    (lambda a: a.open_pull_link("L1"), "POST", "/links/pull", {"link_id": "L1"}),
    (lambda a: a.open_serve_link("L1", OFFER, bytes(16)), "POST", "/links/serve",
     {"link_id": "L1", "offer": OFFER, "permit_key": "00" * 16}),
    (lambda a: a.answer_link("L1", {"type": "answer", "sdp": "v=0"}), "POST", "/links/L1/answer",
     {"answer": {"type": "answer", "sdp": "v=0"}}),
    (lambda a: a.pull_chunk("L1", **CHUNK, permit="cd" * 32, timeout_s=0.5), "POST", "/links/L1/get",
     dict(CHUNK, permit="cd" * 32, timeout_s=0.5)),
    (lambda a: a.link_state("L?1"), "GET", "/links/L%3F1", None),
    (lambda a: a.close_link("L1"), "DELETE", "/links/L1", None),
])
def test_each_route_sends_its_request(stub, api, call, method, path, body):
    assert call(api) == {"ok": True}
    assert stub.seen == [(method, path, SECRET.encode().decode("latin-1"), body)]


@pytest.mark.parametrize("reply, status, error, code", [
    ((409, "application/json", b'{"error":"session exists"}\n'), 409, "session exists", None),
    ((200, "application/json", b'{"code":"MISSING","error":"MISSING: source refused","ok":false}\n'),
     200, "MISSING: source refused", "MISSING"),
    ((404, "application/json", b'{"code":"CLOSED","error":"no such link","ok":false}\n'), 404, "no such link", "CLOSED"),
    ((403, "application/json", b'{"error":"forbidden"}\n'), 403, "forbidden", None),
    ((405, "text/plain", b"Method Not Allowed\n"), 405, "Method Not Allowed", None),
    ((500, "text/plain", b""), 500, "Internal Server Error", None),
    ((200, "application/json", b"{\"ok\":"), 200, '{"ok":', None),
])
def test_refusals_carry_status_text_and_code(stub, api, reply, status, error, code):
    stub.replies["/links/L1/get"] = reply
    with pytest.raises(ApiError) as caught:
        api.pull_chunk("L1", **CHUNK, permit="cd" * 32)
    e = caught.value
    assert (e.status, e.error, e.code) == (status, error, code)
    assert str(e) == "POST /links/L1/get: %d %s" % (status, error)


def test_no_secret_sends_no_header(stub):
    Control("127.0.0.1:%d" % stub.server_address[1], None).health()
    assert stub.seen[0][2] is None


def test_unreachable_node_raises_os_error(stub):
    port = stub.server_address[1]
    stub.shutdown()
    stub.server_close()
    with pytest.raises(OSError):
        Control("127.0.0.1:%d" % port, SECRET).health()


def test_refusal_before_a_large_body_is_read_is_an_api_error():
    """The node refuses a request without the right secret as soon as its
    header is in and closes without reading the body; a sender still
    sending meets a broken connection, but the refusal came first."""
    listener = socket.create_server(("127.0.0.1", 0))

    def refuse_unread():
        conn, _ = listener.accept()
        with conn:
            header = b""
            while b"\r\n\r\n" not in header:
                header += conn.recv(65536)
            conn.sendall(b'HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 22\r\n'
                         b'Connection: close\r\n\r\n{"error":"forbidden"}\n')

    server = threading.Thread(target=refuse_unread)
    server.start()
    try:
        with pytest.raises(ApiError) as caught:
            Control("127.0.0.1:%d" % listener.getsockname()[1], "wrong secret, 16+").call(
                "POST", "/sessions", {"offer": "x" * (32 << 20)})
        assert (caught.value.status, caught.value.error) == (403, "forbidden")
    finally:
        server.join()
        listener.close()
