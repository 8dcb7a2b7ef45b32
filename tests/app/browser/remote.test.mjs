// Another machine's runs against the real app and a stand-in for the hosted service (plain HTTP on
// loopback), signed in by a session file: the explorer lists the machine's runs beside a local
// one, a remote run's detail reads its manifest, metrics with an image, a log and an agent's
// timeline through the machine's commands, refusals show in the machine's words, and a stop goes
// to the machine by the run's active id.
//   node remote.test.mjs ZORVANE_BIN SCREENSHOT_DIR
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { registerRun } from "./daemon.mjs";
import { check, expectAccessible, expectClean, main, screens, textHolding, World } from "./harness.mjs";

const [zorvane, shots] = process.argv.slice(2);

const listen = (server) =>
  new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));

const json = (response, status, body) => {
  response.writeHead(status, { "Content-Type": "application/json" });
  response.end(JSON.stringify(body));
};

// One pixel, as the machine's frames/f0.png.
const kPng = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);

// The run as it lies on the machine: its record and the files of its folder.
const kRun = {
  schema: "zorvane.run",
  schema_version: 1,
  id: "r1",
  name: "remote try",
  started_at: "2026-01-02T03:04:05Z",
  world: { source_dir: "/home/lab/worlds/mountain", log_file: "world.log" },
  metrics: [{ path: "metrics.jsonl", name: "score" }],
  agents: [{ id: "k1", name: "Scout", transcripts: ["transcripts/k1.jsonl"] }],
};
const kFiles = {
  "metrics.jsonl": Buffer.from(
    [
      '{"type":"zorvane.metrics"}',
      '{"step":0,"reward":0.5}',
      '{"step":1,"reward":0.75,"frame":{"type":"image","path":"frames/f0.png"}}',
      '{"step":2,"reward":1.25}',
      "",
    ].join("\n"),
  ),
  "world.log": Buffer.from("world up on the remote machine\nsnow at the pass — ✓\n"),
  "frames/f0.png": kPng,
};
const kMessages = [
  { id: "m1", role: "user", timestamp_ms: 1767323045000, tick: 0, approx: false, blocks: [{ type: "text", text: "Climb the ridge." }] },
  { id: "m2", role: "assistant", timestamp_ms: 1767323046000, tick: 30, approx: false, blocks: [{ type: "text", text: "On my way to the ridge." }] },
];

