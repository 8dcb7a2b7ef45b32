// Terminals against the real app and daemon terminals running bash: create and type, the size
// follows the window, control keys reach the shell, a reload resumes without repeating output,
// watch-only refuses typing, stop; a folder outside the root gets its refusal in place.
//   node terminals.test.mjs ZORVANE_BIN SCREENSHOT_DIR
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { check, expectAccessible, expectClean, main, screens, World } from "./harness.mjs";

const [zorvane, shots] = process.argv.slice(2);

// The terminal's text as xterm shows it, line by line.
const screenText = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".xterm-rows > div")].map((row) => row.textContent.replace(/\s+$/, "")).join("\n"),
  );

async function waitForText(page, pattern, what) {
  try {
    await page.waitForFunction(
      (source) => {
        const text = [...document.querySelectorAll(".xterm-rows > div")].map((row) => row.textContent).join("\n");
        return new RegExp(source[0], source[1]).test(text);
      },
      [pattern.source, pattern.flags],
      { timeout: 60000 },
    );
  } catch {
    throw new Error(`${what}: the terminal shows\n${await screenText(page)}`);
  }
}

const count = (text, needle) => text.split(needle).length - 1;

await main("browser terminals", async (worlds) => {
  const world = new World("terminals", { SHELL: "/bin/bash", PS1: "$ " });
  worlds.push(world);
  mkdirSync(join(world.root, "sub"));
  await world.startApp(zorvane);
  await world.launch();

  // The refused creation below is the one error the page may log.
  const visit = await world.page("/terminals", {
    expected: (m) => m.location().url.endsWith("/api/terminals") && m.text().includes("403"),
  });
  const { page } = visit;
  await page.waitForSelector("text=No terminals yet");

  // A folder outside the root: the server's refusal shows beside the form.
  await page.fill("#terminal-cwd", "/");
  await page.click("text=New terminal");
  const refusal = await page.locator("#terminal-create-error").textContent();
  const direct = await world.fetch("POST", "/api/terminals", { cwd: "/" });
  check(direct.status === 403 && refusal === direct.body.error, `refusal shown as ${refusal}, server said ${JSON.stringify(direct)}`);

  await page.fill("#terminal-cwd", "sub");
  await page.click("text=New terminal");
  await page.waitForSelector('[data-terminal][data-connected="true"]');
  await page.click(".xterm");
  await page.keyboard.type("echo hi-$((40+2))\n");
  await waitForText(page, /hi-42/, "echo");
  await page.keyboard.type("pwd\n");
  await waitForText(page, /root\/sub/, "pwd");

  // The size follows the window.
  const size = () => page.$eval("[data-terminal]", (e) => `${e.dataset.rows} ${e.dataset.cols}`);
  const before = await size();
  await page.setViewportSize({ width: 900, height: 500 });
  await page.waitForFunction((old) => {
    const e = document.querySelector("[data-terminal]");
    return `${e.dataset.rows} ${e.dataset.cols}` !== old;
  }, before);
  const after = await size();
  await page.keyboard.type("clear; stty size\n");
  await waitForText(page, new RegExp(`^${after}$`, "m"), `stty size for ${after} (${before} before)`);

  // Ctrl-C, the arrows and Tab reach the shell.
  await page.keyboard.type("sleep 100");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Control+c");
  await page.keyboard.type("echo after-int\n");
  await waitForText(page, /^after-int$/m, "Ctrl-C");
  await page.keyboard.type("echo up-arrow\n");
  await waitForText(page, /^up-arrow$/m, "echo");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => {
    const text = [...document.querySelectorAll(".xterm-rows > div")].map((row) => row.textContent).join("\n");
    return (text.match(/^up-arrow\s*$/gm) || []).length >= 2;
  });
  await page.keyboard.type("echo tabbed > only-file-here.txt\n");
  await page.keyboard.type("cat only-file-h");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await waitForText(page, /^tabbed$/m, "Tab completion");

  // A reload attaches again and shows the output once.
  await page.keyboard.type("echo mark-$((6*7))-once\n");
  await waitForText(page, /mark-42-once/, "mark");
  await page.reload();
  await page.waitForSelector('[data-terminal][data-connected="true"]');
  await waitForText(page, /mark-42-once/, "after a reload");
  await page.waitForTimeout(500); // catch-up output, if it were repeated, arrives with the attach
  const reloaded = await screenText(page);
  check(count(reloaded, "mark-42-once") === 1, `after a reload the output repeats:\n${reloaded}`);

  // F6 leaves the terminal for its tab.
  await page.click(".xterm");
  await page.keyboard.press("F6");
  check((await page.evaluate(() => document.activeElement?.getAttribute("role"))) === "tab", "F6 did not leave the terminal");

  // Watch only: typing reaches nothing.
  await page.click("text=Watch only");
  await page.waitForSelector('[data-terminal][data-connected="true"]');
  await page.click(".xterm");
  await page.keyboard.type("echo typed-while-watching\n");
  await page.waitForTimeout(1000); // nothing may arrive: give it the time it would take
  check(!(await screenText(page)).includes("typed-while-watching"), "watch-only typed into the shell");
  await page.click("text=Type here");
  await page.waitForSelector('[data-terminal][data-connected="true"]');

  await expectAccessible("terminals", visit);
  await screens(world, shots, "terminals", "/terminals", async (p) => {
    await p.click('[role="tab"]');
    await p.waitForSelector('[data-terminal][data-connected="true"]');
    await p.waitForFunction(() => document.querySelector(".xterm-rows")?.textContent.includes("mark"));
  });

  // Stop: the terminal leaves the list.
  await page.click("text=Stop");
  await page.waitForSelector("text=No terminals yet");
  const left = await world.fetch("GET", "/api/runtimes");
  check(left.body.length === 0, `stopped terminal still listed: ${JSON.stringify(left.body)}`);
  expectClean("terminals", visit);
});
