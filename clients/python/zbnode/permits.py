"""Permits: the tag with which an agent authorises the transfer of one chunk.

The agent gives a node a permit key (with an upload session, or with a
serving link) and hands a permit for each chunk it allows to whoever sends
or requests that chunk. The node recomputes the tag and refuses the chunk
with NOT_ALLOWED when it differs. The key never has to leave the agent
except towards its own node."""

import hashlib
import hmac
import secrets

# The node takes keys of 16 bytes and more; 32 is the size of the hash.
KEY_BYTES = 32


def new_key():
    """A fresh random permit key (bytes). The control API takes it in
    hexadecimal; the methods of Control encode it."""
    return secrets.token_bytes(KEY_BYTES)


def permit(key, chunk_id, size, sha256):
    """The permit for one chunk under key (bytes): 64 hexadecimal digits.

    It covers exactly this chunk id, size and SHA-256 (either case), so a
    permit cannot be reused for other content or another length."""
    message = "%s|%d|%s" % (chunk_id.lower(), size, sha256.lower())
    return hmac.new(key, message.encode(), hashlib.sha256).hexdigest()
