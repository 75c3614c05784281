"""The far side of the demo environment, in one process: the backend over HTTPS, a small web site
over HTTP and HTTPS (with the exit-address page and the speed-test download), and a resolver that
answers every name with the web site's address.

    demo_servers.py DIR

DIR holds what the harness made: servers.json (addresses, names, the profiles' configurations),
the certificates and keys, and www/ (the web site). Each request line goes to standard error; no
header, token or body is ever written out.
"""

import datetime
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from http import HTTPStatus
from http.server import SimpleHTTPRequestHandler, BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 64 * 1024
# The most the speed-test download sends, whatever it is asked for.
MAX_DOWNLOAD = 100 * 1000 * 1000
# The country the demo's VPN server stands in (its profiles' region), as the exit-address page
# reports it.
EXIT_COUNTRY = "NL"


def log(text: str) -> None:
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


class Backend:
    """What the backend knows: registered devices, private servers and this device's sharing."""

    def __init__(self, settings: dict) -> None:
        self.settings = settings
        self.lock = threading.Lock()
        self.tokens: set = set()
        self.private_servers = [{"tag": "home-office", "label": "Home office"}]
        # Servers redeemed with a code: each is served as a private profile as well.
        self.redeemed: set = set()
        self.sharing = False
        self.invites = [{"id": "inv-1", "label": "Alex", "redeemed": True, "revoked": False}]
        self.links = [{"id": "link-1", "label": "", "revoked": False}]
        self.counter = 1

    def profiles(self) -> dict:
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        return {
            "version": 1,
            "issuedAt": now.isoformat().replace("+00:00", "Z"),
            "expiresAt": (now + datetime.timedelta(hours=6)).isoformat().replace("+00:00", "Z"),
            "profiles": self.settings["profiles"] + self.private_profiles(),
        }

    def private_profiles(self) -> list:
        """A redeemed server is a private profile that dials the demo's VPN server."""
        template = next(p for p in self.settings["profiles"] if p["kind"] == "wsTlsCdn")
        return [dict(template, id=server["tag"], label=server["label"], private=True)
                for server in self.private_servers if server["tag"] in self.redeemed]

    def provider_status(self) -> dict:
        if not self.sharing:
            return {"sharing": False, "peopleConnected": 0}
        return {
            "sharing": True,
            "portalHost": self.settings["vpnServer"],
            "portalPort": 8443,
            "uuid": str(uuid.uuid5(uuid.NAMESPACE_URL, "demo-sharing")),
            "realityPublicKey": "f1NzY3QXg5Ym9hZ3Bxb3BsZmZ5d3NnZXZ6ZWt6d2c",
            "realityShortId": "0123abcd",
            "realityServerName": "www.demo.test",
            "peopleConnected": 1,
        }

    def answer(self, method: str, path: str, authorised: bool, body):
        """(status, JSON value or None) for one request."""
        if path == "/v1/net/resolve":
            # The relay discovery's TXT records: the API host is the one relay.
            return 200, {"Status": 0, "Answer": [{"type": 16, "data": '"%s"' % self.settings["apiHost"]}]}
        if path == "/health":
            return 204, None
        if path == "/v1/devices" and method == "POST":
            with self.lock:
                token = "demo-" + uuid.uuid4().hex
                self.tokens.add(token)
            return 200, {"token": token}
        if path.startswith("/v1/") and not authorised:
            return 401, {"error": "unauthorised"}
        with self.lock:
            return self._authorised(method, path, body)

    def _authorised(self, method: str, path: str, body):
        if path == "/v1/vpn/profiles" and method == "GET":
            return 200, self.profiles()
        if path == "/v1/devices/push" and method == "POST":
            return 204, None
        if path == "/v1/private/servers" and method == "GET":
            return 200, {"servers": self.private_servers}
        if path == "/v1/private/redeem" and method == "POST":
            code = body.get("code") if isinstance(body, dict) else None
            if code != "DEMO-1234":
                return 404, {"error": "unknown code"}
            label = body.get("label") or "Shared with me"
            server = {"tag": "shared-%d" % self.counter, "label": label}
            self.counter += 1
            self.private_servers.append(server)
            self.redeemed.add(server["tag"])
            return 200, server
        if path.startswith("/v1/private/servers/") and method == "DELETE":
            tag = path[len("/v1/private/servers/"):]
            self.private_servers = [s for s in self.private_servers if s["tag"] != tag]
            return 204, None
        if path == "/v1/provider":
            if method == "POST":
                self.sharing = True
            elif method == "DELETE":
                self.sharing = False
                return 204, None
            return 200, self.provider_status()
        if path == "/v1/provider/invites" or path == "/v1/provider/links":
            items = self.invites if path.endswith("invites") else self.links
            if method == "POST":
                item = {"id": "%s-%d" % (path.rsplit("/", 1)[1][:-1], self.counter), "label": "", "revoked": False}
                if path.endswith("invites"):
                    item.update({"redeemed": False, "code": "DEMO-%04d" % (4000 + self.counter)})
                else:
                    item["url"] = "https://%s/e/%d" % (self.settings["apiHost"], self.counter)
                self.counter += 1
                items.append(item)
                return 200, item
            return 200, {path.rsplit("/", 1)[1]: items}
        for prefix, items in (("/v1/provider/invites/", self.invites), ("/v1/provider/links/", self.links)):
            if path.startswith(prefix) and method == "DELETE":
                for item in items:
                    if item["id"] == path[len(prefix):]:
                        item["revoked"] = True
                return 204, None
        if path == "/v1/support/report" and method == "POST":
            return 204, None
        return 404, {"error": "not found"}


