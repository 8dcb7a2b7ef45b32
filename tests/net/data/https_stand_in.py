#!/usr/bin/env python3
"""Loopback HTTPS stand-in for remote services in tests.

Usage: https_stand_in.py CERT KEY ROOT PORT_FILE LOG_FILE

Serves ROOT: GET /a/b answers the file ROOT/a/b (200) or 404. Beside a file:
  <file>.redirect   answer 302 with its content as Location
  <file>.throttle   send the body in pieces of its content's byte count, one piece per 100 ms
  <file>.status     answer with that status and the file as body
  <file>.unsized    send no Content-Length: the body ends when the connection closes
Every request is logged to LOG_FILE as "METHOD PATH HOST". The chosen port goes to PORT_FILE.
"""

import http.server
import os
import ssl
import sys
import time

cert, key, root, port_file, log_file = sys.argv[1:6]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_file, "a") as log:
            log.write(f"{self.command} {self.path} {self.headers.get('Host', '')}\n")
        path = os.path.normpath(os.path.join(root, self.path.split("?")[0].lstrip("/")))
        if not path.startswith(os.path.abspath(root)) or not os.path.isfile(path):
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if os.path.exists(path + ".redirect"):
            with open(path + ".redirect") as f:
                location = f.read().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        status = 200
        if os.path.exists(path + ".status"):
            with open(path + ".status") as f:
                status = int(f.read().strip())
        self.send_response(status)
        unsized = os.path.exists(path + ".unsized")
        if unsized:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        piece = len(body)
        if os.path.exists(path + ".throttle"):
            with open(path + ".throttle") as f:
                piece = int(f.read().strip())
        try:
            for start in range(0, len(body), max(piece, 1)):
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()
                if piece < len(body):
                    time.sleep(0.1)
        except (OSError, ssl.SSLError):
            pass  # the client went away (an aborted or timed-out test request)


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are what some tests are about


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
