// Agents' transcripts against the real app: the timeline of an agent of each dialect (Claude,
// Codex, Kimi) with its tool call and the image the tool returned, reached from the run's detail
// in place; a .jsonl file under the root opened by its path; a path that is no transcript shown
// in the server's words; the assistant's Markdown rendered as the Agents screen renders it, its
// HTML inert; ticks only on a world's clock.
//   node transcripts.test.mjs ZORVANE_BIN SCREENSHOT_DIR SOURCE_DIR
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { registerRun } from "./daemon.mjs";
import { check, expectAccessible, expectClean, main, screens, World } from "./harness.mjs";

const [zorvane, shots, source] = process.argv.slice(2);
const { writeRun } = await import(join(source, "tests/app/fixtures/runs/runs.mjs"));

// A session without a world: its run names an agent whose reply is Markdown with HTML in it.
const kReply = [
  "Here is **the plan** and `code`:",
  "",
  "```sh",
  "make all",
  "```",
  "",
  "<script>window.__ranFromTranscript = 1</script>",
  '<img src="x" onerror="window.__ranFromTranscript = 2"> <b>raw bold</b>',
].join("\n");
function writeSessionRun(root) {
  const runDir = join(root, "sessions", "s1");
  mkdirSync(join(runDir, "transcripts"), { recursive: true });
  const line = (role, at, text) =>
    JSON.stringify({ type: role, timestamp: at, uuid: `${role}-1`, message: { role, content: [{ type: "text", text }] } });
  writeFileSync(
    join(runDir, "transcripts", "helper.jsonl"),
    [line("user", "2026-01-02T03:04:05.000Z", "Say **hello** as typed"), line("assistant", "2026-01-02T03:04:09.000Z", kReply)].join("\n") + "\n",
  );
  const runFile = join(runDir, "run.json");
  writeFileSync(
    runFile,
    JSON.stringify({ schema: "zorvane.run", schema_version: 2, id: "s1", name: "a session", outcome: "success",
      started_at: "2026-01-02T03:04:05Z", agents: [{ id: "helper", name: "Helper", backend: "claude", status: "done",
        transcripts: ["transcripts/helper.jsonl"] }] }),
  );
  return runFile;
}

const entryHeads = (page) => page.$$eval("[data-entry] > div:first-child", (heads) => heads.map((head) => head.textContent));
// Once the run list (which tells a world's run) is in: the picker offers the run named `name`.
const runsLoaded = (page, name) =>
  page.waitForFunction((label) => [...document.querySelectorAll("option")].some((o) => o.textContent.endsWith(label)), name);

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

    // A world's run shows each entry's tick; a session without a world shows its time alone, and
    // its assistant's Markdown as Markdown: HTML in it stays text and runs nothing.
    const ticked = await world.page(`/transcripts?run=${encodeURIComponent(runFile)}&agent=claude`);
    await ticked.page.waitForSelector('[data-role="assistant"] >> text=Claude looks at the grid');
    await ticked.page.waitForFunction(() =>
      [...document.querySelectorAll("[data-entry] > div:first-child")].every((head) => /tick \d/.test(head.textContent)),
    );
    await ticked.context.close();
    const sessionRun = writeSessionRun(world.root);
    await registerRun(world, "s1", sessionRun, worker.pid);
    const session = await world.page(`/transcripts?run=${encodeURIComponent(sessionRun)}&agent=helper`);
    await runsLoaded(session.page, "a session");
    const said = session.page.locator('[data-role="assistant"]');
    await said.locator("strong >> text=the plan").waitFor();
    check((await said.locator("pre code").textContent()).includes("make all"), "the fence is no code block");
    const reply = await said.textContent();
    check(!reply.includes("**") && !reply.includes("```"), `raw Markdown shown: ${reply}`);
    check(reply.includes("<script>") && reply.includes("<b>raw bold</b>"), `HTML not shown as text: ${reply}`);
    check((await said.locator("script, img, b").count()) === 0, "HTML of the reply became elements");
    check((await session.page.evaluate(() => window.__ranFromTranscript)) === undefined, "the reply's HTML ran");
    const asked = await session.page.textContent('[data-role="user"]');
    check(asked.includes("Say **hello** as typed"), `the user's words changed: ${asked}`);
    const heads = await entryHeads(session.page);
    check(heads.length === 2 && heads.every((head) => /\d\d:\d\d:\d\d/.test(head) && !head.includes("tick")), `session: ${heads}`);
    await expectAccessible("transcripts, a session's Markdown", session);
    expectClean("transcripts, a session's Markdown", session);
    await session.context.close();
    // Opened by its path: no world either.
    const byPath = await world.page(`/transcripts?path=${encodeURIComponent("agents/scout/sessions/session.jsonl")}`);
    await byPath.page.waitForSelector('[data-role="assistant"] >> text=Claude looks at the grid');
    await runsLoaded(byPath.page, "first try");
    check((await entryHeads(byPath.page)).every((head) => !head.includes("tick")), `by path: ${await entryHeads(byPath.page)}`);
    await byPath.context.close();

    await screens(world, shots, "transcripts", `/transcripts?run=${encodeURIComponent(runFile)}&agent=claude`, (p) =>
      p.waitForSelector("img[data-transcript-image]").then(() => imageLoaded(p, "img[data-transcript-image]")),
    );
    await screens(world, shots, "transcripts-session", `/transcripts?run=${encodeURIComponent(sessionRun)}&agent=helper`, (p) =>
      p.waitForSelector('[data-role="assistant"] strong >> text=the plan'),
    );
  } finally {
    worker.kill();
  }
});
