// What every browser test of the app's screens shares: a private world (ZORVANE_HOME, daemon
// directories, HOME), the real `zorvane app --port 0 --no-open`, headless Chromium, pages that
// gather console errors, page errors and every request's host, axe-core's checks in both colour
// schemes, and screenshots at two sizes in both schemes.
//   node <screen>.test.mjs ZORVANE_BIN SCREENSHOT_DIR [more]
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const kWait = 90000;
const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

export const failures = [];
// The host a request goes to; a blob: address is the page's own, its host that of its origin.
const hostOf = (url) => {
  const parsed = new URL(url);
  return parsed.protocol === "blob:" ? new URL(parsed.pathname).hostname : parsed.hostname;
};
export const check = (condition, message) => {
  if (!condition) failures.push(message);
};

// The text of the element `selector` (CSS) names, once it holds every one of `parts`: a page
// often draws an element before the answer that fills it. At the limit, the text it holds then
// ("" without the element), for the check that follows to report.
export async function textHolding(page, selector, parts, timeout = kWait) {
  const holds = ([s, wanted]) => {
    const text = document.querySelector(s)?.textContent;
    return text != null && wanted.every((part) => text.includes(part));
  };
  await page.waitForFunction(holds, [selector, parts], { timeout }).catch(() => {});
  return page.evaluate((s) => document.querySelector(s)?.textContent ?? "", selector);
}

export class World {
  constructor(name, extraEnv = {}) {
    this.name = name;
    this.dir = mkdtempSync(join(tmpdir(), `zorvane-${name}-`));
    this.root = join(this.dir, "root");
    mkdirSync(this.root);
    mkdirSync(join(this.dir, "home"));
    this.env = {
      ...process.env,
      ZORVANE_HOME: join(this.dir, "zorvane-home"),
      ZORVANE_DAEMON_RUNTIME_DIR: join(this.dir, "runtime"),
      ZORVANE_DAEMON_STATE_DIR: join(this.dir, "state"),
      HOME: join(this.dir, "home"),
      ZORVANE_CONTROL_URL: "http://127.0.0.1:9",
      ...extraEnv,
    };
    delete this.env.XDG_RUNTIME_DIR;
    delete this.env.XDG_STATE_HOME;
    for (const [key, value] of Object.entries(extraEnv)) if (value === undefined) delete this.env[key];
    this.app = null;
    this.browser = null;
  }

  // Starts the app (again, after a stop: on the same port when `port` is given).
  async startApp(zorvane, port = 0) {
    const args = ["app", "--port", String(port), "--no-open", ...(this.extraArgs ?? []), this.root];
    const child = spawn(zorvane, args, {
      env: this.env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.zorvane = zorvane;
    this.log = "";
    const match = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the app did not start: ${this.log}`)), 30000);
      child.stderr.on("data", (chunk) => {
        this.log += chunk;
        const found = this.log.match(/Zorvane app: http:\/\/[^:\s]+:(\d+)\n/);
        if (found) {
          clearTimeout(timer);
          resolve(found);
        }
      });
      child.on("exit", (code) => reject(new Error(`the app ended with ${code}: ${this.log}`)));
    });
    this.app = child;
    this.port = Number(match[1]);
    this.base = `http://127.0.0.1:${this.port}`;
    return this.base;
  }

  async stopApp() {
    if (!this.app) return;
    const ended = new Promise((resolve) => this.app.once("exit", resolve));
    this.app.kill("SIGINT");
    await ended;
    this.app = null;
  }

  async launch() {
    const args = ["--headless=new"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    this.browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
    return this.browser;
  }

  // A page in its own context (colour scheme and size), gathering what went wrong.
  // `before` sees the context before the page opens (to route its sockets, say).
  async page(path, { scheme = "light", width = 1280, height = 800, expected = () => false, before = async () => {} } = {}) {
    const context = await this.browser.newContext({ colorScheme: scheme, viewport: { width, height } });
    await before(context);
    const page = await context.newPage();
    page.setDefaultTimeout(kWait);
    const visit = { page, context, problems: [], hosts: new Set() };
    page.on("console", (message) => {
      if (message.type() === "error" && !expected(message)) visit.problems.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => visit.problems.push(`page error: ${error.message}`));
    page.on("request", (request) => visit.hosts.add(hostOf(request.url())));
    page.on("websocket", (socket) => visit.hosts.add(hostOf(socket.url())));
    await page.goto(`${this.base}${path}`);
    await page.waitForSelector("#root[data-status=ready]");
    return visit;
  }

  async fetch(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const answer = await fetch(`${this.base}${path}`, init);
    const text = await answer.text();
    return { status: answer.status, body: text ? JSON.parse(text) : null };
  }

  zorvaneRun(args) {
    return spawnSync(this.zorvane, args, { env: this.env, encoding: "utf8", timeout: 60000 });
  }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    await this.stopApp().catch(() => {});
    if (this.zorvane) spawnSync(this.zorvane, ["daemon", "stop"], { env: this.env, stdio: "ignore", timeout: 15000 });
    // A child of the daemon may still be ending: a file it writes meanwhile is removed on a retry.
    rmSync(this.dir, { recursive: true, force: true, maxRetries: 5 });
  }
}

export function expectClean(name, visit) {
  check(visit.problems.length === 0, `${name}: ${visit.problems.join("; ")}`);
  const elsewhere = [...visit.hosts].filter((host) => host !== "127.0.0.1" && host !== "localhost");
  check(elsewhere.length === 0, `${name}: requests to ${elsewhere.join(", ")}`);
}

// axe-core's rules on names, labels, roles and contrast, in the page as it is now.
export async function expectAccessible(name, visit) {
  const { page } = visit;
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
    });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  check(violations.length === 0, `${name}: axe found ${violations.join("; ")}`);
}

// Shows `path` in both colour schemes at 1280×800 and 390×844: a screenshot of each, checked by
// axe; `prepare` brings the page to the state worth showing.
export async function screens(world, shotDir, name, path, prepare = async () => {}) {
  mkdirSync(shotDir, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    for (const [width, height] of [
      [1280, 800],
      [390, 844],
    ]) {
      const visit = await world.page(path, { scheme, width, height });
      await prepare(visit.page);
      await visit.page.screenshot({ path: join(shotDir, `${name}-${width}x${height}-${scheme}.png`) });
      await expectAccessible(`${name} ${scheme} ${width}`, visit);
      expectClean(`${name} ${scheme} ${width}`, visit);
      await visit.context.close();
    }
  }
}

// Runs the test body, then reports and exits.
export async function main(name, body) {
  const worlds = [];
  try {
    await body(worlds);
  } catch (error) {
    failures.push(String(error.stack || error));
  } finally {
    for (const world of worlds) await world.close();
  }
  if (failures.length) {
    for (const failure of failures) console.error(`FAILED: ${failure}`);
    for (const world of worlds) if (world.log) console.error(`--- app log of ${world.name}:\n${world.log.slice(-4000)}`);
    process.exit(1);
  }
  console.log(`${name}: all checks passed`);
}
