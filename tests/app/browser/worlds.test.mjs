// Worlds & replays against the real app, with the stand-in replay child as every world's and
// replay's program: a world folder, a recording file and a run's recording are opened from the
// screen, listed with their player (replays only) or their own host (worlds) as links (never
// framed here), and closed after a confirmation; a refused open shows the server's words; a world
// that ends by itself is shown ended, its run finished with its outcome and its child reaped; the
// player's canvas takes the room of its hidden side panels, and a world's player page asks
// replay/info once; a three.js scene file is drawn by ThreeSceneView.
//   node worlds.test.mjs ZORVANE_BIN SCREENSHOT_DIR SOURCE_DIR
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { dirname, join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { check, expectClean, kWait, main, screens, World } from "./harness.mjs";

const [zorvane, shots, source] = process.argv.slice(2);
const standIn = resolve(source, "tests/app/stand_ins/replay_child.py");
const command = JSON.stringify(["python3", standIn]);

// One GET to the app's port naming `host`, as a browser at {id}.localhost would send it.
function getWithHost(port, host, path) {
  return new Promise((resolve, reject) => {
    const call = request({ host: "127.0.0.1", port, path, headers: { Host: host } }, (answer) => {
      let body = "";
      answer.on("data", (chunk) => (body += chunk));
      answer.on("end", () => resolve({ status: answer.statusCode, body }));
    });
    call.on("error", reject);
    call.end();
  });
}

// The app's children that have ended but were never reaped, as "pid (name)".
function zombiesOf(parent) {
  const zombies = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (state === "Z" && Number(ppid) === parent) zombies.push(`${name} ${stat.slice(stat.indexOf("("), stat.lastIndexOf(")") + 1)}`);
  }
  return zombies;
}

// A box as three.js's Object3D.toJSON writes it, with one picture elsewhere that must not load.
const kScene = {
  metadata: { version: 4.6, type: "Object", generator: "Object3D.toJSON" },
  geometries: [{ uuid: "g", type: "BoxGeometry", width: 1, height: 1, depth: 1 }],
  materials: [{ uuid: "m", type: "MeshStandardMaterial", color: 3368601, map: "t" }],
  images: [{ uuid: "i", url: "http://example.com/texture.png" }],
  textures: [{ uuid: "t", image: "i" }],
  object: { uuid: "o", type: "Mesh", geometry: "g", material: "m", matrix: [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1] },
};

