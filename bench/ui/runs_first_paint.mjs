// First paint of the Runs screen with 5,000 runs: Element Timing of its first row, against a bare
// page at the same origin (served through Playwright's route) that fetches the same /api/runs and
// writes a plain table of the rows in view, as the screen's list draws only those (and 8 beyond)
// in a scroller as tall as every row. Both pages get the same 5,000 runs from a route on
// /api/runs, so the daemon's speed is left out. Goal: ratio at most 1.5. One run of five paints
// each, medians.
//   node bench/ui/runs_first_paint.mjs ZORVANE_BIN
import { createRequire } from "node:module";
import { join } from "node:path";

const require = createRequire(join(process.cwd(), "tests/app/browser/package.json"));
const { World } = await import(join(process.cwd(), "tests/app/browser/harness.mjs"));
void require;

const kRuns = 5000;
const kRounds = 5;
const runs = JSON.stringify(
  Array.from({ length: kRuns }, (_, i) => ({
    id: `run-${i}`,
    run_file: `/runs/${i}/run.json`,
    run_dir: `/runs/${i}`,
    workspace_path: `runs/${i}/run.json`,
    live: i < 3,
    last_registered_ms: 1790000000000 + i,
    run: { schema: "zorvane.run", schema_version: 2, id: `run-${i}`, name: `run ${i}`, outcome: i < 3 ? "" : "success",
      started_at: new Date(1790000000000 + i * 1000).toISOString(), world: { source_dir: `/worlds/world-${i % 17}` } },
  })),
);
// The screen's row height and overscan (ui/app/src/screens/Runs.tsx, ui/app/src/ui/VirtualList.tsx).
const kRowHeight = 40;
const kOverscan = 8;
const bare = `<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head><body style="margin:0">
<div id="s" style="height:100vh;overflow:auto"><div id="h" style="position:relative"><table id="t"></table></div></div>
<script type="module">
const runs = await (await fetch("/api/runs")).json();
const scroller = document.getElementById("s");
document.getElementById("h").style.height = runs.length * ${kRowHeight} + "px";
const table = document.getElementById("t");
const shown = Math.min(runs.length, Math.ceil(scroller.clientHeight / ${kRowHeight}) + ${kOverscan});
runs.slice(0, shown).forEach((r, i) => { const row = table.insertRow(); row.style.height = "${kRowHeight}px";
  for (const v of [r.run.world?.source_dir ?? "", r.run.outcome ?? "", r.run.started_at ?? "", r.live ? "live" : ""]) row.insertCell().textContent = v;
  if (i === 0) row.cells[0].setAttribute("elementtiming", "first-run-row"); });
</script></body></html>`;

async function paint(world, path) {
  const context = await world.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.route("**/api/runs", (route) => route.fulfill({ status: 200, contentType: "application/json", body: runs }));
  await page.route("**/bare-runs", (route) => route.fulfill({ status: 200, contentType: "text/html", body: bare }));
  await page.addInitScript(() => {
    window.__firstRow = new Promise((resolve) => {
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) if (entry.identifier === "first-run-row") resolve(entry.renderTime || entry.loadTime);
      }).observe({ type: "element", buffered: true });
    });
  });
  await page.goto(`${world.base}${path}`);
  const time = await page.evaluate(() => window.__firstRow);
  await context.close();
  return time;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const world = new World("bench-runs");
try {
  await world.startApp(process.argv[2]);
  await world.launch();
  const app = [];
  const plain = [];
  for (let i = 0; i < kRounds; i++) {
    app.push(await paint(world, "/runs"));
    plain.push(await paint(world, "/bare-runs"));
  }
  console.log(`runs screen first row: ${median(app).toFixed(1)} ms, bare table: ${median(plain).toFixed(1)} ms`);
  console.log(`ratio app / bare: ${(median(app) / median(plain)).toFixed(2)} (goal at most 1.5)`);
} finally {
  await world.close();
}
