// Headless Chromium against the replay player of a real replay session (the app's own page has
// its tests in shell.test.mjs and the screens' files).
//   node pages.test.mjs ZORVANE_BIN STAND_IN_CHILD
// The player, at /sessions/{id} of a standalone
// recording replayed by the stand-in child, shows its canvas and icons, hides its disabled side
// panels, moves the child's tick with play and seek, and shows only the viewport with ?viewport=1.
// An HDF5 recording's player frames the child's own view, which may use the child's socket but
// not the app's terminals. No page may log a console error or throw, and every request goes to
// 127.0.0.1.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { chromium } from "playwright-core";

const [zorvane, standIn] = process.argv.slice(2);
const failures = [];
const check = (condition, message) => {
  if (!condition) failures.push(message);
};

const kWait = 90000;
const world = mkdtempSync(join(tmpdir(), "zorvane-browser-"));
const env = {
  ...process.env,
  ZORVANE_DAEMON_RUNTIME_DIR: join(world, "runtime"),
  ZORVANE_DAEMON_STATE_DIR: join(world, "state"),
  HOME: join(world, "home"),
  ZORVANE_CONTROL_URL: "http://127.0.0.1:9",
  // The stand-in replay module the HDF5 probe starts.
  PYTHONPATH: dirname(standIn),
};
mkdirSync(join(world, "root"));
writeFileSync(join(world, "root", "demo.bin"), "");
writeFileSync(
  join(world, "root", "demo.replay.toml"),
  `recording = "demo.bin"\ncommand = ["python3", ${JSON.stringify(standIn)}]\n`,
);
writeFileSync(
  join(world, "root", "clip.h5"),
  Buffer.concat([Buffer.from("\x89HDF\r\n\x1a\n", "latin1"), Buffer.alloc(64), Buffer.from("mujoco-h5-v1")]),
);
delete env.XDG_RUNTIME_DIR;
delete env.XDG_STATE_HOME;

// Starts a program and resolves with the first match of `pattern` in what it prints.
function start(program, args, stream, pattern) {
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${seen}`)), 30000);
    child[stream].on("data", (chunk) => {
      seen += chunk;
      const match = seen.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve({ child, match });
      }
    });
    child.on("exit", (code) => reject(new Error(`${program} ended with ${code}: ${seen}`)));
  });
}

// Opens `url`, gathering console errors (but those `expected` says are), page errors and every
// request's host.
async function visit(browser, url, expected = () => false) {
  const page = await browser.newPage();
  // A loaded machine renders WebGL in software slowly; every wait gets the same generous limit.
  page.setDefaultTimeout(kWait);
  const problems = [];
  const hosts = new Set();
  page.on("console", (message) => {
    if (message.type() === "error" && !expected(message)) problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("request", (request) => hosts.add(new URL(request.url()).hostname));
  await page.goto(url, { waitUntil: "networkidle" });
  return { page, problems, hosts };
}

function expectClean(name, visited) {
  check(visited.problems.length === 0, `${name}: ${visited.problems.join("; ")}`);
  const elsewhere = [...visited.hosts].filter((host) => host !== "127.0.0.1");
  check(elsewhere.length === 0, `${name}: requests to ${elsewhere.join(", ")}`);
}

let app;
let browser;
try {
  app = await start(zorvane, ["app", "--port", "0", "--no-open", join(world, "root")], "stderr", /Zorvane app: http:\/\/localhost:(\d+)\nRoot: /);
  const args = ["--headless=new", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });

  const openRecording = async (source) => {
    const opened = await fetch(`http://127.0.0.1:${app.match[1]}/api/recordings/open`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ source }),
    });
    const session = await opened.json();
    check(opened.status === 200 && session.ready === true, `${source} session: ${JSON.stringify(session)}`);
    return `http://127.0.0.1:${app.match[1]}/sessions/${session.id}`;
  };
  const base = await openRecording("demo.replay.toml");
  const full = await visit(browser, base);
  await full.page.waitForSelector("#viewport canvas");
  await full.page.waitForFunction(() => document.getElementById("tick-label").textContent !== "tick 0");
  check((await full.page.title()) === "Quorvix Local Runtime", "player title");
  check((await full.page.locator("button#play svg").count()) === 1, "player icons were not drawn");
  check(await full.page.locator("#agent-panel").isHidden(), "disabled agent panel is shown");
  check(await full.page.locator("#workspace-panel").isHidden(), "disabled workspace panel is shown");
  check(await full.page.locator("header.toolbar").isVisible(), "toolbar hidden without viewport=1");
  await full.page.click("#play");
  await full.page.waitForFunction(() => document.getElementById("tick-label").textContent === "tick 4");
  await full.page.evaluate(() => {
    const scrubber = document.getElementById("scrubber");
    scrubber.value = "60";
    scrubber.dispatchEvent(new Event("change"));
  });
  await full.page.waitForFunction(() => document.getElementById("tick-label").textContent === "tick 60");
  expectClean("player page", full);

  const viewport = await visit(browser, `${base}?viewport=1`);
  await viewport.page.waitForSelector("#viewport canvas");
  check(await viewport.page.locator("header.toolbar").isHidden(), "viewport=1 shows the toolbar");
  check(await viewport.page.locator("footer.timeline").isHidden(), "viewport=1 shows the timeline");
  check(await viewport.page.locator("#viewport canvas").isVisible(), "viewport=1 hides the canvas");
  expectClean("player viewport", viewport);

  // The view's refused POST is the one error the page may log.
  const refusedTerminal = (message) =>
    message.location().url.endsWith("/api/terminals") && message.text().includes("403");
  const h5 = await visit(browser, await openRecording("clip.h5"), refusedTerminal);
  await h5.page.waitForSelector("#viewport iframe");
  // The frame's element shows before its document: look until the child's view is in it.
  const childView = () => h5.page.frames().find((frame) => frame.url().endsWith("/replay/external/replay/view"));
  for (const end = Date.now() + kWait; !childView() && Date.now() < end; ) await h5.page.waitForTimeout(100);
  const view = childView();
  check(view !== undefined, `no child view among ${h5.page.frames().map((frame) => frame.url())}`);
  if (view) {
    await view.waitForFunction(() => {
      const results = JSON.parse(document.getElementById("results").textContent || "{}");
      return results.live !== undefined && results.terminal !== undefined;
    });
    const results = JSON.parse(await view.textContent("#results"));
    check(results.live === "from the view", `the view's socket: ${JSON.stringify(results)}`);
  }
  const runtimes = await (await fetch(`http://127.0.0.1:${app.match[1]}/api/runtimes`)).json();
  check(runtimes.length === 0, `the view made a terminal: ${JSON.stringify(runtimes)}`);
  expectClean("HDF5 player", h5);
} catch (error) {
  failures.push(String(error.stack || error));
} finally {
  if (browser) await browser.close();
  // The app writes its runs until it has ended: the folder goes after it.
  if (app && app.child.exitCode === null && app.child.signalCode === null) {
    const ended = new Promise((resolve) => app.child.once("exit", resolve));
    app.child.kill("SIGINT");
    // Bounded: an app that ignores the interrupt is killed.
    const stuck = setTimeout(() => app.child.kill("SIGKILL"), 30000);
    await ended;
    clearTimeout(stuck);
  }
  spawnSync(zorvane, ["daemon", "stop"], { env, stdio: "ignore", timeout: 15000 });
  rmSync(world, { recursive: true, force: true, maxRetries: 5 });
}

if (failures.length) {
  for (const failure of failures) console.error(`FAILED: ${failure}`);
  process.exit(1);
}
console.log("browser pages: all checks passed");
