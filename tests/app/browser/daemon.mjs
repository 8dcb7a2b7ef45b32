// The daemon as a browser test reaches it: its socket under the private runtime folder, and one
// request after the handshake.
import { readdirSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";

export function findSocket(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isSocket() && entry.name === "daemon.sock") return path;
    if (entry.isDirectory()) {
      const found = findSocket(path);
      if (found) return found;
    }
  }
  return null;
}

// One request to the daemon after its handshake, in its frames: a 4-byte big-endian length,
// the kind byte (1 for JSON) and the payload.
export function daemonRequest(socketPath, method, params) {
  return new Promise((resolve, reject) => {
    const socket = connect(socketPath);
    let buffer = Buffer.alloc(0);
    const answers = [];
    const send = (message) => {
      const payload = Buffer.from(JSON.stringify(message));
      const header = Buffer.alloc(5);
      header.writeUInt32BE(payload.length, 0);
      header.writeUInt8(1, 4);
      socket.write(Buffer.concat([header, payload]));
    };
    socket.on("connect", () => {
      send({
        request_id: "hello",
        method: "hello",
        params: { protocol_version: 7, minimum_protocol_version: 7, client_name: "browser-test", client_version: "0" },
      });
      send({ request_id: "req-1", method, params });
    });
    socket.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      while (buffer.length >= 5 && buffer.length >= 5 + buffer.readUInt32BE(0)) {
        const length = buffer.readUInt32BE(0);
        answers.push(JSON.parse(buffer.subarray(5, 5 + length).toString()));
        buffer = buffer.subarray(5 + length);
      }
      if (answers.length >= 2) {
        socket.end();
        resolve(answers[1]);
      }
    });
    socket.on("error", reject);
    setTimeout(() => reject(new Error(`no answer to ${method}: ${JSON.stringify(answers)}`)), 30000);
  });
}
