import pytest

from nodeproc import Node


@pytest.fixture
def node(tmp_path):
    storage = tmp_path / "storage"
    storage.mkdir()
    n = Node(storage)
    yield n
    n.stop()


@pytest.fixture
def node_factory(tmp_path):
    """Starts further nodes; every one is stopped at the end of the test."""
    started = []

    def start(name="node", **kw):
        storage = tmp_path / name
        storage.mkdir(exist_ok=True)
        n = Node(storage, **kw)
        started.append(n)
        return n

    yield start
    for n in started:
        n.stop()
