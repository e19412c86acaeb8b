import threading

import pytest

from zbnode import (EventQueue, LinkState, Pulled, Ready, Rejected, Served, ServeRefused, SessionClosed, State,
                    Stored, StreamEnded, TextLine, UnknownEvent, parse_line)

CID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
SHA = "ab" * 32


# Every kind of the node's catalogue, as the node writes it.
@pytest.mark.parametrize("line, expected", [
    ('{"addr":"127.0.0.1:4000","event":"ready","roles":["upload","peer"],"version":"0.3.0"}\n',
     Ready("127.0.0.1:4000", ("upload", "peer"), "0.3.0")),
    ('{"event":"state","session_id":"S1","state":"connected"}\n', State("S1", "connected")),
    ('{"event":"session_closed","reason":"closed by agent","session_id":"S1"}\n',
     SessionClosed("closed by agent", "S1")),
    ('{"chunk_id":"%s","event":"stored","session_id":"S1","sha256":"%s","size":5}\n' % (CID, SHA),
     Stored(CID, "S1", SHA, 5)),
    ('{"chunk_id":"-","code":"PROTOCOL","event":"rejected","session_id":"S1"}\n', Rejected("-", "PROTOCOL", "S1")),
    ('{"event":"link_state","link_id":"L1","role":"pull","state":"closed"}\n', LinkState("L1", "pull", "closed")),
    ('{"chunk_id":"%s","event":"served","link_id":"L1","size":9437184}\n' % CID, Served(CID, "L1", 9437184)),
    ('{"chunk_id":"%s","code":"MISSING","event":"serve_refused","link_id":"L1"}\n' % CID,
     ServeRefused(CID, "MISSING", "L1")),
    ('{"chunk_id":"%s","event":"pulled","link_id":"L\\u003c1\\u003e","size":1}\n' % CID, Pulled(CID, "L<1>", 1)),
])
def test_each_kind_has_its_class(line, expected):
    event = parse_line(line)
    assert type(event) is type(expected) and event == expected
    assert event.line == line
    assert event.name == expected.KIND


@pytest.mark.parametrize("line, name", [
    ('{"event":"novel","x":1}', "novel"),  # a kind of a later node
    ('{"chunk_id":"%s","event":"stored","session_id":"S1","sha256":"%s","size":"5"}' % (CID, SHA), "stored"),
    ('{"chunk_id":"%s","event":"stored","session_id":"S1","sha256":"%s","size":true}' % (CID, SHA), "stored"),
    ('{"chunk_id":"%s","event":"pulled","size":1}' % CID, "pulled"),  # link_id missing
    ('{"addr":"x","event":"ready","roles":"upload","version":"0.3.0"}', "ready"),
])
def test_unknown_kinds_and_misfits_come_whole(line, name):
    event = parse_line(line)
    assert type(event) is UnknownEvent
    assert event.event == event.name == name
    assert event.fields["event"] == name and event.line == line


def test_further_keys_of_a_known_kind_are_kept():
    event = parse_line('{"chunk_id":"%s","event":"pulled","link_id":"L1","size":1,"took_ms":3}' % CID)
    assert event == Pulled(CID, "L1", 1)
    assert event.fields["took_ms"] == 3


@pytest.mark.parametrize("line", [
    "ICE: gathering done\n", "", "\n", "[1,2]\n", '"ready"\n', '{"addr":"x"}\n', '{"event":7}\n', "{\"event\":\n",
])
def test_lines_that_are_no_event_are_passed_on(line):
    event = parse_line(line)
    assert type(event) is TextLine
    assert event.line == line and event.text == line.rstrip("\n")
    assert event.name is None


def queue_of(*events, ended=True):
    q = EventQueue()
    for e in events:
        q.put(e)
    if ended:
        q.end()
    return q


def test_wait_for_skips_to_the_match():
    a, b, c = Served(CID, "L1", 1), Pulled(CID, "L1", 1), Pulled(CID, "L2", 1)
    q = queue_of(a, b, c, TextLine(line="x"))
    assert q.wait_for(Pulled, link_id="L2") is c
    assert q.wait_for(lambda e: isinstance(e, TextLine)).line == "x"
    with pytest.raises(StreamEnded):
        q.wait_for(Served)


def test_wait_for_times_out_while_the_stream_goes_on():
    q = queue_of(Served(CID, "L1", 1), ended=False)
    with pytest.raises(TimeoutError):
        q.wait_for(Pulled, timeout=0.2)


def test_iteration_delivers_every_event_then_stops():
    q = EventQueue()
    sent = [parse_line('{"event":"novel"}'), TextLine(line="x"), Served(CID, "L1", 1)]

    def feed():
        for e in sent:
            q.put(e)
        q.end()
    threading.Thread(target=feed).start()
    assert list(q) == sent
