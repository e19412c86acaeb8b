"""The errors of the library. Failures to reach the node at all (refused or
broken connections, timeouts) are not wrapped: they arrive as OSError or
http.client.HTTPException, as from any HTTP client."""


class NodeError(Exception):
    """The node could not be started, or ended before it was ready."""


class StreamEnded(NodeError):
    """The node's event stream ended (the node exited) before the awaited
    event came."""


class ApiError(NodeError):
    """The node refused a control-API request, or a pull failed.

    status: the HTTP status (200 for a pull that failed in transfer);
    error: the node's error text; code: the node's short code (MISSING,
    TIMEOUT, ...) where the reply has one, else None; reply: the decoded
    reply, or None when it was not JSON."""

    def __init__(self, method, path, status, error, code=None, reply=None):
        super().__init__("%s %s: %d %s" % (method, path, status, error))
        self.status = status
        self.error = error
        self.code = code
        self.reply = reply
