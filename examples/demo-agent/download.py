"""A file put together again from a node's chunk files."""

import hashlib
import os

BLOCK = 1 << 20


class Damaged(Exception):
    pass


def chunk_path(storage, chunk_id):
    return os.path.join(storage, chunk_id.lower() + ".bin")


def check(storage, chunks):
    """Reads every chunk file of chunks ((id, size, SHA-256) in file order)
    and raises Damaged for the first that is missing or whose size or
    SHA-256 differs; returns the file's total size."""
    total = 0
    for chunk_id, size, sha256 in chunks:
        digest, got = hashlib.sha256(), 0
        try:
            with open(chunk_path(storage, chunk_id), "rb") as f:
                while block := f.read(BLOCK):
                    digest.update(block)
                    got += len(block)
        except OSError as e:
            raise Damaged("chunk %s: %s" % (chunk_id, e.strerror)) from None
        if got != size or digest.hexdigest() != sha256:
            raise Damaged("chunk %s: %d bytes with SHA-256 %s, expected %d bytes with %s"
                          % (chunk_id, got, digest.hexdigest(), size, sha256))
        total += size
    return total


def write(storage, chunks, out):
    """Writes the chunk files one after the other to out."""
    for chunk_id, _, _ in chunks:
        with open(chunk_path(storage, chunk_id), "rb") as f:
            while block := f.read(BLOCK):
                out.write(block)
