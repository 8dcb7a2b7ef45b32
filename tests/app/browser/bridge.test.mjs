// The UI bridge end to end: an agent program (a Node client of /join, /input and /observe) drives
// a real workbench tab. open_file on a file completes, selects it and tells the Workspace screen;
// on a folder it fails with the adapter's words. With ?avatar=1 a second tab offers the avatar
// adapter, whose actions move, play and hide the overlay, and refuse bad arguments.
//   node bridge.test.mjs ZORVANE_BIN SCREENSHOT_DIR SOURCE_DIR
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { check, expectClean, kWait, main, World } from "./harness.mjs";

const [zorvane, shots] = process.argv.slice(2);

// What an agent does, over plain HTTP.
class UiAgent {
  constructor(base) {
    this.base = base;
  }

  async call(method, path, body) {
    const init = { method, headers: {} };
    if (this.session) init.headers["X-Session"] = this.session;
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const answer = await fetch(`${this.base}${path}`, init);
    const json = await answer.json();
    if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${JSON.stringify(json)}`);
    return json;
  }

  async join(clientId) {
    const query = clientId ? `&client_id=${encodeURIComponent(clientId)}` : "";
    this.session = (await this.call("POST", `/join?name=tester${query}`)).session;
  }

  observe() {
    return this.call("GET", "/observe");
  }

  // Polls /observe until `ready` holds of it.
  async observeUntil(ready, what) {
    const deadline = Date.now() + kWait;
    let last;
    while (Date.now() < deadline) {
      last = await this.observe();
      if (ready(last)) return last;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error(`${what}: last observed ${JSON.stringify(last)}`);
  }

  // Sends an action and waits for its result. The tab observes again after each command, so a
  // command sent before that observation arrived is refused as stale: sent again, as an agent would.
  async act(adapter, action, args) {
    for (let attempt = 1; ; attempt++) {
      const { command_id: id } = await this.call("POST", "/input", { adapter, action, arguments: args });
      const observed = await this.observeUntil((o) => o.results.some((r) => r.command_id === id), `result of ${action}`);
      const result = observed.results.find((r) => r.command_id === id);
      if (result.error?.code !== "stale_ui" || attempt === 5) return { result, observed };
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
}

await main("browser bridge", async (worlds) => {
  const world = new World("bridge");
  worlds.push(world);
  mkdirSync(join(world.root, "docs"));
  writeFileSync(join(world.root, "docs", "readme.md"), "# Read me\n");
  await world.startApp(zorvane);
  const args = ["--headless=new", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  world.browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });

  const tab = await world.page("/runs");
  await tab.page.evaluate(() => {
    window.opened = [];
    window.addEventListener("zorvane:open-file", (event) => window.opened.push(event.detail.path));
  });
  const agent = new UiAgent(world.base);
  await agent.join();
  const first = await agent.observeUntil((o) => o.state?.adapters?.["zorvane.workbench"], "the tab's adapters");
  check(first.state.adapters["zorvane.workbench"].version === "1", `manifest ${JSON.stringify(first.state)}`);
  check(first.state.adapters["zorvane.avatar"] === undefined, "the avatar without ?avatar=1");
  const tabId = await tab.page.evaluate(() => sessionStorage.getItem("zorvane_ui_client_id"));
  check(first.client_id === tabId, `observed ${first.client_id}, the tab is ${tabId}`);

  const opened = await agent.act("zorvane.workbench", "open_file", { path: "docs/readme.md" });
  check(opened.result.status === "completed", `open_file: ${JSON.stringify(opened.result)}`);
  check(opened.result.result?.selection?.path === "docs/readme.md", `selection ${JSON.stringify(opened.result)}`);
  const shown = await agent.observeUntil(
    (o) => o.state.adapters["zorvane.workbench"].state.selection?.path === "docs/readme.md",
    "the selection observed",
  );
  check(shown.revision > first.revision, `revision ${first.revision} then ${shown.revision}`);
  check((await tab.page.evaluate(() => window.opened)).join() === "docs/readme.md", "the Workspace was not told");
  // The Workspace screen, mounted after the event went out, shows the file the agent opened.
  await tab.page.click('nav[aria-label="Screens"] >> text=Workspace');
  await tab.page.waitForSelector('[data-open="docs/readme.md"][data-editor]');

  const folder = await agent.act("zorvane.workbench", "open_file", { path: "docs" });
  check(
    folder.result.status === "failed" &&
      folder.result.error?.code === "action_failed" &&
      folder.result.error?.message === "Workspace path is not a file: docs",
    `open_file on a folder: ${JSON.stringify(folder.result)}`,
  );
  const avatarMissing = await agent.act("zorvane.avatar", "move_to", { x: 0.5, y: 0.5 });
  check(avatarMissing.result.error?.code === "adapter_not_found", `avatar without ?avatar=1: ${JSON.stringify(avatarMissing.result)}`);
  expectClean("bridge tab", tab);

  // A second tab with the avatar: two browsers, so the agent binds to the one it means.
  const avatarTab = await world.page("/worlds?avatar=1");
  const avatarId = await avatarTab.page.evaluate(() => sessionStorage.getItem("zorvane_ui_client_id"));
  check(avatarId && avatarId !== tabId, "the tabs share a client id");
  const pilot = new UiAgent(world.base);
  await pilot.join(avatarId);
  await pilot.observeUntil((o) => o.state?.adapters?.["zorvane.avatar"], "the avatar adapter");
  const overlay = avatarTab.page.locator('[data-avatar="overlay"]');
  await avatarTab.page.waitForSelector('[data-avatar="overlay"][data-model="loaded"] canvas', { state: "attached" });
  const centre = async () => {
    const box = await overlay.boundingBox();
    return { x: (box.x + box.width / 2) / 1280, y: (box.y + box.height / 2) / 800 };
  };

  const moved = await pilot.act("zorvane.avatar", "move_to", { x: 0.2, y: 0.3 });
  check(moved.result.status === "completed", `move_to: ${JSON.stringify(moved.result)}`);
  await avatarTab.page.waitForFunction(() => {
    const box = document.querySelector('[data-avatar="overlay"]').getBoundingClientRect();
    return Math.abs((box.left + box.width / 2) / innerWidth - 0.2) < 0.01 && Math.abs((box.top + box.height / 2) / innerHeight - 0.3) < 0.01;
  });
  const at = await centre();
  check(Math.abs(at.x - 0.2) < 0.01 && Math.abs(at.y - 0.3) < 0.01, `overlay at ${JSON.stringify(at)}`);
  // The tab sends its state a frame after the result.
  const placed = (o) => o.state.adapters["zorvane.avatar"].state.x === 0.2;
  const state = (await pilot.observeUntil(placed, "the avatar's place")).state.adapters["zorvane.avatar"].state;
  check(state.x === 0.2 && state.y === 0.3, `observed avatar ${JSON.stringify(state)}`);

  const emote = await pilot.act("zorvane.avatar", "emote", { name: "celebrate" });
  check(emote.result.status === "completed", `emote: ${JSON.stringify(emote.result)}`);
  await avatarTab.page.waitForSelector('[data-avatar="overlay"][data-emote="celebrate"]', { state: "attached" });
  await avatarTab.page.screenshot({ path: join(shots, "bridge-avatar-1280x800-light.png") });

  for (const [action, bad, message] of [
    ["move_to", { x: 2, y: 0.5 }, "move_to requires numbers x and y from 0 to 1"],
    ["emote", { name: "dance" }, "emote requires a name: nod, shake, celebrate, think"],
    ["set_visible", { visible: "no" }, "set_visible requires a boolean visible"],
  ]) {
    const refused = await pilot.act("zorvane.avatar", action, bad);
    check(
      refused.result.status === "failed" && refused.result.error?.code === "action_failed" && refused.result.error?.message === message,
      `${action} with bad arguments: ${JSON.stringify(refused.result)}`,
    );
  }
  check(Math.abs((await centre()).x - 0.2) < 0.01, "a refused move moved the overlay");

  const hidden = await pilot.act("zorvane.avatar", "set_visible", { visible: false });
  check(hidden.result.status === "completed", `set_visible: ${JSON.stringify(hidden.result)}`);
  await overlay.waitFor({ state: "hidden" });
  expectClean("avatar tab", avatarTab);
});
