// Terminals against the real app and daemon terminals running bash: create and type, the size
// follows the window, control keys reach the shell, a second smaller viewer of the same terminal
// redraws the larger one and says so, a reload resumes without repeating output, 24-bit and
// 16-colour cells are drawn in their colours without a policy violation, tabs are named after
// their runtimes, watch-only refuses typing, stop; a folder outside the root gets its refusal in
// place.
//   node terminals.test.mjs ZORVANE_BIN SCREENSHOT_DIR
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { check, expectAccessible, expectClean, main, screens, World } from "./harness.mjs";

const [zorvane, shots] = process.argv.slice(2);

// The terminal's text as xterm shows it, line by line: the cells are drawn on a canvas, and the
// rows' text is in the terminal's accessibility tree.
const kRows = ".xterm-accessibility-tree > div";
const screenText = (page) =>
  page.evaluate((rows) => [...document.querySelectorAll(rows)].map((row) => row.textContent.replace(/\s+$/, "")).join("\n"), kRows);

async function waitForText(page, pattern, what) {
  try {
    await page.waitForFunction(
      ([source, flags, rows]) => {
        const text = [...document.querySelectorAll(rows)].map((row) => row.textContent).join("\n");
        return new RegExp(source, flags).test(text);
      },
      [pattern.source, pattern.flags, kRows],
      { timeout: 60000 },
    );
  } catch {
    throw new Error(`${what}: the terminal shows\n${await screenText(page)}`);
  }
}

const count = (text, needle) => text.split(needle).length - 1;

// How many pixels of the terminal's drawn cells are within 8 of each of `colours` ([r, g, b]),
// read from a screenshot of the element.
async function colourCounts(page, colours) {
  const png = (await page.locator("[data-terminal] .xterm-screen").screenshot()).toString("base64");
  return page.evaluate(
    async ([data, wanted]) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const image = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = new OffscreenCanvas(image.width, image.height);
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, image.width, image.height).data;
      const counts = wanted.map(() => 0);
      for (let at = 0; at < pixels.length; at += 4) {
        wanted.forEach(([r, g, b], i) => {
          if (Math.abs(pixels[at] - r) <= 8 && Math.abs(pixels[at + 1] - g) <= 8 && Math.abs(pixels[at + 2] - b) <= 8) counts[i] += 1;
        });
      }
      return counts;
    },
    [png, colours],
  );
}

