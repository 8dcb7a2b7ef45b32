// Worlds & replays against the real app, with the stand-in replay child as every world's and
// replay's program: a world folder, a recording file and a run's recording are opened from the
// screen, listed with their player or their own host as links (never framed here), and closed;
// a refused open shows the server's words; a three.js scene file is drawn by ThreeSceneView.
//   node worlds.test.mjs ZORVANE_BIN SCREENSHOT_DIR SOURCE_DIR
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { dirname, join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { check, expectClean, main, screens, World } from "./harness.mjs";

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

  await screens(world, shots, "worlds", "/worlds", (p) => p.waitForSelector('li[data-kind="world"]'));

  // Closing each leaves nothing running.
  for (let left = 3; left > 0; left--) {
    await page.locator('li[data-session] button:has-text("Close")').first().click();
    await page.waitForFunction((n) => document.querySelectorAll("li[data-session]").length === n - 1, left);
  }
  await page.waitForSelector("text=Nothing open");
  check((await world.fetch("GET", "/api/sessions")).body.length === 0, "sessions left open");

  // The scene file is drawn; its picture from elsewhere is never asked for.
  await page.getByLabel("View a 3D scene file").fill("scenes/box.json");
  await page.click('button:has-text("View scene")');
  await page.waitForSelector('[data-scene="drawn"] canvas');
  await page.screenshot({ path: join(shots, "worlds-scene-1280x800-light.png") });
  expectClean("worlds", visit);
});
