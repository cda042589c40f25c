"""What the launcher's rules (deploy/rules/) refuse before the launcher
runs, and what they let through: one table, sent by the host tests to the
templates and by the package test to Debian's servers with the package's
rules, which must answer alike.

Each refused row is written to get past a rule loosened, not only one
deleted: names that hold ours at either end, our origin with a piece cut
off or put on, another page's marks beside our own Origin."""

import collections
import ipaddress

from zozir_harness.system import ADDRESS

from . import client

# why: the rules a refused request breaks, each the name of its refusal in
# REASONS; a 403 of a server that says why must say one of them.
Request = collections.namedtuple("Request", "what method headers body status why",
                                 defaults=((),))

# What each rule's 403 says, whole, in every server's rules that say why.
REASONS = {
    "plain HTTP": "zozir_urevi: refused: plain HTTP from another machine (use HTTPS)",
    "Host": "zozir_urevi: refused: the Host is not a name of this server",
    "Sec-Fetch-Site": "zozir_urevi: refused: another page made the request (Sec-Fetch-Site)",
    "prefetch": "zozir_urevi: refused: the browser made the request on its own (prefetch)",
    "Origin": "zozir_urevi: refused: another site's page made the request (Origin)",
    "upgrade": "zozir_urevi: refused: an upgrade (WebSocket)",
    "method": "zozir_urevi: refused: a method the launcher does not answer",
}


def says(body, row):
    """Whether a 403's body is the whole text of one of row's refusals."""
    return body.decode(errors="replace").rstrip("\n") in [REASONS[w] for w in row.why]


def authority(port, name=ADDRESS):
    """As a browser spells it in Host: no port 80."""
    return name + ("" if port == 80 else f":{port}")


def origin(port, name=ADDRESS):
    return "http://" + authority(port, name)


def look_alikes(port, names):
    """Each name the host serves, put inside another name at either end,
    as Host and as Origin: each rule's anchors at both ends, whatever the
    names are."""
    rows = []
    for name in names:
        for where, other in (("starts with", f"{name}.evil.example"),
                             ("ends with", f"evil-{name}")):
            # No server takes evil-127.0.0.1 for a Host (400): a host name
            # served beside the address holds that anchor.
            if not (where == "ends with" and is_address(name)):
                rows.append((f"a Host that {where} {name}", {"Host": authority(port, other)},
                             "Host"))
            rows.append((f"an Origin that {where} {name}", {"Origin": origin(port, other)},
                         "Origin"))
    return rows


def is_address(name):
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


def refused(port, server, names=(ADDRESS,)):
    """Requests that must not run the launcher, for server (a
    servers.Server) on port, serving names: refused with 403, but where the
    server answers the request itself, before any rule of ours."""
    ours = origin(port)
    websocket = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                 "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Origin": ours}

    def row(what, headers, method="GET", body=None, status=None, why=()):
        if method == "POST" and body is None:
            body = b""
        return Request(what, method, headers, body, status or 403,
                       (why,) if isinstance(why, str) else why)
    return [
        row("another site's image", {"Sec-Fetch-Site": "cross-site"}, why="Sec-Fetch-Site"),
        row("another site's form", {"Sec-Fetch-Site": "cross-site",
                                    "Origin": "http://localhost:1"}, "POST",
            why=("Sec-Fetch-Site", "Origin")),
        row("another site's page, with our own Origin",
            {"Sec-Fetch-Site": "cross-site", "Origin": ours}, "POST", why="Sec-Fetch-Site"),
        # A page on another port of this address is same-site.
        row("a page on another port", {"Sec-Fetch-Site": "same-site"}, why="Sec-Fetch-Site"),
        row("a page on another port, posting", {"Sec-Fetch-Site": "same-site"}, "POST",
            why="Sec-Fetch-Site"),
        row("another site's Origin", {"Origin": "http://attacker.example"}, "POST",
            why="Origin"),
        # A prefetch says Sec-Fetch-Site: none, as a typed URL does.
        *(row(f"a prefetch ({name}: {value})", {name: value, "Sec-Fetch-Site": "none"},
              why="prefetch")
          for name, value in (("Sec-Purpose", "prefetch"), ("Sec-Purpose", "prefetch;prerender"),
                              ("Purpose", "prefetch"), ("X-Purpose", "preview"),
                              ("X-Moz", "prefetch"))),
        row("a prefetch, posting", {"Sec-Purpose": "prefetch", "Sec-Fetch-Site": "same-origin"},
            "POST", why="prefetch"),
        *(row(what, {"Origin": value}, "POST", why="Origin") for what, value in (
            ("our Origin with a digit cut from the port", ours[:-1]),
            ("our Origin with a digit added to the port", ours + "0"),
            *([("our Origin without its port", f"http://{ADDRESS}")] if port != 80 else []),
            ("our Origin on another port", f"http://{ADDRESS}:{port + 1}"),
            ("our Origin over another scheme", f"https://{ADDRESS}:{port}"),
            ("an opaque Origin", "null"))),
        # After a DNS rebinding, the browser's own site is ours.
        row("a rebound name, same-origin to itself",
            {"Host": f"evil.example:{port}", "Origin": f"http://evil.example:{port}",
             "Sec-Fetch-Site": "same-origin"}, "POST", why=("Host", "Origin")),
        row("a Host not ours", {"Host": "evil.example"}, why="Host"),
        row("no Host at all (HTTP/1.0)", {"Host": None}, why="Host"),
        *(row(what, headers, "POST" if "Origin" in headers else "GET", why=why)
          for what, headers, why in look_alikes(port, names)),
        row("a WebSocket from our own page", websocket, why="upgrade"),
        row("a WebSocket key alone", {"Sec-WebSocket-Key": websocket["Sec-WebSocket-Key"]},
            why="upgrade"),
        row("an upgrade without a WebSocket key",
            {"Connection": "Upgrade", "Upgrade": "websocket", "Origin": ours}, why="upgrade"),
        *(row(f"{method}", {}, method, why="method")
          for method in ("OPTIONS", "PUT", "DELETE", "PROPFIND")),
        row("a method no one knows", {}, "FROB", status=server.unknown_method, why="method"),
        row("a method that begins with one we answer", {}, "GETX", status=server.unknown_method,
            why="method"),
        row("TRACE, which echoes the request", {"X-Probe": "echo me"}, "TRACE",
            status=server.trace, why="method"),
        row("a body over the limit", dict(client.FORM),
            "POST", b"x" * (server.body_limit + 1), status=413),
    ]


def passed(port, other_name=None):
    """Requests from our own pages, or typed, that must get the page;
    other_name: a name of the server beside ADDRESS."""
    ours = origin(port)
    other = [Request("our own form under our other name", "POST",
                     {"Host": authority(port, other_name), "Origin": origin(port, other_name),
                      "Sec-Fetch-Site": "same-origin"}, b"go=1", 200),
             # A host name in any case, and with its trailing dot, is the same name.
             Request("typed, our other name in capitals", "GET",
                     {"Host": authority(port, other_name.upper())}, None, 200),
             Request("typed, our other name with its trailing dot", "GET",
                     {"Host": authority(port, other_name + ".")}, None, 200)] if other_name else []
    return other + [
        Request("typed", "GET", {}, None, 200),
        Request("typed, marked none", "GET", {"Sec-Fetch-Site": "none"}, None, 200),
        Request("our own form", "POST", {"Sec-Fetch-Site": "same-origin", "Origin": ours},
                b"go=1", 200),
        Request("HEAD", "HEAD", {}, None, 200),
    ]