await main("browser remote runs", async (worlds) => {
  // The hosted service: one machine whose snapshot carries a live run and an older one, and its
  // answers to the commands the page sends.
  const commands = [];
  let stopped = false;
  const catalogued = (id, over) => ({
    id,
    catalog_id: `cat-${id}`,
    run_id: id,
    name: null,
    group: null,
    outcome: null,
    started_at: null,
    ended_at: null,
    run_file: "",
    activity: "inactive",
    ...over,
  });
  const snapshot = () => ({
    connection_id: "desk",
    observed_at_ms: Date.now(),
    catalog_revision: stopped ? 3 : 2,
    runtimes: [],
    active_runs: stopped
      ? []
      : [{ active_run_id: "act-1", run_id: "r1", name: "remote try", group: null, started_at: kRun.started_at, agents: [{ id: "k1", name: "Scout" }] }],
    runs: [
      catalogued("r1", { name: "remote try", started_at: kRun.started_at, activity: stopped ? "inactive" : "running" }),
      catalogued("r0", { name: "older climb", outcome: "success", started_at: "2025-12-30T10:00:00Z" }),
    ],
  });
  const answer = (action) => {
    const done = (type, value) => ({ command_id: `c${commands.length}`, ok: true, message: null, output: { type, value } });
    const refused = (message) => ({ command_id: `c${commands.length}`, ok: false, message });
    switch (action.action) {
      case "resolve_active_run":
        if (action.active_run_id !== "act-1") return refused("active run is no longer available");
        return done("run_manifest", {
          json: JSON.stringify(kRun),
          content_revision: "rev-1",
          artifact_revisions: [...Object.keys(kFiles), "notes/gone.txt"].sort().map((path) => ({ path, revision: "1" })),
        });
      case "resolve_run":
        return refused("run is no longer available on this machine");
      case "read_active_artifact": {
        const bytes = kFiles[action.path];
        if (!bytes) return refused("failed to resolve artifact: No such file or directory");
        if (action.offset > bytes.length) return refused("artifact offset is past the end of the file");
        const slice = bytes.subarray(action.offset, action.offset + Math.max(1, Math.min(action.max_bytes, 4 << 20)));
        const next = action.offset + slice.length;
        return done("artifact_chunk", { content_base64: slice.toString("base64"), next_offset: next, eof: next >= bytes.length });
      }
      case "read_active_agent_session":
        if (action.agent_id !== "k1") return refused("agent is no longer declared by this run");
        return done("agent_session_page", {
          agent_id: "k1",
          messages_json: JSON.stringify(kMessages.slice(action.offset, action.offset + action.limit)),
          next_offset: Math.min(kMessages.length, action.offset + action.limit),
          eof: action.offset + action.limit >= kMessages.length,
        });
      case "stop_run":
        if (action.run_id !== "act-1") return refused("run was not found");
        stopped = true;
        return { command_id: `c${commands.length}`, ok: true, message: null };
      default:
        return refused(`unexpected action ${action.action}`);
    }
  };
  const service = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      if (request.headers.authorization !== "Bearer user-access") return json(response, 401, { error: "who are you" });
      if (request.method === "GET" && request.url === "/v1/instances") {
        return json(response, 200, [
          { connection_id: "desk", label: "Lab machine", daemon_version: "0.1.3", capabilities: ["active_runs_v1"], connected: true, last_seen_ms: Date.now(), snapshot: snapshot() },
        ]);
      }
      if (request.method === "POST" && request.url === "/v1/instances/desk/commands") {
        const action = JSON.parse(body);
        commands.push(action);
        return json(response, 200, answer(action));
      }
      json(response, 404, { error: "no such route" });
    });
  });
  const servicePort = await listen(service);
  const worker = spawn("sleep", ["600"], { stdio: "ignore" });

  try {
    const world = new World("remote", { ZORVANE_CONTROL_URL: `http://127.0.0.1:${servicePort}` });
    worlds.push(world);
    // Signed in already: the session file the sign-in would have written.
    mkdirSync(world.env.ZORVANE_DAEMON_STATE_DIR, { recursive: true, mode: 0o700 });
    writeFileSync(
      join(world.env.ZORVANE_DAEMON_STATE_DIR, "auth.json"),
      JSON.stringify({
        origin: `http://127.0.0.1:${servicePort}`,
        client_id: "client_1",
        access_token: "user-access",
        refresh_token: "user-refresh",
        user_id: "u1",
        user_email: "ada@example.test",
        user_name: null,
        user_picture_url: null,
        organization_id: null,
      }),
      { mode: 0o600 },
    );
    await world.startApp(zorvane);
    await world.launch();

    // A run of this machine, beside which the other machine's runs are listed.
    const runDir = join(world.root, "worlds", "gridworld", "runs", "here");
    mkdirSync(runDir, { recursive: true });
    const runFile = join(runDir, "run.json");
    writeFileSync(runFile, JSON.stringify({ schema: "zorvane.run", schema_version: 1, id: "here", name: "local try", world: { source_dir: join(world.root, "worlds", "gridworld") } }));
    await registerRun(world, "here", runFile, worker.pid);

    const visit = await world.page("/runs");
    const { page } = visit;
    await page.waitForSelector('[data-run="here"]:not([data-machine])');
    await page.waitForSelector('[data-machine="desk"][data-run="r1"][data-live="true"]');
    await page.waitForSelector('[data-machine="desk"][data-run="r0"][data-live="false"]');
    const row = await page.textContent('[data-machine="desk"][data-run="r1"]');
    check(row.includes("Lab machine") && row.includes("remote try"), `remote row shows ${row}`);
    check((await page.$$('[data-run="r1"]')).length === 1, "the machine's active run is listed twice");
    // The machine's label is a word of the search.
    await page.fill('input[type="search"]', "lab older");
    await page.waitForSelector('[data-shown="1"]');
    check((await page.$('[data-machine="desk"][data-run="r0"]')) !== null, "the search by machine misses its run");
    await page.fill('input[type="search"]', "");
    await expectAccessible("runs with a machine", visit);
    await screens(world, shots, "runs-remote", "/runs", (p) => p.waitForSelector('[data-machine="desk"][data-run="r1"]'));

    // The detail, read through the machine's commands.
    await page.click('[data-machine="desk"][data-run="r1"] a');
    // Drawn first from the machine's listing, then again from the manifest the machine sends.
    const detail = await textHolding(page, '[data-run-detail="r1"]', ["mountain", "Lab machine"]);
    check(detail.includes("mountain") && detail.includes("Lab machine"), `remote detail shows ${detail.slice(0, 300)}`);
    await page.waitForSelector('[data-metric-plot="ready"] [data-metric-chart="1"]');
    const image = await page.waitForSelector('img[data-remote-image="frames/f0.png"]');
    await page.waitForFunction((node) => node.complete && node.naturalWidth === 1, image);

    await page.click('button[aria-label="Open timeline of Scout"]');
    await page.waitForSelector('[data-entry="m2"] >> text=On my way to the ridge.');
    await page.click('[data-file="world.log"] >> button');
    await page.waitForSelector('[data-text-file="World log"] >> text=snow at the pass — ✓');
    await page.click('button[aria-label="Open notes/gone.txt"]');
    await page.waitForSelector('[data-artifact="notes/gone.txt"] >> text=failed to resolve artifact: No such file or directory');
    await expectAccessible("remote run detail", visit);
    check(
      commands.some((c) => c.action === "read_active_agent_session" && c.active_run_id === "act-1" && c.agent_id === "k1" && c.offset === 0),
      `no session read: ${JSON.stringify(commands)}`,
    );
    await screens(world, shots, "runs-remote-detail", "/runs?machine=desk&active=act-1", (p) =>
      p.waitForSelector('img[data-remote-image="frames/f0.png"]'),
    );
    await screens(world, shots, "runs-remote-files", "/runs?machine=desk&active=act-1", async (p) => {
      await p.click('button[aria-label="Open timeline of Scout"]');
      await p.waitForSelector('[data-entry="m2"]');
      await p.click('button[aria-label="Open world.log"] >> nth=-1');
      await (await p.waitForSelector('[data-artifact="world.log"] >> text=snow at the pass')).scrollIntoViewIfNeeded();
    });

    // A run the machine no longer has: the facts its snapshot gave, and the machine's words.
    const gone = await world.page("/runs?machine=desk&catalog=cat-r0");
    await gone.page.waitForSelector("text=run is no longer available on this machine");
    await gone.page.waitForSelector('[data-run-detail="r0"]');
    expectClean("remote run gone", gone);
    await gone.context.close();

    // A stop goes to the machine by the active run's id; its next snapshot shows the run ended.
    await page.click("text=All runs");
    await page.click('[data-machine="desk"][data-run="r1"] button:has-text("Stop")');
    await page.click('dialog[open] button:has-text("Stop")');
    await page.waitForSelector('[data-machine="desk"][data-run="r1"][data-live="false"]');
    check(commands.filter((c) => c.action === "stop_run").length === 1, `stops sent: ${JSON.stringify(commands)}`);
    check(commands.find((c) => c.action === "stop_run")?.run_id === "act-1", "the stop does not name the active run");
    check(worker.exitCode === null && worker.signalCode === null, "a remote stop stopped the local run");
    expectClean("remote runs", visit);
  } finally {
    service.close();
    worker.kill();
  }
});
