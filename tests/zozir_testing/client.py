"""HTTP requests to a host: one on loopback unless told, over TLS with a
context, with no Host at all; a chunked POST, written by hand."""

import http.client
import socket

from zozir_harness import system
from zozir_harness.system import ADDRESS

# The headers of a browser's form post.
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def request(port, path, method="GET", body=None, headers=None, timeout=30, address=ADDRESS,
            source=None, context=None):
    """source: the client's address; context: an ssl.SSLContext, for HTTPS.
    A Host of None sends none, as HTTP/1.0 allows."""
    source_address = (source, 0) if source else None
    if headers and "Host" in headers and headers["Host"] is None:
        return request_without_host(port, path, method, headers, timeout, address)
    if context:
        conn = http.client.HTTPSConnection(address, port, timeout=timeout, context=context,
                                           source_address=source_address)
    else:
        conn = http.client.HTTPConnection(address, port, timeout=timeout,
                                          source_address=source_address)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()


def request_without_host(port, path, method, headers, timeout, address):
    """An HTTP/1.0 request with no Host, which http.client cannot send."""
    fields = "".join(f"{k}: {v}\r\n" for k, v in headers.items() if k != "Host")
    with socket.create_connection((address, port), timeout=timeout) as s:
        s.sendall(f"{method} {path} HTTP/1.0\r\n{fields}\r\n".encode())
        r = http.client.HTTPResponse(s, method=method)
        r.begin()
        return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())


# The size of each chunk of a chunked body.
CHUNK = 8192


def chunked_post(port, body, path=system.URL_PATH, coding="chunked"):
    """(status, body), or (None, what went wrong).  The chunks by hand, so
    that the coding may be spelt in any case."""
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + CHUNK]), body[i:i + CHUNK])
                      for i in range(0, len(body), CHUNK))
    head = (f"POST {path} HTTP/1.1\r\nHost: {ADDRESS}:{port}\r\nConnection: close\r\n"
            + "".join(f"{k}: {v}\r\n" for k, v in FORM.items())
            + f"Transfer-Encoding: {coding}\r\n\r\n").encode()
    try:
        with socket.create_connection((ADDRESS, port), timeout=60) as s:
            s.sendall(head + chunks + b"0\r\n\r\n")
            r = http.client.HTTPResponse(s)
            r.begin()
            return r.status, r.read()
    except (OSError, http.client.HTTPException) as e:
        return None, repr(e).encode()
