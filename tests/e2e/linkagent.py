"""The agent's side of peer links for end-to-end tests: carrying offer and
answer between two nodes, storing chunks on a serving node, making permits
and fetching chunks with POST /links/{id}/get."""

import hashlib
import os

import zbnode

KEY = bytes(range(32, 48))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def permit(chunk_id, size, sha256, key=KEY):
    return zbnode.permit(key, chunk_id, size, sha256)


def cid(i):
    return "%08d-0000-4000-8000-000000000000" % i


def put_chunk(node, chunk_id, data):
    """Stores a chunk on a node the way its store leaves one."""
    with open(os.path.join(node.storage, chunk_id.lower() + ".bin"), "wb") as f:
        f.write(data)


def read_chunk(node, chunk_id):
    with open(os.path.join(node.storage, chunk_id.lower() + ".bin"), "rb") as f:
        return f.read()


def has_chunk(node, chunk_id):
    return os.path.exists(os.path.join(node.storage, chunk_id.lower() + ".bin"))


def tmp_files(node):
    return [n for n in os.listdir(node.storage) if n.endswith(".tmp")]


def open_pull(node, link_id):
    return node.api.open_pull_link(link_id)["offer"]


def open_serve(node, link_id, offer, key=KEY):
    return node.api.open_serve_link(link_id, offer, key)["answer"]


def give_answer(node, link_id, answer):
    node.api.answer_link(link_id, answer)


def connect(puller, server, link_id, serve_id=None):
    """A pull link on puller served by server; the channel opens by itself."""
    offer = open_pull(puller, link_id)
    give_answer(puller, link_id, open_serve(server, serve_id or link_id, offer))


def get(node, link_id, chunk_id, data=None, size=None, sha256=None, permit_for=None, timeout_s=60, **kw):
    """POST /links/{id}/get; returns (status, body), refusals included. The
    permit is made for permit_for (chunk id, size, sha256) when given, else
    for what is asked."""
    size = len(data) if size is None else size
    sha256 = sha(data) if sha256 is None else sha256
    p = permit(*(permit_for or (chunk_id, size, sha256)))
    body = {"chunk_id": chunk_id, "size": size, "sha256": sha256, "permit": p, "timeout_s": timeout_s}
    return node.call("POST", "/links/%s/get" % link_id, body, timeout=timeout_s + 30, **kw)


def link_states(node, link_id):
    return [e["state"] for e in node.all_events if e["event"] == "link_state" and e["link_id"] == link_id]


def wait_link_closed(node, link_id, timeout=20):
    """Waits for the link's "closed" state: the node reports it as the
    connection ends, which may be after the link left the registry."""
    node.wait_seen(lambda seen: any(e["event"] == "link_state" and e["link_id"] == link_id and e["state"] == "closed"
                                    for e in seen), timeout)
