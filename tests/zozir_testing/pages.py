"""What the launcher answers, and a plain HTTP request to a host on loopback."""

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


def request(port, path, method="GET", body=None, headers=None, timeout=30):
    conn = http.client.HTTPConnection(ADDRESS, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()
