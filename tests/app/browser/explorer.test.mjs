// The run explorer and a run's detail against the real app and daemon: three registered runs
// filtered by text, outcome and state and sorted; the detail of one with its world, agents,
// recordings, a metrics plot (ECharts loaded only then) with its image timeline, a world log read
// chunk by chunk without a broken character, and its resources opened by kind (a page only as
// text, never run).
//   node explorer.test.mjs ZORVANE_BIN SCREENSHOT_DIR SOURCE_DIR
import { spawn } from "node:child_process";
import { join } from "node:path";
import { registerRun } from "./daemon.mjs";
import { check, expectAccessible, expectClean, kWait, main, screens, textHolding, World } from "./harness.mjs";

const [zorvane, shots, source] = process.argv.slice(2);
const { writeRun, worldLogLine } = await import(join(source, "tests/app/fixtures/runs/runs.mjs"));

const rowIds = (page) => page.$$eval("[data-run]", (rows) => rows.map((row) => row.dataset.run));
const imageLoaded = (page, selector) =>
  page.waitForFunction((s) => {
    const img = document.querySelector(s);
    return img && img.complete && img.naturalWidth > 0;
  }, selector);

await main("browser explorer", async (worlds) => {
  const world = new World("explorer");
  worlds.push(world);
  await world.startApp(zorvane);
  await world.launch();

  const workers = [];
  const runs = [
    { id: "r1", name: "first try", outcome: "success", world: "gridworld", startedAt: "2026-01-02T03:04:05Z" },
    { id: "r2", name: "second try", outcome: "failure", world: "maze", startedAt: "2026-01-03T03:04:05Z", logLines: 10 },
    { id: "r3", name: "third try", outcome: "", world: "gridworld", startedAt: "2026-01-04T03:04:05Z", logLines: 10 },
  ];
  const files = {};
  for (const run of runs) {
    files[run.id] = writeRun(world.root, run);
    const worker = spawn("sleep", ["600"], { stdio: "ignore" });
    workers.push(worker);
    await registerRun(world, run.id, files[run.id], worker.pid);
  }
  try {
    // r3 ends: it has no outcome, so it counts as an ended run without one.
    check((await world.fetch("POST", "/api/runs/r3/stop")).status === 204, "r3 did not stop");

    const visit = await world.page("/runs");
    const { page } = visit;
    const assets = [];
    page.on("request", (request) => assets.push(new URL(request.url()).pathname));
    await page.waitForSelector('[data-run="r3"][data-live="false"]');
    check((await rowIds(page)).join() === "r2,r1,r3", `live first, then newest: ${await rowIds(page)}`);

    const search = page.getByLabel("Search");
    const outcome = page.getByLabel("Outcome");
    const state = page.getByLabel("State");
    const filters = [
      ["text", () => search.fill("maze"), "r2"],
      ["two words", () => search.fill("gridworld third"), "r3"],
      ["an agent's name", () => search.fill("kimi"), "r2,r1,r3"],
      ["outcome", async () => (await search.fill(""), outcome.selectOption({ label: "success" })), "r1"],
      ["no outcome", () => outcome.selectOption({ label: "None" }), "r3"],
      ["live", async () => (await outcome.selectOption({ label: "Any" }), state.selectOption("live")), "r2,r1"],
      ["ended", () => state.selectOption("ended"), "r3"],
      ["oldest first", async () => (await state.selectOption("all"), page.getByLabel("Sort").selectOption("oldest")), "r1,r2,r3"],
      ["by world", () => page.getByLabel("Sort").selectOption("world"), "r3,r1,r2"],
    ];
    for (const [name, act, expected] of filters) {
      await act();
      await page.waitForFunction(
        (want) => [...document.querySelectorAll("[data-run]")].map((r) => r.dataset.run).join() === want,
        expected,
        { timeout: kWait },
      ).catch(async () => check(false, `${name}: rows ${await rowIds(page)}, wanted ${expected}`));
    }
    await search.fill("nothing like this");
    await page.waitForSelector("text=No run matches");
    await expectAccessible("explorer, filtered to nothing", visit);
    await search.fill("");
    check(!assets.some((path) => path.includes("MetricPlot")), "the plot chunk loaded with the explorer");

    // The detail, opened in place from the row.
    await page.click('[data-run="r1"] a');
    // Drawn first from the catalogue's entry, then again from the run file the detail reads.
    const shown = ["success", "first try", "gridworld", "record/episode.h5", "600 ticks at 30/s", "127.0.0.1:43117"];
    const detail = await textHolding(page, '[data-run-detail="r1"]', shown);
    check(new URL(page.url()).searchParams.get("run") === files.r1, `detail address ${page.url()}`);
    for (const text of shown) check(detail.includes(text), `the detail lacks ${text}`);
    for (const agent of ["Claude", "Codex", "Kimi"]) {
      check(await page.isVisible(`[data-agent] >> text=Transcript of ${agent}`), `no transcript link for ${agent}`);
    }

    // The metrics plot: ECharts arrives with it; two series against step, three images.
    await page.waitForSelector('[data-metrics="metrics.jsonl"] [data-metric-plot="ready"][data-axis="step"]');
    check(assets.some((path) => /\/assets\/MetricPlot-[\w-]+\.js$/.test(path)), "the plot chunk was not loaded on demand");
    // The chart draws its canvas after the plot's data has shown.
    const chart = await page.waitForSelector('[data-metric-chart="2"] canvas').catch(() => null);
    check(chart !== null, "no chart of two series");
    const label = await page.getAttribute('[data-metrics] [role="img"]', "aria-label");
    check(label === "Plot of loss, reward against step", `plot label ${label}`);
    const frame = '[data-metric-images="3"] img';
    await imageLoaded(page, frame);
    check((await page.getAttribute(frame, "alt")) === "frame at step 0", "first frame");
    await page.getByLabel("Image 1 of 3").fill("2");
    await page.waitForFunction((s) => document.querySelector(s)?.alt === "frame at step 20", frame);
    await imageLoaded(page, frame);

    // The world log, chunk by chunk: no character is cut at a border.
    await page.click('button[aria-label="Open World log"]');
    const log = '[data-text-file="World log"] pre';
    await page.waitForFunction((s) => document.querySelector(s)?.textContent.startsWith("tick 000001"), log);
    let reads = 0;
    const more = '[data-text-file="World log"] >> text=Read more';
    while (await page.isVisible(more)) {
      const before = (await page.textContent(log)).length;
      await page.click(more);
      reads++;
      await page.waitForFunction(([s, n]) => document.querySelector(s).textContent.length > n, [log, before]);
      await page.waitForFunction((s) => !document.querySelector(`${s} button`)?.disabled, '[data-text-file="World log"]');
    }
    const text = await page.textContent(log);
    check(reads >= 2, `the 700 KiB log came in ${reads + 1} chunks`);
    const logLines = text.split("\n").filter(Boolean);
    check(logLines.length === 6000 && logLines[5999] === worldLogLine(6000), `log lines ${logLines.length}`);
    check(!text.includes("\uFFFD"), "a character was cut at a chunk border");
    check(logLines.every((line, i) => line === worldLogLine(i + 1)), "the log's lines differ from the file's");

    // Resources by kind: an image shows, a page shows as its text and never runs.
    await page.waitForSelector('[data-resource$="frames/step-10.png"][data-kind="image"]');
    for (const [path, kind] of [["metrics.jsonl", "metrics"], ["transcripts/kimi.jsonl", "agent_session"], ["page.html", "html"], ["notes.md", "markdown"]]) {
      check(await page.isVisible(`[data-resource$="r1/${path}"][data-kind="${kind}"]`), `resource ${path} as ${kind}`);
    }
    await page.click('[data-resource$="frames/step-10.png"] button');
    await imageLoaded(page, 'img[alt$="frames/step-10.png"]');
    await page.click('[data-resource$="r1/page.html"] button');
    await page.waitForSelector('[data-text-file$="page.html"] >> text=parent.__ranFromRun');
    check((await page.$$("iframe")).length === 0, "a run's page was framed");
    check(!(await page.evaluate(() => window.__ranFromRun)), "a run's page ran in the app");
    // The world's own file, outside the run's folder: found through the resolver, read from the root.
    await page.click('[data-resource="worlds/gridworld/world.toml"] button');
    await page.waitForSelector('[data-text-file="worlds/gridworld/world.toml"] >> text=name = "gridworld"');
    await expectAccessible("run detail, opened", visit);
    for (const section of ["Metrics", "Resources"]) {
      await page.locator(`[data-section="${section}"]`).scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `run-detail-${section.toLowerCase()}-1280x800-light.png`) });
    }

    // Back to the list, in place.
    await page.click("text=All runs");
    await page.waitForSelector('[data-run="r1"]');
    expectClean("explorer", visit);
    await visit.context.close();

    const detailPath = `/runs?run=${encodeURIComponent(files.r1)}`;
    await screens(world, shots, "run-detail", detailPath, (p) =>
      p.waitForSelector('[data-metric-images] img').then(() => imageLoaded(p, "[data-metric-images] img")),
    );
    await screens(world, shots, "runs-explorer", "/runs", (p) => p.waitForSelector('[data-run="r3"]'));
  } finally {
    for (const worker of workers) worker.kill();
  }
});
