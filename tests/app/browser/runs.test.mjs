// Runs against the real app and daemon: the page asks /api/runs and /api/status once on load; a
// run registered with the daemon appears as live (refreshed by "runs.changed", no reload), and
// its stop button, once confirmed, stops it and marks it ended.
//   node runs.test.mjs ZORVANE_BIN SCREENSHOT_DIR
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { daemonRequest, findSocket } from "./daemon.mjs";
import { check, expectAccessible, expectClean, main, screens, World } from "./harness.mjs";

const [zorvane, shots] = process.argv.slice(2);

await main("browser runs", async (worlds) => {
  const world = new World("runs");
  worlds.push(world);
  await world.startApp(zorvane);
  await world.launch();

  // Every request the page makes to the two, by path.
  const asked = { "/api/runs": 0, "/api/status": 0 };
  const count = async (context) =>
    context.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname in asked && !url.search) asked[url.pathname] += 1;
    });
  const visit = await world.page("/runs", { before: count });
  const { page } = visit;
  await page.waitForSelector("text=No runs yet");
  // Once the live connection is ready (a reload it caused would be asked by then), one request
  // made after it is seen after any such reload.
  await page.waitForSelector('[data-live="connected"]');
  await page.evaluate(() => fetch("/api/status?after-load").then((answer) => answer.text()));
  check(asked["/api/runs"] === 1 && asked["/api/status"] === 1, `asked on load: ${JSON.stringify(asked)}`);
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

  // Stop asks first: cancelled, the run goes on; confirmed, it stops.
  await page.click('[data-run="r1"] button:has-text("Stop")');
  await page.waitForSelector("dialog[open] >> text=Stop first try?");
  await page.click('dialog[open] button:has-text("Cancel")');
  await page.waitForSelector("dialog[open]", { state: "detached" });
  check(worker.exitCode === null && worker.signalCode === null, "a cancelled stop stopped the run");
  await page.click('[data-run="r1"] button:has-text("Stop")');
  await page.click('dialog[open] button:has-text("Stop")');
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
