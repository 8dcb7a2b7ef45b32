// Agents' transcripts against the real app: the timeline of an agent of each dialect (Claude,
// Codex, Kimi) with its tool call and the image the tool returned, reached from the run's detail
// in place; a .jsonl file under the root opened by its path; a path that is no transcript shown
// in the server's words.
//   node transcripts.test.mjs ZORVANE_BIN SCREENSHOT_DIR SOURCE_DIR
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { registerRun } from "./daemon.mjs";
import { check, expectAccessible, expectClean, main, screens, World } from "./harness.mjs";

const [zorvane, shots, source] = process.argv.slice(2);
const { writeRun } = await import(join(source, "tests/app/fixtures/runs/runs.mjs"));

const imageLoaded = (page, selector) =>
  page.waitForFunction((s) => {
    const img = document.querySelector(s);
    return img && img.complete && img.naturalWidth > 0;
  }, selector);

await main("browser transcripts", async (worlds) => {
  const world = new World("transcripts");
  worlds.push(world);
  await world.startApp(zorvane);
  await world.launch();
  const runFile = writeRun(world.root, { logLines: 10 });
  const worker = spawn("sleep", ["600"], { stdio: "ignore" });
  try {
    await registerRun(world, "r1", runFile, worker.pid);
    // A transcript outside any run, named after the folder two above it.
    const loose = join(world.root, "agents", "scout", "sessions", "session.jsonl");
    mkdirSync(dirname(loose), { recursive: true });
    copyFileSync(join(dirname(runFile), "transcripts", "claude.jsonl"), loose);

    const visit = await world.page("/transcripts", {
      // The refused path below answers 400, which Chromium reports on the console.
      expected: (message) => message.text().includes("status of 400"),
    });
    const { page } = visit;
    await page.waitForSelector("text=No transcript open");

    // Each dialect, reached from the run's detail by its link, without loading the page again.
    await page.evaluate(() => (window.__samePage = true));
    for (const [agent, said, tool] of [["Claude", "Claude looks at the grid", "Screenshot"], ["Codex", "Codex looks at the grid", "screenshot"], ["Kimi", "Kimi looks at the grid", "screenshot"]]) {
      await page.click('nav >> text=Runs');
      await page.click('[data-run="r1"] a');
      await page.click(`text=Transcript of ${agent}`);
      await page.waitForSelector(`[data-transcript-agent="${agent.toLowerCase()}"]`);
      check(await page.evaluate(() => window.__samePage === true), `${agent}: the page was loaded again`);
      check(new URL(page.url()).pathname === "/transcripts", `${agent}: at ${page.url()}`);
      await page.waitForSelector(`[data-role="assistant"] >> text=${said}`);
      await page.waitForSelector(`[data-tool] summary >> text=${tool}`);
      const img = "img[data-transcript-image]";
      await imageLoaded(page, img);
      const src = await page.getAttribute(img, "src");
      check(src.startsWith("/api/transcript-image?run="), `${agent}: image from ${src}`);
      const size = await page.$eval(img, (i) => [i.naturalWidth, i.naturalHeight].join("x"));
      check(size === "24x16", `${agent}: image of ${size}`);
    }
    await expectAccessible("transcripts, kimi", visit);

    // Chosen in the picker: a run, then one of its agents.
    await page.click('nav >> text=Transcripts');
    await page.waitForSelector("text=No transcript open");
    await page.getByLabel("Run", { exact: true }).selectOption({ label: "gridworld · first try" });
    await page.getByLabel("Agent", { exact: true }).selectOption({ label: "Codex" });
    await page.waitForSelector('[data-transcript-agent="codex"]');
    await page.waitForSelector('[data-role="assistant"] >> text=Codex looks at the grid');

    // A file under the root, by its path.
    await page.getByLabel("Transcript file under the root").fill("agents/scout/sessions/session.jsonl");
    await page.click("button >> text=Open");
    await page.waitForSelector('[data-transcript-agent="scout"]');
    await imageLoaded(page, "img[data-transcript-image]");
    const src = await page.getAttribute("img[data-transcript-image]", "src");
    check(src.startsWith("/api/agent-session-image?path=agents%2Fscout%2Fsessions%2Fsession.jsonl"), `image from ${src}`);

    // Not a transcript: the server's words.
    await page.getByLabel("Transcript file under the root").fill("worlds/gridworld/world.toml");
    await page.click("button >> text=Open");
    await page.waitForSelector('[role="alert"] >> text=agent session path must point to a .jsonl file');
    expectClean("transcripts", visit);
    await visit.context.close();

    await screens(world, shots, "transcripts", `/transcripts?run=${encodeURIComponent(runFile)}&agent=claude`, (p) =>
      p.waitForSelector("img[data-transcript-image]").then(() => imageLoaded(p, "img[data-transcript-image]")),
    );
  } finally {
    worker.kill();
  }
});
