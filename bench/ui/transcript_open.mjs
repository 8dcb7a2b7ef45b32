// Opening a transcript of 20,000 entries: Element Timing of its first entry on the Transcripts
// screen, against a bare page at the same origin (served through Playwright's route) that
// fetches the same /api/transcript answer and writes every entry as a plain list item. Both get
// the same answer from a route on /api/transcript, so the file reading is left out. Goal: ratio
// at most 2. One run of five paints each, medians.
//   node bench/ui/transcript_open.mjs ZORVANE_BIN
import { join } from "node:path";

const { World } = await import(join(process.cwd(), "tests/app/browser/harness.mjs"));

const kEntries = 20000;
const kRounds = 5;
const message = (i) => {
  const timestamp_ms = 1790000000000 + i * 250;
  const base = { id: `m-${i}`, timestamp_ms, tick: i * 7.5, approx: true };
  if (i % 3 === 0) return { ...base, role: "user", blocks: [{ type: "text", text: `Step ${i}: what do you see?` }] };
  if (i % 3 === 1) {
    return {
      ...base,
      role: "assistant",
      blocks: [
        { type: "thinking", text: `planning move ${i}` },
        { type: "text", text: `I move the scout north, entry ${i}, and check the map again.` },
      ],
    };
  }
  return {
    ...base,
    role: "assistant",
    blocks: [
      {
        type: "tool_use",
        id: `c${i}`,
        name: "Bash",
        summary: `world status --tick ${i}`,
        input: { command: `world status --tick ${i}` },
        result: { content: `{"tick": ${i}, "state": "running"}`, is_error: false },
      },
    ],
  };
};
const answer = JSON.stringify({ agent: "scout", messages: Array.from({ length: kEntries }, (_, i) => message(i)) });
const bare = `<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head><body><ol id="l"></ol>
<script type="module">
const { messages } = await (await fetch("/api/transcript?run=x&agent=scout")).json();
const list = document.getElementById("l");
messages.forEach((m, i) => { const item = document.createElement("li");
  const block = m.blocks[0];
  item.textContent = m.role + " " + (block.text ?? block.name ?? "");
  if (i === 0) item.setAttribute("elementtiming", "first-transcript-entry");
  list.append(item); });
</script></body></html>`;

async function paint(world, path) {
  const context = await world.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.route("**/api/transcript?*", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: answer }),
  );
  await page.route("**/bare-transcript", (route) => route.fulfill({ status: 200, contentType: "text/html", body: bare }));
  await page.addInitScript(() => {
    window.__firstEntry = new Promise((resolve) => {
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) {
          if (entry.identifier === "first-transcript-entry") resolve(entry.renderTime || entry.loadTime);
        }
      }).observe({ type: "element", buffered: true });
    });
  });
  await page.goto(`${world.base}${path}`);
  const time = await page.evaluate(() => window.__firstEntry);
  await context.close();
  return time;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const world = new World("bench-transcript");
try {
  await world.startApp(process.argv[2]);
  await world.launch();
  const app = [];
  const plain = [];
  for (let i = 0; i < kRounds; i++) {
    app.push(await paint(world, "/transcripts?run=x&agent=scout"));
    plain.push(await paint(world, "/bare-transcript"));
  }
  console.log(`answer: ${kEntries} entries, ${answer.length} bytes`);
  console.log(`transcript first entry: ${median(app).toFixed(1)} ms, bare list: ${median(plain).toFixed(1)} ms`);
  console.log(`ratio app / bare: ${(median(app) / median(plain)).toFixed(2)} (goal at most 2)`);
} finally {
  await world.close();
}
