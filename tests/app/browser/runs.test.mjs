// Runs against the real app and daemon: a run registered with the daemon appears as live
// (refreshed by "runs.changed", no reload), and its stop button stops it and marks it ended.
//   node runs.test.mjs ZORVANE_BIN SCREENSHOT_DIR
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { check, expectAccessible, expectClean, main, screens, World } from "./harness.mjs";

const [zorvane, shots] = process.argv.slice(2);

function findSocket(dir) {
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
function daemonRequest(socketPath, method, params) {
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

await main("browser runs", async (worlds) => {
  const world = new World("runs");
  worlds.push(world);
  await world.startApp(zorvane);
  await world.launch();

  const visit = await world.page("/runs");
  const { page } = visit;
  await page.waitForSelector("text=No runs yet");
  await expectAccessible("runs, empty", visit);

  // A world's run: its process and its run.json, registered with the daemon.
  const runDir = join(world.root, "worlds", "gridworld", "runs", "r1");
  mkdirSync(runDir, { recursive: true });
  const runFile = join(runDir, "run.json");
  writeFileSync(
    runFile,
    JSON.stringify({
      schema: "zorvane.run",
      schema_version: 1,
      id: "r1",
      name: "first try",
      started_at: "2026-01-02T03:04:05Z",
      world: { source_dir: join(world.root, "worlds", "gridworld") },
    }),
  );
  const worker = spawn("sleep", ["600"], { stdio: "ignore" });
  const socketPath = findSocket(world.env.ZORVANE_DAEMON_RUNTIME_DIR);
  check(socketPath !== null, "no daemon socket");
  const registered = await daemonRequest(socketPath, "register_run", {
    id: "r1",
    run_file: runFile,
    target: { kind: "process", target: { pid: worker.pid, start_time: 0 } },
  });
  check(!JSON.stringify(registered).includes('"error"'), `registration: ${JSON.stringify(registered)}`);

  await page.waitForSelector('[data-run="r1"][data-live="true"]');
  const row = await page.textContent('[data-run="r1"]');
  check(row.includes("gridworld") && row.includes("first try"), `run row shows ${row}`);
  await expectAccessible("runs, one live", visit);
  await screens(world, shots, "runs", "/runs", (p) => p.waitForSelector('[data-run="r1"]'));

  await page.click('[data-run="r1"] >> text=Stop');
  await page.waitForSelector('[data-run="r1"][data-live="false"]');
  check((await page.textContent('[data-run="r1"]')).includes("ended"), "a stopped run is not marked ended");
  const exited = await new Promise((resolve) => {
    if (worker.exitCode !== null || worker.signalCode !== null) resolve(true);
    worker.once("exit", () => resolve(true));
    setTimeout(() => resolve(false), 30000);
  });
  check(exited, "the run's process was not stopped");
  if (!exited) worker.kill();
  expectClean("runs", visit);
});
