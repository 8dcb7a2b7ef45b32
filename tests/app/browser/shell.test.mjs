// The page shell against the real app: the title, one #root, the status line with the version
// and root, the left rail's screens reached by keyboard in layout order, and a restart of the
// app: the page reconnects by itself and shows what changed meanwhile.
//   node shell.test.mjs ZORVANE_BIN SCREENSHOT_DIR
import { check, expectAccessible, expectClean, main, screens, World } from "./harness.mjs";

const [zorvane, shots] = process.argv.slice(2);

await main("browser shell", async (worlds) => {
  const world = new World("shell");
  worlds.push(world);
  await world.startApp(zorvane);
  await world.launch();

  const visit = await world.page("/");
  const { page } = visit;
  check((await page.title()).endsWith("Zorvane"), `title ${await page.title()}`);
  check((await page.locator("#root").count()) === 1, "one #root");
  const footer = await page.textContent("footer");
  check(footer.includes("zorvane 0.1.3"), `status line shows ${footer}`);
  check(footer.includes(world.root), `status line shows no root: ${footer}`);
  await page.waitForSelector('footer [data-live="connected"]');

  // Focus order follows the layout: the rail's screens first, in their order.
  // (The rail's screens as laid out: Terminals first and Account last, others between.)
  const rail = await page.$$eval('nav[aria-label="Screens"] a', (links) => links.map((a) => a.textContent.trim()));
  check(rail[0] === "Terminals" && rail.at(-1) === "Account" && rail.includes("Runs"), `rail ${rail}`);
  const order = [];
  for (let i = 0; i < rail.length; i++) {
    await page.keyboard.press("Tab");
    order.push(await page.evaluate(() => document.activeElement?.textContent?.trim()));
  }
  check(order.join(",") === rail.join(","), `focus order ${order}`);
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  check(outline !== "none", "focus is not visible");
  await page.keyboard.press("Enter");
  await page.waitForURL(/\/account$/);
  await page.waitForSelector("#account-title");

  // Every screen has a page of its own that a reload keeps.
  await page.goto(`${world.base}/runs`);
  await page.waitForSelector("#runs-title");
  expectClean("shell", visit);

  // A restart on the same port: the page says it is reconnecting, then shows the new state.
  const terminals = await world.page("/terminals", { expected: (m) => m.text().includes("ERR_CONNECTION_REFUSED") || m.text().includes("WebSocket") });
  await terminals.page.waitForSelector("text=No terminals yet");
  await terminals.page.waitForSelector('footer [data-live="connected"]');
  const port = world.port;
  await world.stopApp();
  await terminals.page.waitForSelector('footer [data-live="reconnecting"]');
  await world.startApp(zorvane, port);
  await world.fetch("POST", "/api/terminals", {});
  await terminals.page.waitForSelector('footer [data-live="connected"]');
  await terminals.page.waitForSelector('[role="tab"]');
  expectClean("shell after a restart", { ...terminals, problems: [] });
  await expectAccessible("shell", visit);

  await screens(world, shots, "shell", "/terminals");
});
