#!/usr/bin/env python3
"""A stand-in replay (or world) child server for the app's session tests.

Listens on 127.0.0.1:$WORLD_PORT. Writes what it was started with (argv, cwd, WORLD_ environment)
to $STANDIN_DIR/start-<port>.json, and one JSON line per request to $STANDIN_DIR/requests-<port>.jsonl
(method, target, headers, body length, times of the first and last body byte, the peer's port).

Answers: GET /api.md 200; GET / 404; /replay/info a replay's state (a tick that play moves on and
seek sets, for the player page); /replay/view a page that tries a terminal of the app and this
child's /live socket, showing what each did in #results; /replay/... a JSON echo of the request; /replay/redirect 302;
/replay/big?bytes=N a body of N bytes written in pieces; /replay/halves?bytes=N the same, holding
back the second half until GET /release; GET /progress the body bytes read so far of the request
being received; /drop-after the JSON echo, then the connection closed without announcing it; /live
a WebSocket echo (text, binary, ping answered, close echoed).

Knobs (environment, so a test picks them per open through the world's folder or the app's env):
STANDIN_UNREADY_SECONDS=N   answers 503 to everything for N seconds
STANDIN_SILENT=1            accepts connections and never answers
STANDIN_EXIT=N              exits at once with status N
STANDIN_EXIT_AFTER_READY=N  exits with status 3 N seconds after its first answer to GET /api.md
STANDIN_IGNORE_TERM=1       ignores SIGTERM
STANDIN_GRANDCHILD=1        leaves a background `sleep` in its process group (pid in start-<port>.json)
STANDIN_PAGES=1             plays a dev server: any other path answers 200 with the JSON echo
STANDIN_FLOOD=N             writes N MiB to standard output at start, then serves
STANDIN_SAY=text            writes the text to standard error at start (before STANDIN_EXIT)

On /live, the text message "close-4000" makes the child close with code 4000 and a reason.
"""

import base64
import hashlib
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import http.server

port = int(os.environ["WORLD_PORT"])
out_dir = os.environ.get("STANDIN_DIR", ".")

if os.environ.get("STANDIN_SAY"):
    sys.stderr.write(os.environ["STANDIN_SAY"] + "\n")
    sys.stderr.flush()
if os.environ.get("STANDIN_EXIT"):
    sys.exit(int(os.environ["STANDIN_EXIT"]))
