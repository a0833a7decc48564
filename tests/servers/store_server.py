#!/usr/bin/python3
"""A loopback HTTPS server that plays the store API, and misbehaves on request.

    store_server.py --cert server.pem --key server.key --root DIR [--port N]

Listens on 127.0.0.1 (port 0 unless given), prints "port N" on a line of its
own once it accepts connections, and serves until killed. Every reply is
HTTP/1.1 with a Content-Length unless said otherwise; connections are kept
alive.

    /api/featuredcategories?...  200, DIR/featuredcategories.json
    /file/NAME[?close]           200, DIR/NAME; with "close", the server
                                 closes the connection after the reply
    /status/CODE[?location=L]    CODE, with "Location: L" when given
    /hops/N/NAME[?delay=S]       302 to /hops/N-1/NAME; /hops/0/NAME is /file/NAME;
                                 with a delay, each reply of the chain comes
                                 S seconds late (the query is passed on)
    /early/NAME                  "103 Early Hints" with a Link header, then
                                 /file/NAME
    /late/SECONDS                200 "{}", its headers after SECONDS
    /stall                       200 announcing 1,000,000 bytes; sends 1,000
    /large/BYTES[?nolength]      200 with BYTES blanks, in 1 MiB writes; with
                                 "nolength", no Content-Length: the server
                                 closes the connection after the body
    /connection                  200, specials holding one free item whose id
                                 is the number of this TCP connection (1, 2..)
"""

import argparse
import http.server
import itertools
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    connections = itertools.count(1)

    def setup(self):
        super().setup()
        self.connection_number = next(self.connections)

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve_file(self, name, close=False):
        path = os.path.join(self.root, os.path.basename(name))
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            self.reply(404, b"no such file")
            return
        headers = [("Content-Type", "application/json")]
        if close:
            headers.append(("Connection", "close"))
            self.close_connection = True
        self.reply(200, body, headers)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path == "/api/featuredcategories":
            self.serve_file("featuredcategories.json")
        elif url.path == "/connection":
            item = (f'{{"id":{self.connection_number},"name":"c",'
                    '"discount_percent":100,"original_price":1}')
            self.reply(200, f'{{"specials":{{"items":[{item}]}}}}'.encode())
        elif parts[0] == "file" and len(parts) == 2:
            self.serve_file(parts[1], close="close" in query)
        elif parts[0] == "status" and len(parts) == 2:
            headers = [("Location", v) for v in query.get("location", [])]
            self.reply(int(parts[1]), b"not for reading", headers)
        elif parts[0] == "hops" and len(parts) == 3:
            n = int(parts[1])
            time.sleep(float(query.get("delay", ["0"])[0]))
            if n == 0:
                self.serve_file(parts[2])
            else:
                rest = "?" + url.query if url.query else ""
                location = f"/hops/{n - 1}/{parts[2]}{rest}"
                self.reply(302, b"", [("Location", location)])
        elif parts[0] == "early" and len(parts) == 2:
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\n"
                             b"Link: </style.css>; rel=preload; as=style\r\n"
                             b"\r\n")
            self.wfile.flush()
            self.serve_file(parts[1])
        elif parts[0] == "late" and len(parts) == 2:
            time.sleep(float(parts[1]))
            self.reply(200, b"{}")
        elif parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b" " * 1000)
            self.wfile.flush()
            time.sleep(3600)
        elif parts[0] == "large" and len(parts) == 2:
            size = int(parts[1])
            self.send_response(200)
            if "nolength" in query:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b" " * (1 << 20)
            try:
                while size > 0:
                    self.wfile.write(chunk[:size])
                    size -= len(chunk)
            except OSError:
                pass  # the client stopped reading
        else:
            self.reply(404, b"unknown path")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", default=".")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
