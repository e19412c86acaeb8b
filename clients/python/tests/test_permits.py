import pytest

from zbnode import new_key, permit

KEY = bytes(range(32))
CHUNK_ID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
SHA_EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
# From OpenSSL, not from this library:
#   printf '%s' '<chunk id>|9437184|<sha256>' |
#     openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1f
EXPECTED = "4fdce3de414f6b80572ae801dda37224985910d93ea8c89bced2d9bfe950bbc4"


@pytest.mark.parametrize("chunk_id, sha256", [
    (CHUNK_ID, SHA_EMPTY),
    (CHUNK_ID.upper(), SHA_EMPTY.upper()),  # the message is made of the lower-case forms
])
def test_permit_matches_an_independent_hmac(chunk_id, sha256):
    assert permit(KEY, chunk_id, 9437184, sha256) == EXPECTED


@pytest.mark.parametrize("key, chunk_id, size, sha256", [
    (KEY, CHUNK_ID, 9437183, SHA_EMPTY),
    (KEY, CHUNK_ID.replace("3", "4"), 9437184, SHA_EMPTY),
    (KEY, CHUNK_ID, 9437184, SHA_EMPTY.replace("e", "f")),
    (bytes(range(1, 33)), CHUNK_ID, 9437184, SHA_EMPTY),
])
def test_permit_covers_id_size_hash_and_key(key, chunk_id, size, sha256):
    assert permit(key, chunk_id, size, sha256) != EXPECTED


def test_new_keys_are_fresh_and_long_enough_for_the_node():
    keys = {new_key() for _ in range(8)}
    assert len(keys) == 8
    assert all(len(k) >= 16 for k in keys)
