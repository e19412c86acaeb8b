"""A pull link whose serving node goes away while a get is pending: killed
outright, or ended the agent's way (standard input closed, after which the
node exits without closing anything). Either way the pulling node's
connection fails, and the link must end by its state: the agent sees
link_state "failed", then the link's "closed", then the connection's own
"closed", and the pending get fails with CLOSED "link closed: failed"."""

import concurrent.futures
import os
import signal

import pytest

from linkagent import cid, connect, get, link_states, put_chunk, tmp_files

BIG = 9437184


def kill(server):
    server.proc.send_signal(signal.SIGKILL)


def end_normally(server):
    server.proc.stdin.close()
    server.proc.send_signal(signal.SIGCONT)


@pytest.mark.parametrize("go_away", [kill, end_normally], ids=["killed", "stdin closed"])
def test_serving_node_gone_while_a_get_is_pending(node_factory, go_away):
    puller, server = node_factory("puller"), node_factory("server")
    connect(puller, server, "L")
    puller.wait_seen(lambda seen: "connected" in link_states(puller, "L"))
    data = os.urandom(BIG)
    put_chunk(server, cid(1), data)
    # Stopped, the serving node leaves the request unanswered for certain.
    server.proc.send_signal(signal.SIGSTOP)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(get, puller, "L", cid(1), data)
        go_away(server)
        assert pending.result() == (200, {"code": "CLOSED", "error": "CLOSED: link closed: failed", "ok": False})
    server.proc.wait()
    states = puller.wait_seen(lambda seen: link_states(puller, "L")[-3:] == ["failed", "closed", "closed"], 30)
    after = link_states(puller, "L")
    assert after[after.index("connected") + 1:] == ["failed", "closed", "closed"], states
    assert puller.call("GET", "/links/L")[0] == 404
    assert tmp_files(puller) == []
