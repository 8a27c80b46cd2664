#!/usr/bin/env python3
"""A scripted HTTPS peer for the Windows transport tests, run on the host while the tests run under
wine. Two listeners on loopback share one certificate for localhost; the second stands for
"another origin" (same host, other port). Prints "PORTS <first> <second>" once both listen.

Routes:
  /echo              200, JSON: the Authorization header (or null) and the method
  /echo-body         200, JSON: the method, Content-Type, Content-Length and the body as received
  /redirect/N        N redirects on the same listener (to /redirect/N-1, the last to /echo)
  /to-http           302 to http://localhost:<first>/echo
  /to-other-origin   302 to https://localhost:<second>/echo
  /big               200 with a 17 MiB body, one MiB over the client's cap
  /html500           500 with an HTML body
  /latin1            200, text/plain; charset=windows-1252, the bytes "caf\\xe9"
  /lengths-differ    200, ["a","b"] under two Content-Lengths, 5 and 9
  /length-repeated   200, ["a","b"] under Content-Length 9, then again as the list "9, 9"
"""
import http.server
import json
import socketserver
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", location=None, lengths=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for length in lengths or [str(len(body))]:
            self.send_header("Content-Length", length)
        self.send_header("Connection", "close")
        if location:
            self.send_header("Location", location)
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(body)
            except OSError:
                pass  # the client stopped reading, as it should past its cap

    def route(self):
        length = int(self.headers.get("Content-Length") or 0)
        received = self.rfile.read(length) if length else b""
        path = self.path
        ports = self.server.ports
        if path == "/echo-body":
            body = {"method": self.command, "content_type": self.headers.get("Content-Type"),
                    "content_length": self.headers.get("Content-Length"),
                    "body": received.decode("utf-8", "backslashreplace")}
            return self.answer(200, json.dumps(body, ensure_ascii=False).encode())
        if path in ("/echo", "/redirect/0"):
            body = {"authorization": self.headers.get("Authorization"), "method": self.command}
            return self.answer(200, json.dumps(body).encode())
        if path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            target = "/echo" if n == 1 else f"/redirect/{n - 1}"
            return self.answer(302, b"", location=target)
        if path == "/to-http":
            return self.answer(302, b"", location=f"http://localhost:{ports[0]}/echo")
        if path == "/to-other-origin":
            return self.answer(302, b"", location=f"https://localhost:{ports[1]}/echo")
        if path == "/big":
            return self.answer(200, b"x" * (17 * 1024 * 1024), "text/plain")
        if path == "/html500":
            return self.answer(500, b"<html><body>oops</body></html>", "text/html")
        if path == "/latin1":
            return self.answer(200, b"caf\xe9", "text/plain; charset=windows-1252")
        if path == "/lengths-differ":
            return self.answer(200, b'["a","b"]', lengths=["5", "9"])
        if path == "/length-repeated":
            return self.answer(200, b'["a","b"]', lengths=["9", "9, 9"])
        return self.answer(404, b"")

    do_GET = do_POST = do_PATCH = route


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    servers = []
    for _ in range(2):
        server = Server(("127.0.0.1", 0), Handler)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        servers.append(server)
    ports = [s.server_address[1] for s in servers]
    for server in servers:
        server.ports = ports
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS", *ports, flush=True)
    sys.stdin.read()  # runs until the test script closes its end


if __name__ == "__main__":
    main()