// The terminal's size as the page shows it ("rows cols").
const sizeOf = (page) => page.$eval("[data-terminal]", (e) => `${e.dataset.rows} ${e.dataset.cols}`);
const sizeNotice = (page) => page.evaluate(() => document.querySelector("[data-size-notice]")?.textContent ?? "");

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
  const size = () => sizeOf(page);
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
  await page.waitForFunction((rows) => {
    const text = [...document.querySelectorAll(rows)].map((row) => row.textContent).join("\n");
    return (text.match(/^up-arrow\s*$/gm) || []).length >= 2;
  }, kRows);
  await page.keyboard.type("echo tabbed > only-file-here.txt\n");
  await page.keyboard.type("cat only-file-h");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await waitForText(page, /^tabbed$/m, "Tab completion");

  // A second, smaller viewer attaches: the terminal takes its size, and the larger viewer shows
  // the terminal's screen at that size, nothing of the wider and longer text it showed before,
  // and says who set the size.
  const large = (await size()).split(" ").map(Number);
  const zeros = large[1] - 12;
  await page.keyboard.type(`clear; for i in $(seq 1 ${large[0] + 10}); do printf 'wide-%03d-%0${zeros}d\\n' $i 0; done\n`);
  await waitForText(page, new RegExp(`^wide-${String(large[0] + 10).padStart(3, "0")}-0{${zeros}}$`, "m"), "the wide lines");
  const other = await world.page("/terminals", { width: 560, height: 420 });
  await other.page.click('[role="tab"]');
  await other.page.waitForSelector('[data-terminal][data-connected="true"]');
  const [rows, cols] = (await sizeOf(other.page)).split(" ").map(Number);
  check(rows < large[0] && cols < large[1], `the second viewer (${rows} ${cols}) is not smaller than the first (${large})`);
  try {
    await page.waitForFunction(
      ([selector, rows, cols]) => {
        const lines = [...document.querySelectorAll(selector)].map((row) => row.textContent.replace(/\s+$/, ""));
        const notice = document.querySelector("[data-size-notice]")?.textContent ?? "";
        return (
          notice.includes(`${cols} × ${rows}`) &&
          lines.some((line) => line.startsWith("wide-")) &&
          lines.every((line, at) => line.length <= cols && (at < rows || line === ""))
        );
      },
      [kRows, rows, cols],
    );
  } catch {
    throw new Error(`the larger viewer was not redrawn at ${rows} ${cols} with its notice ("${await sizeNotice(page)}"):\n${await screenText(page)}`);
  }
  check((await sizeNotice(other.page)) === "", `the viewer that set the size is told another did: ${await sizeNotice(other.page)}`);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, "terminals-larger-viewer-900x500-light.png") });
  // Typing takes the size back: the notice moves to the smaller viewer.
  await page.keyboard.type("clear; stty size\n");
  await waitForText(page, new RegExp(`^${large.join(" ")}$`, "m"), "stty size after typing in the larger viewer");
  await page.waitForFunction(() => document.querySelector("[data-size-notice]")?.textContent === "");
  await other.page.waitForFunction((text) => document.querySelector("[data-size-notice]")?.textContent.includes(text), `${large[1]} × ${large[0]}`);
  await other.page.screenshot({ path: join(shots, "terminals-smaller-viewer-560x420-light.png") });
  expectClean("a second viewer", other);
  await other.context.close();

  // A reload attaches again and shows the output once.
  await page.keyboard.type("echo mark-$((6*7))-once\n");
  await waitForText(page, /mark-42-once/, "mark");
  await page.reload();
  await page.waitForSelector('[data-terminal][data-connected="true"]');
  await waitForText(page, /mark-42-once/, "after a reload");
  await page.waitForTimeout(500); // catch-up output, if it were repeated, arrives with the attach
  const reloaded = await screenText(page);
  check(count(reloaded, "mark-42-once") === 1, `after a reload the output repeats:\n${reloaded}`);

  // A 24-bit background and one of the 16 colours (the theme's green, xterm's default) are drawn
  // in their colours, and the page's policy refuses nothing on the way.
  await page.click(".xterm");
  await page.keyboard.type("printf '\\e[48;2;255;0;0m RED-%s \\e[0m \\e[42m GREEN-%s \\e[0m\\n' $((1+1)) $((2+2))\n");
  await waitForText(page, /RED-2 +GREEN-4/, "the coloured cells");
  let counts = [0, 0];
  for (let tries = 0; tries < 50 && !(counts[0] > 100 && counts[1] > 100); tries += 1) {
    counts = await colourCounts(page, [
      [255, 0, 0],
      [0x4e, 0x9a, 0x06],
    ]);
  }
  check(counts[0] > 100, `no 24-bit red drawn (${counts[0]} pixels)`);
  check(counts[1] > 100, `no 16-colour green drawn (${counts[1]} pixels)`);
  const refused = visit.problems.filter((problem) => /Content Security Policy/i.test(problem));
  check(refused.length === 0, `the policy refused: ${refused.slice(0, 3).join("; ")}`);

  // Tabs are named after their runtimes: a given name, or the default with the short id; the
  // program's window title beside it.
  const named = await world.fetch("POST", "/api/terminals", { title: "builds" });
  check(named.status === 201, `named terminal: ${JSON.stringify(named)}`);
  await page.keyboard.type("printf '\\e]0;window-%s\\a' $((3*3))\n");
  const first = await page.$eval('[role="tab"][aria-selected="true"]', (tab) => tab.dataset.runtime);
  await page.waitForFunction(
    ([id, short]) => {
      const names = [...document.querySelectorAll('[role="tab"]')].map((tab) => tab.textContent);
      const mine = document.querySelector(`[role="tab"][data-runtime="${id}"]`)?.textContent ?? "";
      return names.some((name) => name.startsWith("builds")) && mine.startsWith(`Terminal ${short}`) && mine.includes("window-9");
    },
    [first, first.slice(0, 8)],
  );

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
    await p.click(`[role="tab"][data-runtime="${first}"]`);
    await p.waitForSelector('[data-terminal][data-connected="true"]');
    await p.waitForFunction(() => document.querySelector(".xterm-accessibility-tree")?.textContent.includes("GREEN-4"));
  });
  const stopped = await world.fetch("DELETE", `/api/terminals/${named.body.runtime_id}`);
  check(stopped.status < 300, `stopping the named terminal: ${JSON.stringify(stopped)}`);
  await page.waitForFunction(() => document.querySelectorAll('[role="tab"]').length === 1);

  // Stop asks first: cancelled, the terminal stays; confirmed, it leaves the list.
  await page.click('button:has-text("Stop")');
  await page.waitForSelector("dialog[open] >> text=Its program ends");
  await page.click('dialog[open] button:has-text("Cancel")');
  await page.waitForSelector("dialog[open]", { state: "detached" });
  check((await world.fetch("GET", "/api/runtimes")).body.length === 1, "a cancelled stop stopped the terminal");
  await page.click('button:has-text("Stop")');
  await page.click('dialog[open] button:has-text("Stop")');
  await page.waitForSelector("text=No terminals yet");
  const left = await world.fetch("GET", "/api/runtimes");
  check(left.body.length === 0, `stopped terminal still listed: ${JSON.stringify(left.body)}`);
  expectClean("terminals", visit);
});