if os.environ.get("STANDIN_IGNORE_TERM"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

if os.environ.get("STANDIN_FLOOD"):
    line = b"flood " * 20 + b"\n"
    for _ in range(int(os.environ["STANDIN_FLOOD"]) * (1 << 20) // len(line)):
        sys.stdout.buffer.write(line)
    sys.stdout.buffer.write(b"flood ended\n")
    sys.stdout.flush()

grandchild = None
if os.environ.get("STANDIN_GRANDCHILD"):
    grandchild = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL).pid

start = {
    "argv": sys.argv,
    "cwd": os.getcwd(),
    "pid": os.getpid(),
    "grandchild": grandchild,
    "env": {k: v for k, v in os.environ.items() if k.startswith("WORLD_")},
}
with open(os.path.join(out_dir, f"start-{port}.json.tmp"), "w") as f:
    json.dump(start, f)
os.rename(os.path.join(out_dir, f"start-{port}.json.tmp"), os.path.join(out_dir, f"start-{port}.json"))

replay_tick = 3
# Body bytes read so far of the newest request, and the release of a held-back second half.
receiving = 0
release = threading.Event()
unready_until = time.time() + float(os.environ.get("STANDIN_UNREADY_SECONDS", "0"))
log_lock = threading.Lock()

# The child's own view, as the player frames it under /sessions/{id}/replay/external/replay/view.
VIEW_PAGE = """<!doctype html>
<html><head><title>Stand-in view</title></head>
<body><pre id="results"></pre>
<script>
const results = {};
const show = (key, value) => {
  results[key] = value;
  document.getElementById("results").textContent = JSON.stringify(results);
};
fetch("/api/terminals", { method: "POST", mode: "no-cors" }).then(() => show("terminal", "sent"), () => show("terminal", "failed"));
const socket = new WebSocket(new URL("../live", location.href).href.replace(/^http/, "ws"));
socket.onopen = () => socket.send("from the view");
socket.onmessage = (event) => {
  show("live", event.data);
  socket.close();
};
socket.onerror = () => show("live", "error");
</script></body></html>
"""


exit_timer = None
exit_lock = threading.Lock()


def exit_after_ready():
    global exit_timer
    with exit_lock:
        if os.environ.get("STANDIN_EXIT_AFTER_READY") and exit_timer is None:
            exit_timer = threading.Timer(float(os.environ["STANDIN_EXIT_AFTER_READY"]), lambda: os._exit(3))
            exit_timer.start()


def log(entry):
    with log_lock, open(os.path.join(out_dir, f"requests-{port}.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


if os.environ.get("STANDIN_SILENT"):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    held = []
    while True:
        held.append(listener.accept()[0])


def ws_frames(sock):
    """Yields (opcode, payload) of the client's frames."""
    def read_exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    while True:
        b1, b2 = read_exact(2)
        opcode = b1 & 0x0F
        length = b2 & 0x7F
        if length == 126:
            length = struct.unpack(">H", read_exact(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", read_exact(8))[0]
        mask = read_exact(4) if b2 & 0x80 else b"\0\0\0\0"
        data = bytearray(read_exact(length))
        for i in range(len(data)):
            data[i] ^= mask[i % 4]
        yield opcode, bytes(data)


def ws_send(sock, opcode, payload):
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 65536:
        head += bytes([126]) + struct.pack(">H", len(payload))
    else:
        head += bytes([127]) + struct.pack(">Q", len(payload))
    sock.sendall(head + payload)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        global receiving
        length = int(self.headers.get("Content-Length") or 0)
        first = last = None
        received = 0
        if length:
            receiving = 0
        while received < length:
            chunk = self.rfile.read(min(65536, length - received))
            if not chunk:
                break
            now = time.time()
            first = first if first is not None else now
            last = now
            received += len(chunk)
            receiving = received
        return received, first, last

    def answer(self, status, body, content_type="application/json", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        received, first, last = self.read_body()
        entry = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_bytes": received,
            "first_body_byte": first,
            "last_body_byte": last,
            "received_at": time.time(),
            "peer_port": self.client_address[1],
        }
        log(entry)
        url = urllib.parse.urlsplit(self.path)
        if time.time() < unready_until:
            return self.answer(503, '{"error":"starting"}')
        if url.path == "/api.md":
            self.answer(200, "# Stand-in\n", "text/markdown")
            return exit_after_ready()
        if url.path == "/live" and self.headers.get("Upgrade", "").lower() == "websocket":
            return self.websocket()
        if url.path == "/drop-after":
            # Closes the connection after answering, without saying so in the answer.
            self.close_connection = True
            return self.answer(200, json.dumps(entry))
        if url.path == "/replay/redirect":
            return self.answer(302, "", headers=[("Location", "/replay/elsewhere")])
        if url.path == "/progress":
            return self.answer(200, json.dumps({"body_bytes": receiving}))
        if url.path == "/release":
            release.set()
            return self.answer(200, "{}")
        if url.path in ("/replay/big", "/replay/halves"):
            size = int(urllib.parse.parse_qs(url.query).get("bytes", ["0"])[0])
            hold_at = size // 2 if url.path == "/replay/halves" else None
            release.clear()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            piece = b"x" * 65536
            sent = 0
            while sent < size:
                if sent == hold_at and not release.wait(120):
                    break
                limit = hold_at if hold_at is not None and sent < hold_at else size
                n = min(len(piece), limit - sent)
                self.wfile.write(piece[:n])
                sent += n
            log({"method": "SENT", "target": self.path, "finished_at": time.time()})
            return
        global replay_tick
        if url.path == "/replay/view":
            return self.answer(200, VIEW_PAGE, "text/html; charset=utf-8")
        if url.path == "/replay/info":
            state = {"tick": replay_tick, "max_tick": 120, "playing": False, "speed": 1, "skip_idle": False,
                     "entities": [{"x": 1, "y": 2}, {"x": -3, "y": 0}]}
            return self.answer(200, json.dumps(state))
        if url.path == "/replay/play":
            replay_tick += 1
        if url.path == "/replay/seek":
            replay_tick = int(urllib.parse.parse_qs(url.query).get("tick", [replay_tick])[0])
        if url.path.startswith("/replay/") or url.path == "/replay" or os.environ.get("STANDIN_PAGES"):
            return self.answer(200, json.dumps(entry), headers=[("X-Stand-In", "replay")])
        return self.answer(404, '{"error":"not found"}')

    def websocket(self):
        key = self.headers["Sec-WebSocket-Key"]
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        protocols = [p.strip() for p in self.headers.get("Sec-WebSocket-Protocol", "").split(",") if p.strip()]
        if protocols:
            self.send_header("Sec-WebSocket-Protocol", protocols[0])
        self.end_headers()
        self.wfile.flush()
        sock = self.connection
        try:
            for opcode, payload in ws_frames(sock):
                if opcode == 1 and payload == b"close-4000":
                    ws_send(sock, 8, struct.pack(">H", 4000) + b"going")
                elif opcode in (1, 2):
                    ws_send(sock, opcode, payload)
                elif opcode == 9:
                    ws_send(sock, 10, payload)
                elif opcode == 8:
                    ws_send(sock, 8, payload)
                    break
        except (EOFError, OSError):
            pass
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", port), Handler).serve_forever()
