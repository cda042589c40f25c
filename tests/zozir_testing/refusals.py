"""What the launcher's rules (deploy/rules/) refuse before the launcher
runs, and what they let through: one table, sent by the host tests to the
templates and by the package test to Debian's servers with the package's
rules, which must answer alike.

Each refused row is written to get past a rule loosened, not only one
deleted: names that hold ours at either end, our origin with a piece cut
off or put on, another page's marks beside our own Origin."""

import collections

from zozir_harness.hosts import ADDRESS

from . import pages

Request = collections.namedtuple("Request", "what method headers body status")


def authority(port, name=ADDRESS):
    """As a browser spells it in Host: no port 80."""
    return name + ("" if port == 80 else f":{port}")


def origin(port, name=ADDRESS):
    return "http://" + authority(port, name)


def refused(port, server):
    """Requests that must not run the launcher, for server (a
    servers.Server) on port: refused with 403, but where the server
    answers the request itself, before any rule of ours."""
    ours = origin(port)
    websocket = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                 "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Origin": ours}

    def row(what, headers, method="GET", body=None, status=None):
        if method == "POST" and body is None:
            body = b""
        return Request(what, method, headers, body, status or 403)
    return [
        row("another site's image", {"Sec-Fetch-Site": "cross-site"}),
        row("another site's form", {"Sec-Fetch-Site": "cross-site",
                                    "Origin": "http://localhost:1"}, "POST"),
        row("another site's page, with our own Origin",
            {"Sec-Fetch-Site": "cross-site", "Origin": ours}, "POST"),
        # A page on another port of this address is same-site.
        row("a page on another port", {"Sec-Fetch-Site": "same-site"}),
        row("a page on another port, posting", {"Sec-Fetch-Site": "same-site"}, "POST"),
        row("another site's Origin", {"Origin": "http://attacker.example"}, "POST"),
        # A prefetch says Sec-Fetch-Site: none, as a typed URL does.
        *(row(f"a prefetch ({name}: {value})", {name: value, "Sec-Fetch-Site": "none"})
          for name, value in (("Sec-Purpose", "prefetch"), ("Sec-Purpose", "prefetch;prerender"),
                              ("Purpose", "prefetch"), ("X-Purpose", "preview"),
                              ("X-Moz", "prefetch"))),
        row("a prefetch, posting", {"Sec-Purpose": "prefetch", "Sec-Fetch-Site": "same-origin"},
            "POST"),
        row("an Origin under our name", {"Origin": f"http://localhost.evil.example:{port}"},
            "POST"),
        row("our Origin with a digit cut from the port", {"Origin": ours[:-1]}, "POST"),
        row("our Origin with a digit added to the port", {"Origin": ours + "0"}, "POST"),
        *([row("our Origin without its port", {"Origin": f"http://{ADDRESS}"}, "POST")]
          if port != 80 else []),
        row("our Origin on another port", {"Origin": f"http://{ADDRESS}:{port + 1}"}, "POST"),
        row("our Origin over another scheme", {"Origin": f"https://{ADDRESS}:{port}"}, "POST"),
        row("an opaque Origin", {"Origin": "null"}, "POST"),
        # After a DNS rebinding, the browser's own site is ours.
        row("a rebound name, same-origin to itself",
            {"Host": f"evil.example:{port}", "Origin": f"http://evil.example:{port}",
             "Sec-Fetch-Site": "same-origin"}, "POST"),
        row("a Host not ours", {"Host": "evil.example"}),
        row("no Host at all (HTTP/1.0)", {"Host": None}),
        row("a Host that starts with ours", {"Host": f"localhost.evil.example:{port}"}),
        row("a Host that ends with ours", {"Host": f"evil-localhost:{port}"}),
        row("a WebSocket from our own page", websocket),
        row("a WebSocket key alone", {"Sec-WebSocket-Key": websocket["Sec-WebSocket-Key"]}),
        row("an upgrade without a WebSocket key",
            {"Connection": "Upgrade", "Upgrade": "websocket", "Origin": ours}),
        *(row(f"{method}", {}, method) for method in ("OPTIONS", "PUT", "DELETE", "PROPFIND")),
        row("a method no one knows", {}, "FROB", status=server.unknown_method),
        row("a method that begins with one we answer", {}, "GETX", status=server.unknown_method),
        row("TRACE, which echoes the request", {"X-Probe": "echo me"}, "TRACE",
            status=server.trace),
        row("a body over the limit", dict(pages.FORM),
            "POST", b"x" * (server.body_limit + 1), status=413),
    ]


def passed(port, other_name=None):
    """Requests from our own pages, or typed, that must get the page;
    other_name: a name of the server beside ADDRESS."""
    ours = origin(port)
    other = [Request("our own form under our other name", "POST",
                     {"Host": authority(port, other_name), "Origin": origin(port, other_name),
                      "Sec-Fetch-Site": "same-origin"}, b"go=1", 200)] if other_name else []
    return other + [
        Request("typed", "GET", {}, None, 200),
        Request("typed, marked none", "GET", {"Sec-Fetch-Site": "none"}, None, 200),
        Request("our own form", "POST", {"Sec-Fetch-Site": "same-origin", "Origin": ours},
                b"go=1", 200),
        Request("HEAD", "HEAD", {}, None, 200),
    ]
