"""A loopback stand-in for the code-hosting host: `git http-backend` behind a small https
handler that demands the watcher's basic credential and records every request, and an
http CONNECT proxy that routes the host's name to it. The origin URL stays exactly the
production one (https://<code host>/owner/app.git); only the test's own git configuration
(http.proxy, http.sslCAInfo) brings the traffic to 127.0.0.1. The one https server of the
token tests: the credential tests, the fault suite and, inside containers, the image's."""

import base64
import http.server
import os
import select
import shutil
import socket
import socketserver
import ssl
import subprocess
import threading

USER = "x-access-token"


def secret_forms(token):
    """The token as it could travel or be written: raw and in the base64 forms of basic
    authentication, padded and unpadded."""
    forms = {token}
    for raw in (f"{USER}:{token}", token):
        b64 = base64.b64encode(raw.encode()).decode()
        forms |= {b64, b64.rstrip("=")}
    return forms


def make_certificate(directory, host, *more_hosts):
    """A self-signed (certificate, key) in `directory` for the host names and 127.0.0.1."""
    cert, key = directory / "cert.pem", directory / "key.pem"
    names = ",".join(f"DNS:{name}" for name in (host, *more_hosts))
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={host}",
         "-addext", f"subjectAltName={names},IP:127.0.0.1"],
        check=True, capture_output=True, timeout=60)
    return cert, key


class Request:
    def __init__(self, handler, body, phase):
        self.method, self.path, self.body, self.phase = handler.command, handler.path, body, phase
        self.headers = list(handler.headers.items())

    @property
    def authorization(self):
        return dict((k.lower(), v) for k, v in self.headers).get("authorization")

    def carries(self, forms):
        """Where any form of the token shows: 'authorization', 'elsewhere' or None."""
        other = [self.method, self.path, self.body.decode("latin-1")]
        other += [f"{k}: {v}" for k, v in self.headers if k.lower() != "authorization"]
        if any(f in text for f in forms for text in other):
            return "elsewhere"
        if self.authorization and any(f in self.authorization for f in forms):
            return "authorization"
        return None


class CodeHost:
    """https on 127.0.0.1. mode: "serve" (smart http through git http-backend, basic
    credential required), "hang" (as serve, but the upload-pack POST of a fetch waits until
    `release` is set), "redirect" (after authentication, 302 to `redirect_to`), "redirect
    first" (302 to `redirect_to` before asking for any credential) or "refuse" (401 to
    everything). `port` 0 takes a free one."""

    def __init__(self, certificate, project_root=None, token=None, mode="serve",
                 redirect_to=None, port=0):
        self.project_root, self.mode, self.redirect_to = project_root, mode, redirect_to
        self.good = "Basic " + base64.b64encode(f"{USER}:{token}".encode()).decode()
        self.requests, self.phase, self.release = [], "", threading.Event()
        self.hanging = threading.Event()
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                host.answer(self, b"")

            def do_POST(self):
                host.answer(self, self.rfile.read(int(self.headers.get("Content-Length", 0))))

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*map(str, certificate))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True).start()

    def answer(self, handler, body):
        self.requests.append(Request(handler, body, self.phase))
        if self.mode == "redirect first":
            return self.reply(handler, 302, [("Location", self.redirect_to + handler.path)])
        if self.mode == "refuse" or handler.headers.get("Authorization") != self.good:
            return self.reply(handler, 401, [("WWW-Authenticate", 'Basic realm="code"')])
        if self.mode == "redirect":
            return self.reply(handler, 302, [("Location", self.redirect_to + handler.path)])
        if self.mode == "hang" and handler.command == "POST":
            self.hanging.set()
            self.release.wait(30)
            return self.reply(handler, 503)
        self.backend(handler, body)

    @staticmethod
    def reply(handler, status, headers=(), payload=b""):
        handler.send_response(status)
        for k, v in headers:
            handler.send_header(k, v)
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        handler.wfile.write(payload)

    def backend(self, handler, body):
        path, _, query = handler.path.partition("?")
        env = {"PATH": os.environ["PATH"], "GIT_PROJECT_ROOT": str(self.project_root),
               "GIT_HTTP_EXPORT_ALL": "1", "PATH_INFO": path, "QUERY_STRING": query,
               "REQUEST_METHOD": handler.command, "REMOTE_ADDR": "127.0.0.1",
               "CONTENT_TYPE": handler.headers.get("Content-Type", ""),
               "CONTENT_LENGTH": str(len(body)),
               "GIT_PROTOCOL": handler.headers.get("Git-Protocol", ""),
               "HTTP_CONTENT_ENCODING": handler.headers.get("Content-Encoding", ""),
               "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}
        out = subprocess.run([shutil.which("git"), "http-backend"], input=body, env=env,
                             capture_output=True, timeout=60).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        status, headers = 200, []
        for line in head.decode("latin-1").split("\r\n"):
            k, _, v = line.partition(": ")
            if k.lower() == "status":
                status = int(v.split()[0])
            elif k:
                headers.append((k, v))
        self.reply(handler, status, headers, payload)

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class Proxy:
    """CONNECT proxy on 127.0.0.1: `routes` maps "host:port" to a loopback port; anything
    else is refused. Records every CONNECT target."""

    def __init__(self, routes):
        self.routes, self.targets = routes, []
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                proxy.tunnel(self.request)

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def tunnel(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                return
            head += chunk
        words = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        target = words[1] if len(words) == 3 and words[0] == "CONNECT" else ""
        self.targets.append(target)
        port = self.routes.get(target.lower())
        if port is None:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", port))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        ends = [client, upstream]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        finally:
            upstream.close()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