await main("browser worlds", async (worlds) => {
  const world = new World("worlds", { PYTHONPATH: resolve(source, "tests/app/stand_ins") });
  worlds.push(world);
  world.env.STANDIN_DIR = world.dir;
  mkdirSync(join(world.root, "worlds", "demo"), { recursive: true });
  writeFileSync(join(world.root, "worlds", "demo", "world.toml"), `name = "demo"\n[run]\ncommand = ${command}\n`);
  // A world that ends by itself (status 3) two seconds after it first answered.
  mkdirSync(join(world.root, "worlds", "brief"), { recursive: true });
  const briefCommand = JSON.stringify(["env", "STANDIN_EXIT_AFTER_READY=2", "python3", standIn]);
  writeFileSync(join(world.root, "worlds", "brief", "world.toml"), `name = "brief"\n[run]\ncommand = ${briefCommand}\n`);
  mkdirSync(join(world.root, "demos"));
  writeFileSync(join(world.root, "demos", "demo.bin"), "");
  writeFileSync(join(world.root, "demos", "demo.replay.toml"), `recording = "demo.bin"\ncommand = ${command}\n`);
  mkdirSync(join(world.root, "scenes"));
  writeFileSync(join(world.root, "scenes", "box.json"), JSON.stringify(kScene));
  await world.startApp(zorvane);
  // WebGL in software, for the player and the scene viewer.
  const args = ["--headless=new", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  world.browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });

  // The refused open below is the one failed request the page may log.
  const refusedOpen = (message) => message.location().url.endsWith("/api/worlds/open") && message.text().includes("400");
  const visit = await world.page("/worlds", { expected: refusedOpen });
  const { page } = visit;
  await page.waitForSelector("text=Nothing open");

  // A folder that is no world: the server's refusal, under its field.
  await page.getByLabel("Open a world folder").fill("nowhere");
  await page.click('button:has-text("Open world")');
  const refusal = await page.textContent('form:has-text("Open a world folder") [role=alert]');
  check(refusal.startsWith("world dir: "), `refusal shows ${refusal}`);

  await page.getByLabel("Open a world folder").fill("worlds/demo");
  await page.click('button:has-text("Open world")');
  await page.waitForSelector('li[data-kind="world"]');
  const worldId = await page.getAttribute('li[data-kind="world"]', "data-session");
  const pageLink = page.locator(`li[data-session="${worldId}"] a:has-text("Page")`);
  check((await pageLink.getAttribute("href")) === `http://${worldId}.localhost:${world.port}/`, "world page link");
  check((await pageLink.getAttribute("target")) === "_blank", "world page opens here");
  check((await pageLink.getAttribute("rel")).includes("noopener"), "world page can reach back");
  const hosted = await getWithHost(world.port, `${worldId}.localhost:${world.port}`, "/api.md");
  check(hosted.status === 200, `the world's own host answers ${hosted.status}`);
  // A world has no replay: no player is offered, and its player page, opened by hand, asks
  // replay/info once, says why it stopped, and asks no more (counted at the end of the test).
  check((await page.locator(`li[data-session="${worldId}"] a:has-text("Player")`).count()) === 0, "a world offers a player");
  const worldPlayer = await visit.context.newPage();
  worldPlayer.setDefaultTimeout(kWait);
  const infoAsked = [];
  worldPlayer.on("request", (request) => {
    if (new URL(request.url()).pathname.endsWith("/replay/info")) infoAsked.push(request.url());
  });
  await worldPlayer.goto(`${world.base}/sessions/${worldId}`);
  await worldPlayer.waitForFunction(() => document.getElementById("notice")?.textContent === "session is not a replay");

  // A recording file: its player opens on its own.
  await page.getByLabel("Open a recording file").fill("demos/demo.replay.toml");
  await page.click('button:has-text("Open recording")');
  await page.waitForSelector('li[data-kind="replay"]');
  const replayId = await page.getAttribute('li[data-kind="replay"]', "data-session");
  check((await page.locator(`li[data-session="${replayId}"]`).textContent()).includes("demo.bin"), "replay row names its recording");
  const [player] = await Promise.all([
    page.waitForEvent("popup"),
    page.click(`li[data-session="${replayId}"] a:has-text("Player")`),
  ]);
  await player.waitForLoadState();
  check(player.url() === `${world.base}/sessions/${replayId}`, `player at ${player.url()}`);
  // Its side panels are disabled and hidden: the canvas takes the whole width.
  await player.waitForFunction(
    () =>
      document.querySelector("#viewport canvas") &&
      document.getElementById("agent-panel").hidden &&
      document.getElementById("workspace-panel").hidden,
  );
  const widths = await player.evaluate(() => [document.querySelector("#viewport canvas").getBoundingClientRect().width, window.innerWidth]);
  check(widths[0] === widths[1], `the player's canvas uses ${widths[0]} of ${widths[1]} px`);
  await player.screenshot({ path: join(shots, "worlds-player-1280x800.png") });
  check((await player.title()) === "Quorvix Local Runtime", `player title ${await player.title()}`);
  check((await player.evaluate(() => window.opener)) === null, "the player can reach the app's window");
  await player.close();

  // The world's run declares a recording once the world writes it: replayed from the run.
  const info = (await world.fetch("GET", "/api/sessions")).body.find((session) => session.id === worldId);
  const run = JSON.parse(readFileSync(info.run_file, "utf8"));
  run.recordings = [{ path: "episodes/e1.bin", format: "bin", replay_command: ["python3", standIn] }];
  mkdirSync(join(dirname(info.run_file), "episodes"));
  writeFileSync(join(dirname(info.run_file), "episodes", "e1.bin"), "");
  writeFileSync(info.run_file, JSON.stringify(run));
  await page.waitForSelector('select[aria-label="Recording"] option:has-text("episodes/e1.bin")', { state: "attached" });
  await page.click('button:has-text("Replay")');
  await page.waitForFunction(() => document.querySelectorAll('li[data-kind="replay"]').length === 2);
  const sessions = (await world.fetch("GET", "/api/sessions")).body;
  const fromRun = sessions.find((session) => session.source_run_file === info.run_file);
  check(fromRun?.recording === "episodes/e1.bin", `replay of the run: ${JSON.stringify(sessions)}`);
  check((await page.locator("iframe").count()) === 0, "a session is framed in the app");

  // A world that ends by itself: shown ended with its status, its run no longer live and failed
  // (status 3), and its child reaped, though the session stays listed until it is closed.
  await page.getByLabel("Open a world folder").fill("worlds/brief");
  await page.click('button:has-text("Open world")');
  await page.waitForSelector('li[data-kind="world"][data-ended="failed"] >> text=ended (exit status: 3) · run failed');
  const brief = (await world.fetch("GET", "/api/sessions")).body.find((session) => session.name === "brief");
  check(brief?.ended?.outcome === "failed" && brief.ended.status === "exit status: 3", `ended session: ${JSON.stringify(brief)}`);
  check((await page.locator(`li[data-session="${brief?.id}"] a`).count()) === 0, "an ended world offers its page");
  const briefRun = (await world.fetch("GET", "/api/runs")).body.find((entry) => entry.run_file === brief?.run_file);
  check(briefRun && !briefRun.live && briefRun.run.outcome === "failed", `the ended world's run: ${JSON.stringify(briefRun)}`);
  const zombies = zombiesOf(world.app.pid);
  check(zombies.length === 0, `the app leaves unreaped children: ${zombies.join(", ")}`);

  await screens(world, shots, "worlds", "/worlds", (p) => p.waitForSelector('li[data-ended="failed"]'));

  // Close asks first: cancelled, the session stays; confirmed, it goes. Closing each leaves
  // nothing running.
  await page.locator(`li[data-session="${worldId}"] button:has-text("Close")`).first().click();
  await page.waitForSelector("dialog[open] >> text=The world is stopped and its run ends.");
  await page.screenshot({ path: join(shots, "worlds-confirm-1280x800-light.png") });
  await page.click('dialog[open] button:has-text("Cancel")');
  await page.waitForSelector("dialog[open]", { state: "detached" });
  check((await page.locator("li[data-session]").count()) === 4, "a cancelled close closed a session");
  for (let left = 4; left > 0; left--) {
    await page.locator('li[data-session] button:has-text("Close")').first().click();
    await page.click('dialog[open] button:has-text("Close")');
    await page.waitForFunction((n) => document.querySelectorAll("li[data-session]").length === n - 1, left);
  }
  await page.waitForSelector("text=Nothing open");
  check((await world.fetch("GET", "/api/sessions")).body.length === 0, "sessions left open");
  check(infoAsked.length === 1, `a world's player page asked replay/info ${infoAsked.length} times`);
  await worldPlayer.close();

  // The scene file is drawn; its picture from elsewhere is never asked for.
  await page.getByLabel("View a 3D scene file").fill("scenes/box.json");
  await page.click('button:has-text("View scene")');
  await page.waitForSelector('[data-scene="drawn"] canvas');
  await page.screenshot({ path: join(shots, "worlds-scene-1280x800-light.png") });
  expectClean("worlds", visit);
});
