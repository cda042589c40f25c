"""What the launcher answers, and an HTTP request to a host, on loopback
unless told, over TLS with a context."""

import http.client

from zozir_deploy.hosts import ADDRESS


def document(heading):
    return (b"<HTML>\n<HEAD>\n</HEAD>\n<BODY BGCOLOR=\"WHITE\">\n" + heading +
            b"\n</BODY>\n</HTML>\n")


SUCCESS_DOCUMENT = document(b"<H1>rezad running...</H1>")
FAILURE_DOCUMENT = document(b"<H1>rezad not started</H1>")


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def request(port, path, method="GET", body=None, headers=None, timeout=30, address=ADDRESS,
            source=None, context=None):
    """source: the client's address; context: an ssl.SSLContext, for HTTPS."""
    source_address = (source, 0) if source else None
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
