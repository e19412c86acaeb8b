"""Node's handling of the child process, against small stand-ins for the
node that behave as each case needs (the real node is exercised by the
end-to-end suite)."""

import os
import signal
import sys
import textwrap

import pytest

from zbnode import Node, NodeError, Ready, State, StreamEnded, TextLine, UnknownEvent

READY = '{"addr":"127.0.0.1:9","event":"ready","roles":["upload","peer"],"version":"0.3.0"}'


def fake_node(tmp_path, body):
    """An executable that runs body (Python) with argv and the environment
    of a node; out(line) writes a line to standard output."""
    path = tmp_path / "fake-node"
    path.write_text("#!%s\nimport os, sys\n"
                    "def out(line):\n    sys.stdout.write(line + '\\n')\n    sys.stdout.flush()\n%s"
                    % (sys.executable, textwrap.dedent(body)))
    path.chmod(0o755)
    return path


def test_events_log_and_stop_by_closing_standard_input(tmp_path):
    binary = fake_node(tmp_path, """
        out("stack diagnostics")
        out('{"event":"novel"}')
        sys.stderr.write("args %%s secret %%s\\n" %% (sys.argv[1:], os.environ["ZB_P2P_SECRET"]))
        sys.stderr.flush()
        out(%r)
        sys.stdin.read()  # until the agent closes it
        out('{"event":"state","session_id":"S1","state":"closed"}')
        sys.exit(3)
    """ % READY)
    seen, log = [], []

    def on_event(event):
        seen.append(event)
        if isinstance(event, TextLine):
            raise RuntimeError("a broken handler")  # reported; the stream goes on

    node = Node(binary, tmp_path, listen="[::1]:0", on_event=on_event, on_log=log.append)
    assert isinstance(node.ready, Ready) and node.addr == "127.0.0.1:9"
    assert (node.api.host, node.api.port) == ("127.0.0.1", 9)
    events = node.events()
    assert node.returncode is None
    assert node.close() == 3
    assert [type(e) for e in seen] == [TextLine, UnknownEvent, Ready, State]
    # Subscribed after the start: only what came later, then the end.
    assert events.get(timeout=1) == seen[3]
    with pytest.raises(StreamEnded):
        events.get(timeout=1)
    assert log == ["args %s secret %s\n" % (["-storage", str(tmp_path), "-listen", "[::1]:0"], node.secret)]
    assert len(node.secret) == 64


def test_a_given_secret_is_used(tmp_path):
    binary = fake_node(tmp_path, """
        out('{"addr":"127.0.0.1:9","event":"ready","roles":[],"version":"%s"}' % os.environ["ZB_P2P_SECRET"])
        sys.stdin.read()
    """)
    with Node(binary, tmp_path, secret="s" * 16) as node:
        assert node.ready.version == node.secret == "s" * 16
    assert node.returncode == 0


@pytest.mark.parametrize("body, message", [
    ("sys.stderr.write('need -storage\\n'); sys.exit(2)", "exited with status 2 before it was ready"),
    ("out('{\"event\":\"state\",\"session_id\":\"S\",\"state\":\"new\"}'); sys.exit(0)",
     "exited with status 0 before it was ready"),
    ("sys.stdin.read()", "did not report ready within 0.5s"),
])
def test_a_node_that_never_gets_ready(tmp_path, body, message):
    binary = fake_node(tmp_path, body)
    with pytest.raises(NodeError, match=message):
        Node(binary, tmp_path, ready_timeout=0.5, on_log=lambda line: None)


def test_a_missing_binary(tmp_path):
    with pytest.raises(NodeError, match="cannot start"):
        Node(os.path.join(tmp_path, "nothing"), tmp_path)


def test_an_interrupted_start_ends_the_node(tmp_path):
    """Ctrl-C (here a timer's signal) while waiting for ready: the node the
    start began must not outlive the failed start."""
    pid_file = tmp_path / "pid"
    binary = fake_node(tmp_path, """
        open(%r, "w").write(str(os.getpid()))
        sys.stdin.read()
    """ % str(pid_file))

    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 1.5)
        with pytest.raises(Interrupted):
            Node(binary, tmp_path, ready_timeout=30)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    pid = int(pid_file.read_text())
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return
    os.kill(pid, signal.SIGKILL)
    pytest.fail("the node was left running")
