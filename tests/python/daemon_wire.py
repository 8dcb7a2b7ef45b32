"""The daemon's frames as a plain python3 client or server speaks them: a 4-byte big-endian
length, a kind byte (1 for JSON), then the JSON payload."""

import json
import socket
import struct

JSON_FRAME = 1
PROTOCOL_VERSION = 7


def send(sock, message):
    payload = json.dumps(message).encode()
    sock.sendall(struct.pack(">IB", len(payload), JSON_FRAME) + payload)


def receive(sock):
    header = _read_exactly(sock, 5)
    if header is None:
        return None
    length, kind = struct.unpack(">IB", header)
    assert kind == JSON_FRAME
    return json.loads(_read_exactly(sock, length))


def _read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Client:
    """One handshaken connection to the daemon socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(str(path))
        self.next_id = 0
        welcome = self.request("hello", {"protocol_version": PROTOCOL_VERSION,
                                         "minimum_protocol_version": PROTOCOL_VERSION,
                                         "client_name": "zorvane-cli", "client_version": "0.1.3"})
        assert welcome["response"] == "welcome", welcome

    def request(self, method, params=None):
        message = {"request_id": f"py-{self.next_id}", "method": method}
        self.next_id += 1
        if params is not None:
            message["params"] = params
        send(self.sock, message)
        return receive(self.sock)

    def close(self):
        self.sock.close()