def backend_handler(backend: Backend):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):  # noqa: A002 - the base class's name
            pass

        def _serve(self) -> None:
            path = self.path.split("?", 1)[0]
            length = int(self.headers.get("Content-Length") or 0)
            if length < 0 or length > MAX_BODY:
                self.send_error(HTTPStatus.REQUEST_ENTITY_TOO_LARGE)
                return
            raw = self.rfile.read(length) if length else b""
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = None
            bearer = self.headers.get("Authorization") or ""
            authorised = bearer.startswith("Bearer ") and bearer[len("Bearer "):] in backend.tokens
            status, value = backend.answer(self.command, path, authorised, body)
            log("backend %s %s -> %d" % (self.command, path, status))
            payload = b"" if value is None or self.command == "HEAD" else json.dumps(value).encode()
            self.send_response(status)
            if value is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)) if status != 204 else "0")
            self.end_headers()
            if status != 204:
                self.wfile.write(payload)

        do_GET = do_POST = do_DELETE = do_HEAD = do_PUT = _serve

    return Handler


def web_handler(root: str):
    class Handler(SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def log_message(self, format, *args):  # noqa: A002
            pass

        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path in ("/generate_204", "/gen_204"):
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path == "/cdn-cgi/trace":
                self._trace()
                return
            if path == "/__down":
                self._download(query)
                return
            super().do_GET()

        def _trace(self) -> None:
            """The exit-address page: the address this request came from, and its country."""
            scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
            host = self.headers.get("Host") or ""
            body = ("h=%s\nip=%s\nts=%.3f\nvisit_scheme=%s\nuag=%s\ncolo=AMS\nloc=%s\n" % (
                host[:255], self.client_address[0], time.time(), scheme,
                (self.headers.get("User-Agent") or "")[:255], EXIT_COUNTRY)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _download(self, query: str) -> None:
            """The speed-test download: as many bytes as the query's "bytes" asks for."""
            try:
                size = int(urllib.parse.parse_qs(query).get("bytes", ["0"])[0])
            except ValueError:
                size = -1
            if size < 0 or size > MAX_DOWNLOAD:
                self.send_error(HTTPStatus.BAD_REQUEST)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = bytes(64 * 1024)
            left = size
            while left > 0:
                piece = chunk[:min(left, len(chunk))]
                self.wfile.write(piece)
                left -= len(piece)

    return Handler


def serve_http(address: str, port: int, handler, context=None) -> None:
    server = ThreadingHTTPServer((address, port), handler)
    server.daemon_threads = True
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def tls_context(directory: str, name: str) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key"))
    return context


def serve_dns(address: str, answer: str) -> None:
    """Answers every A query with `answer`, every other query with no records."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, 53))
    packed = socket.inet_aton(answer)

    def loop() -> None:
        while True:
            query, peer = server.recvfrom(512)
            if len(query) < 17:
                continue
            offset = 12
            while offset < len(query) and query[offset] != 0:
                offset += 1 + query[offset]
            if offset + 5 > len(query):
                continue
            qtype = int.from_bytes(query[offset + 1:offset + 3], "big")
            header = query[:2] + b"\x81\x80" + query[4:6]
            if qtype == 1:
                header += b"\x00\x01\x00\x00\x00\x00"
                record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + packed
            else:
                header += b"\x00\x00\x00\x00\x00\x00"
                record = b""
            server.sendto(header + query[12:offset + 5] + record, peer)

    threading.Thread(target=loop, daemon=True).start()


def main() -> None:
    directory = sys.argv[1]
    with open(os.path.join(directory, "servers.json"), encoding="utf-8") as source:
        settings = json.load(source)
    backend = Backend(settings)
    serve_http(settings["apiAddress"], 443, backend_handler(backend), tls_context(directory, "backend"))
    www = os.path.join(directory, "www")
    serve_http(settings["webAddress"], 80, web_handler(www))
    serve_http(settings["webAddress"], 443, web_handler(www), tls_context(directory, "web"))
    serve_dns(settings["resolverAddress"], settings["webAddress"])
    log("demo servers ready")
    threading.Event().wait()


if __name__ == "__main__":
    main()
