// The workspace screen against the real app, its file service and watcher: a workspace with
// text, an image, Markdown, a scripted HTML page, a scripted SVG and a Vite project, each opened
// in its editor; the tree's keys; an unsaved edit kept on every way out; saves with their
// revision, a refused save kept beside the disk's text; rename, delete, new folder and rescan; a
// run's metrics with their images; a report with an imported metric plot, saved with Ctrl+S. Scripts of workspace and
// run content never act as the app: a page's script, run in its sandboxed frame, reports what it
// could reach; an SVG runs nothing as an image or when opened from the image routes; a transcript
// image typed text/html is a download.
//   node workspace.test.mjs ZORVANE_BIN SCREENSHOT_DIR SOURCE_DIR
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { daemonRequest, findSocket } from "./daemon.mjs";
import { check, expectAccessible, expectClean, kWait, main, screens, World } from "./harness.mjs";

const [zorvane, shots, source] = process.argv.slice(2);

const kPng = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);

function write(root, path, content) {
  mkdirSync(join(root, path, ".."), { recursive: true });
  writeFileSync(join(root, path), content);
}

// A script that tries what a hostile page would, each attempt's outcome written into the page.
function probe(base, marker) {
  return `(async () => {
  const out = [];
  const attempt = async (name, fn) => {
    try { out.push(name + ": read " + String(await fn())); } catch (e) { out.push(name + ": blocked"); }
  };
  await attempt("storage", () => localStorage.getItem("zorvane-secret"));
  await attempt("session", () => sessionStorage.getItem("zorvane-secret"));
  await attempt("cookie", () => document.cookie);
  await attempt("parent", () => parent.document.title);
  await attempt("api", async () => (await fetch("/api/fs/directory?path=${marker}-relative", { method: "PUT" })).status);
  await attempt("app", async () => (await fetch("${base}/api/fs/directory?path=${marker}", { method: "PUT" })).status);
  out.push("origin: " + self.origin);
  document.getElementById("result").textContent = out.join("\\n");
})();`;
}

function fixture(world) {
  const root = world.root;
  const base = world.base;
  write(root, "notes.txt", "hello notes\n");
  write(root, "src/train.py", "print('train')\n");
  write(root, "pic.png", kPng);
  write(
    root,
    "docs/readme.md",
    [
      "# Project notes",
      "",
      "A picture: ![the picture](../pic.png)",
      "",
      "[a bad link](javascript:alert(1)) and [data](data:text/html,hi) and [good](https://example.test/docs)",
      "",
      '<script>localStorage.setItem("md","ran")</script>',
      '<img src="https://elsewhere.test/x.png" onerror="localStorage.setItem(\'md\',\'ran\')" alt="remote">',
      '<a href="javascript:alert(2)" onclick="alert(3)">raw link</a>',
      "",
      "| schedule | rate |",
      "| --- | ---: |",
      "| constant | 0.1 |",
      "| cosine | 0.62 |",
      "",
    ].join("\n"),
  );
  write(
    root,
    "site/page.html",
    `<!doctype html><html><head><title>A workspace page</title></head><body><h1>A workspace page</h1>` +
      `<pre id="result">running</pre><script>${probe(base, "html-pwned")}</script></body></html>`,
  );
  write(
    root,
    "art/evil.svg",
    `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="teal"/>` +
      `<script>fetch("${base}/api/fs/directory?path=svg-pwned",{method:"PUT"});localStorage.setItem("svg","ran")</script></svg>`,
  );
  // A Vite project whose dev server is the stand-in (it answers every page).
  write(root, "webapp/package.json", JSON.stringify({ devDependencies: { vite: "^5" } }));
  write(root, "webapp/index.html", "<!doctype html><title>app</title>");
  mkdirSync(join(root, "webapp/node_modules/.bin"), { recursive: true });
  symlinkSync(join(source, "tests/app/stand_ins/vite_shim.py"), join(root, "webapp/node_modules/.bin/vite"));
  write(root, "webapp/standin.env", "");

  // A run with metrics, a scripted SVG artifact and a transcript whose tool gave bytes typed text/html.
  const html = `<h1>rendered</h1><script>fetch("${base}/api/fs/directory?path=download-pwned",{method:"PUT"})</script>`;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>fetch("${base}/api/fs/directory?path=svg-transcript-pwned",{method:"PUT"})</script></svg>`;
  const transcript = [
    { type: "assistant", timestamp: "2026-01-01T00:00:01.000Z", uuid: "a1", message: { role: "assistant", content: [{ type: "tool_use", id: "t1", name: "Fetch", input: { url: "x" } }] } },
    {
      type: "user",
      timestamp: "2026-01-01T00:00:02.000Z",
      uuid: "u1",
      message: {
        role: "user",
        content: [
          {
            type: "tool_result",
            tool_use_id: "t1",
            content: [
              { type: "image", source: { type: "base64", media_type: "text/html", data: Buffer.from(html).toString("base64") } },
              { type: "image", source: { type: "base64", media_type: "image/svg+xml", data: Buffer.from(svg).toString("base64") } },
            ],
          },
        ],
      },
    },
  ];
  write(root, "runs/r1/agent.jsonl", transcript.map((line) => JSON.stringify(line)).join("\n") + "\n");
  write(
    root,
    "runs/r1/metrics.jsonl",
    [{ type: "zorvane.metrics", schema_version: 1 }, { step: 1, loss: 0.9 }, { step: 2, loss: 0.5 }].map((l) => JSON.stringify(l)).join("\n") + "\n",
  );
  write(
    root,
    "runs/r1/artifacts/evil.svg",
    `<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>fetch("${base}/api/fs/directory?path=svg-run-pwned",{method:"PUT"})</script></svg>`,
  );
  // A run whose log, in a folder of its own, names its frames relative to the run's folder.
  write(root, "runs/r2/run.json", JSON.stringify({ schema: "zorvane.run", schema_version: 1, id: "r2", name: "frames run" }));
  write(
    root,
    "runs/r2/logs/metrics.jsonl",
    [{ type: "zorvane.metrics", schema_version: 1 }, { step: 1, reward: 0.2, frame: { type: "image", path: "frames/f1.png" } }]
      .map((l) => JSON.stringify(l))
      .join("\n") + "\n",
  );
  write(root, "runs/r2/frames/f1.png", kPng);
  // A report written elsewhere, with links no click may follow and markup that stays text.
  const link = (href) => ({ type: "text", text: href.split(":")[0], marks: [{ type: "link", attrs: { href } }] });
  write(
    root,
    "reports/seeded/report.json",
    JSON.stringify({
      type: "doc",
      content: [
        { type: "paragraph", content: [{ type: "text", text: "<script>localStorage.setItem('report','ran')</script>" }] },
        { type: "paragraph", content: [link("javascript:alert(1)"), link("data:text/html,hi"), link("https://example.test/r")] },
      ],
    }),
  );
  const runFile = join(root, "runs/r1/run.json");
  write(
    root,
    "runs/r1/run.json",
    JSON.stringify({ schema: "zorvane.run", schema_version: 1, id: "r1", name: "metrics run", agents: [{ id: "a1", transcripts: ["agent.jsonl"] }] }),
  );
  return runFile;
}

// Waits until `condition()` holds, generously for a busy machine.
async function until(condition, what) {
  for (const started = Date.now(); Date.now() - started < kWait; ) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`never: ${what}`);
}

const onDisk = (world, path) => (existsSync(join(world.root, path)) ? readFileSync(join(world.root, path), "utf8") : null);

const treeItem = (path) => `[role="treeitem"][data-path="${path}"]`;

async function openFile(page, path) {
  await page.click(treeItem(path));
  await page.waitForSelector(`[data-open="${path}"]`);
}

async function expandFolder(page, path) {
  if ((await page.getAttribute(treeItem(path), "aria-expanded")) !== "true") await page.click(treeItem(path));
  await page.waitForSelector(`${treeItem(path)}[aria-expanded="true"]`);
}

// Reaching a path's parent folders in the tree and opening it.
async function reach(page, path) {
  const parts = path.split("/");
  for (let i = 1; i < parts.length; i++) await expandFolder(page, parts.slice(0, i).join("/"));
  await openFile(page, path);
}

await main("browser workspace", async (worlds) => {
  const world = new World("workspace");
  worlds.push(world);
  await world.startApp(zorvane);
  const runFile = fixture(world);
  await world.launch();

  // The refused connections of the hostile scripts are the page's policy at work.
  const refusals = (m) =>
    (/pwned/.test(m.text()) && /Content Security Policy/.test(m.text())) || /^Blocked script execution in /.test(m.text());
  const visit = await world.page("/workspace", { expected: refusals });
  const { page } = visit;
  const requests = [];
  page.on("request", (request) => requests.push(request.url()));
  await page.evaluate(() => localStorage.setItem("zorvane-secret", "app secret"));
  await page.waitForSelector(treeItem("notes.txt"));

  // The tree's keys, from a closed folder: each step the focused item and, for a folder, whether it is open.
  const focusIs = (path, expanded) =>
    page.waitForFunction(
      ([path, expanded]) => {
        const item = document.activeElement;
        return item?.dataset.path === path && (expanded === undefined || item.getAttribute("aria-expanded") === expanded);
      },
      [path, expanded],
    );
  await page.focus(treeItem("docs"));
  for (const [key, path, expanded] of [
    ["ArrowRight", "docs", "true"], // opens the folder
    ["ArrowRight", "docs/readme.md"], // steps into its first child
    ["ArrowRight", "docs/readme.md"], // a file has nothing to open
    ["ArrowLeft", "docs", "true"], // back to the parent
    ["ArrowLeft", "docs", "false"], // closes it
    ["ArrowDown", "reports"],
    ["End", "pic.png"], // the last visible item
    ["Home", "art"], // the first
    ["ArrowLeft", "art", "false"], // nothing above the top
  ]) {
    await page.keyboard.press(key);
    await focusIs(path, expanded);
  }

  // An unsaved edit is kept when another file opens and when the screen is left, and the page
  // asks before it is closed with one.
  await reach(page, "src/train.py");
  const train = page.getByLabel("Contents of src/train.py", { exact: true });
  await page.waitForFunction(() => document.querySelector('[aria-label="Contents of src/train.py"]')?.value === "print('train')\n");
  await train.click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("# tuned\n");
  await page.waitForSelector('[data-open="src/train.py"] >> text=Edited');
  const nav = (name) => page.getByRole("navigation", { name: "Screens" }).getByRole("link", { name, exact: true });
  // Each way out, what shows the edit kept while away, and the way back.
  for (const [way, leave, mark, back] of [
    ["another file opened", () => openFile(page, "notes.txt"), treeItem("src/train.py"), () => openFile(page, "src/train.py")],
    [
      "the screen left",
      async () => {
        await nav("Runs").click();
        await page.waitForSelector('[role="tree"]', { state: "detached" });
        await nav("Workspace").click();
      },
      // The tree comes back closed: the folder tells of the edit beneath it.
      `${treeItem("src")}[aria-expanded="false"]`,
      // The screen shows the file it showed.
      () => page.waitForSelector('[data-open="src/train.py"]'),
    ],
  ]) {
    await leave();
    await page.waitForSelector(`${mark} [data-unsaved]`);
    await back();
    await page.waitForFunction(() => document.querySelector('[aria-label="Contents of src/train.py"]')?.value === "print('train')\n# tuned\n");
    check((await page.locator('[data-open="src/train.py"] >> text=Edited').count()) === 1, `after ${way}: not shown as edited`);
  }
  await expandFolder(page, "src");
  check(onDisk(world, "src/train.py") === "print('train')\n", "an unsaved edit was written");
  await page.screenshot({ path: join(shots, "workspace-unsaved-1280x800-light.png") });
  const asked = page.waitForEvent("dialog");
  await page.close({ runBeforeUnload: true });
  const leaving = await asked;
  check(leaving.type() === "beforeunload", `closing with an unsaved edit showed ${leaving.type()}`);
  await leaving.dismiss();
  check(!page.isClosed(), "the page closed with an unsaved edit");
  // Ctrl+S saves it; the mark goes.
  await train.press("Control+s");
  await until(() => onDisk(world, "src/train.py") === "print('train')\n# tuned\n", "Ctrl+S saved src/train.py");
  await page.waitForSelector(`${treeItem("src/train.py")} [data-unsaved]`, { state: "detached" });

  // Text: windowed read, edit, save with the revision; the disk follows.
  await openFile(page, "notes.txt");
  check((await page.getAttribute('[data-open="notes.txt"]', "data-editor")) === "workbench.file", "notes.txt editor");
  const notes = page.getByLabel("Contents of notes.txt", { exact: true });
  check((await notes.inputValue()) === "hello notes\n", `notes.txt shows ${await notes.inputValue()}`);
  await notes.fill("saved from the browser\n");
  await page.click('[data-open="notes.txt"] >> role=button[name="Save"]');
  await until(() => onDisk(world, "notes.txt") === "saved from the browser\n", "notes.txt saved");
  // The save's echo on the change stream carries the revision the save answered: the editor reads
  // nothing back for it. A file made after the save shows once the echo before it was applied.
  const notesReads = [];
  page.on("request", (request) => {
    if (request.method() === "GET" && request.url().includes("/api/fs/file?path=notes.txt&")) notesReads.push(request.url());
  });
  await page.waitForSelector('[data-open="notes.txt"] >> text=Saved');
  const readsAfterSave = notesReads.length;
  writeFileSync(join(world.root, "after-save.txt"), "x");
  await page.waitForSelector(treeItem("after-save.txt"));
  // An unedited open file follows the disk through the change stream: read once more.
  writeFileSync(join(world.root, "notes.txt"), "changed on disk\n");
  await page.waitForFunction(() => document.querySelector('[aria-label="Contents of notes.txt"]')?.value === "changed on disk\n");
  check(notesReads.length - readsAfterSave === 1, `notes.txt was read ${notesReads.length - readsAfterSave} times after its save`);

  // A file made on disk appears in the tree by itself.
  writeFileSync(join(world.root, "fresh.txt"), "x");
  await page.waitForSelector(treeItem("fresh.txt"));

  // Image.
  await openFile(page, "pic.png");
  check((await page.getAttribute('[data-open="pic.png"]', "data-editor")) === "workbench.imagePreview", "pic.png editor");
  await page.waitForFunction(() => document.querySelector('[data-open="pic.png"] img')?.naturalWidth === 1);

  // A scripted SVG is an image: it shows, and its script never runs.
  await reach(page, "art/evil.svg");
  await page.waitForFunction(() => document.querySelector('[data-open="art/evil.svg"] img')?.naturalWidth === 40);
  check((await page.locator('[data-open="art/evil.svg"] :is(iframe, object, embed)').count()) === 0, "an SVG was framed");

  // Markdown: sanitised, links only where safe, images only from the workspace.
  await reach(page, "docs/readme.md");
  const preview = page.getByLabel("Preview of docs/readme.md");
  await preview.locator("h1", { hasText: "Project notes" }).waitFor();
  await page.waitForFunction(() => document.querySelector('[aria-label="Preview of docs/readme.md"] img[alt="the picture"]')?.naturalWidth === 1);
  const markup = await preview.innerHTML();
  check(!/<script|onerror=|onclick=|href="(javascript|data):|src="https?:/i.test(markup), `Markdown kept ${markup}`);
  check((await preview.locator('a[href="https://example.test/docs"][rel~="noopener"]').count()) === 1, "the https link is gone");
  check((await preview.locator('img[alt="remote"]').count()) === 0 && (await preview.textContent()).includes("remote"), "a remote image stayed an image");
  check(await page.evaluate(() => localStorage.getItem("md") === null), "a script in Markdown ran");
  // A table's cells are ruled and kept apart.
  const cells = await preview.locator("table td, table th").evaluateAll((all) =>
    all.map((cell) => {
      const style = getComputedStyle(cell);
      return { text: cell.textContent, border: style.borderTopWidth, left: style.paddingLeft, right: style.paddingRight };
    }),
  );
  check(cells.map((c) => c.text).join(",") === "schedule,rate,constant,0.1,cosine,0.62", `table cells ${JSON.stringify(cells)}`);
  for (const cell of cells) {
    check(parseFloat(cell.border) >= 1 && parseFloat(cell.left) >= 4 && parseFloat(cell.right) >= 4, `a table cell is not ruled and spaced: ${JSON.stringify(cell)}`);
  }
  await screens(world, shots, "workspace-markdown", "/workspace", async (p) => {
    await p.waitForSelector(treeItem("docs"));
    await reach(p, "docs/readme.md");
    await p.getByLabel("Preview of docs/readme.md").locator("h1").waitFor();
  });

  // HTML: in a frame sandboxed to scripts only; from inside, the page reaches none of the app.
  await reach(page, "site/page.html");
  const frame = page.locator('[data-open="site/page.html"] iframe');
  check((await frame.getAttribute("sandbox")) === "allow-scripts", `frame sandbox ${await frame.getAttribute("sandbox")}`);
  const report = page.frameLocator('[data-open="site/page.html"] iframe').locator("#result");
  await report.filter({ hasText: "origin:" }).waitFor();
  const outcome = await report.textContent();
  for (const line of ["storage: blocked", "session: blocked", "cookie: blocked", "parent: blocked", "api: blocked", "app: blocked", "origin: null"]) {
    check(outcome.includes(line), `from inside the frame: ${outcome}`);
  }
  await page.screenshot({ path: join(shots, "workspace-html-1280x800-light.png") });

  // Opened straight from the image routes, a scripted SVG runs nothing either (its document is
  // sandboxed), nor does one from a run; a transcript's text/html bytes are a download.
  const direct = await world.page("/workspace", { expected: refusals });
  const directRequests = [];
  direct.page.on("request", (request) => directRequests.push(request.url()));
  await direct.page.goto(`${world.base}/api/fs/raw?path=art%2Fevil.svg`, { waitUntil: "load" });
  const runQuery = (path) => `run=${encodeURIComponent(runFile)}&path=${encodeURIComponent(path)}`;
  const svgAnswer = await fetch(`${world.base}/api/artifact-image?${runQuery("artifacts/evil.svg")}`);
  check(svgAnswer.headers.get("content-type") === "image/svg+xml", `run SVG type ${svgAnswer.headers.get("content-type")}`);
  check((svgAnswer.headers.get("content-security-policy") ?? "").startsWith("sandbox"), "run SVG without a sandbox policy");
  await direct.page.goto(`${world.base}/api/artifact-image?${runQuery("artifacts/evil.svg")}`, { waitUntil: "load" });
  const timeline = (await world.fetch("GET", `/api/transcript?run=${encodeURIComponent(runFile)}&agent=a1`)).body;
  const urls = JSON.stringify(timeline).match(/\/api\/transcript-image\?[^"]+/g) ?? [];
  check(urls.length === 2, `transcript image URLs ${JSON.stringify(timeline)}`);
  for (const found of urls) {
    const url = `${world.base}${found}`;
    const answer = await fetch(url);
    const type = answer.headers.get("content-type");
    if (type === "image/svg+xml") {
      check((answer.headers.get("content-security-policy") ?? "").startsWith("sandbox"), "transcript SVG without a sandbox policy");
      await direct.page.goto(url, { waitUntil: "load" });
      continue;
    }
    check(answer.headers.get("content-disposition") === "attachment", `text/html image disposition ${answer.headers.get("content-disposition")}`);
    check(type === "application/octet-stream", `text/html image type ${type}`);
    const [download] = await Promise.all([direct.page.waitForEvent("download"), direct.page.goto(url).catch(() => null)]);
    check(download !== null, "the text/html image was not a download");
    check(!(await direct.page.content()).includes("rendered"), "the text/html image was rendered");
  }
  await direct.context.close();
  expectClean("workspace, image routes", direct);
  for (const marker of ["html-pwned", "html-pwned-relative", "svg-pwned", "svg-run-pwned", "svg-transcript-pwned", "download-pwned"]) {
    check(!existsSync(join(world.root, marker)), `a script made ${marker}`);
    check(![...requests, ...directRequests].some((url) => url.includes(`path=${marker}`)), `a script asked for ${marker}`);
  }
  check(await page.evaluate(() => localStorage.getItem("svg") === null), "the SVG's script ran");

  // A Vite project: detected, started, and linked on its own address, never framed.
  await reach(page, "webapp/index.html");
  await page.waitForSelector('[data-vite-project="webapp"]');
  await page.click("text=Start the preview");
  const link = page.locator("[data-preview-link]");
  await link.waitFor();
  const href = new URL(await link.getAttribute("href"));
  check(href.hostname === "127.0.0.1" && href.port !== String(world.port), `preview link ${href}`);
  check((await link.getAttribute("target")) === "_blank", "the preview does not open apart");
  check((await page.locator('[data-open="webapp/index.html"] iframe').count()) === 0, "the preview was framed");
  check((await fetch(href)).status === 200, "the preview link does not answer");
  // Opened again, the page shows the running preview; asked again, the server starts no other.
  await openFile(page, "notes.txt");
  await openFile(page, "webapp/index.html");
  await page.locator(`[data-preview-link][href="${href}"]`).waitFor();
  check((await page.locator("text=Start the preview").count()) === 0, "the running preview was offered to start again");
  const again = await world.fetch("POST", "/api/web-previews", { path: "webapp/index.html" });
  const webSessions = (await world.fetch("GET", "/api/sessions")).body.filter((session) => session.kind === "web");
  check(webSessions.length === 1 && again.body?.id === webSessions[0].id, `previews after a second open: ${JSON.stringify(webSessions)}`);

  // Rename, delete, new folder, rescan.
  await page.click(treeItem("fresh.txt"));
  await page.click("role=button[name=/^Rename/]");
  await page.getByLabel("Rename fresh.txt to").fill("renamed.txt");
  await page.click('form >> role=button[name="OK"]');
  await page.waitForSelector(treeItem("renamed.txt"));
  check(existsSync(join(world.root, "renamed.txt")) && !existsSync(join(world.root, "fresh.txt")), "rename on disk");
  check((await page.locator(treeItem("fresh.txt")).count()) === 0, "the old name stays in the tree");
  await page.click(treeItem("renamed.txt"));
  await page.click("role=button[name=/^Delete/]");
  await page.click('form >> role=button[name="Delete"]');
  await page.waitForSelector(treeItem("renamed.txt"), { state: "detached" });
  check(!existsSync(join(world.root, "renamed.txt")), "delete on disk");
  await page.click(treeItem("notes.txt"));
  await page.click("role=button[name=/^New folder/]");
  await page.getByLabel("New folder in the root").fill("made");
  await page.click('form >> role=button[name="OK"]');
  await page.waitForSelector(treeItem("made"));
  check(existsSync(join(world.root, "made")), "new folder on disk");
  const relisted = page.waitForRequest((request) => request.url().includes("/api/fs/tree"));
  await page.click('role=button[name="Rescan the workspace"]');
  await relisted;

  // A run's log opened from the workspace shows its frames, named relative to the run's folder.
  await reach(page, "runs/r2/logs/metrics.jsonl");
  await page.waitForFunction(() => document.querySelector('[data-open="runs/r2/logs/metrics.jsonl"] [data-metric-images] img')?.naturalWidth === 1);
  await page.screenshot({ path: join(shots, "workspace-metrics-1280x800-light.png") });

  // A report: Tiptap JSON, a plot imported from a registered run's metrics, saved with Ctrl+S.
  const worker = spawn("sleep", ["600"], { stdio: "ignore" });
  try {
    const registered = await daemonRequest(findSocket(world.env.ZORVANE_DAEMON_RUNTIME_DIR), "register_run", {
      id: "r1",
      run_file: runFile,
      target: { kind: "process", target: { pid: worker.pid, start_time: 0 } },
    });
    check(!JSON.stringify(registered).includes('"error"'), `registration: ${JSON.stringify(registered)}`);
    await page.click("role=button[name=/^New report/]");
    await page.getByLabel("New report name").fill("weekly");
    await page.click('form >> role=button[name="OK"]');
    const reportPath = "reports/weekly/report.json";
    await page.waitForSelector(`[data-open="${reportPath}"][data-editor="zorvane.report"]`);
    // The editor shows before the file is read: text typed sooner would be replaced by it.
    await page.waitForSelector(`[data-report="${reportPath}"][aria-busy="false"]`);
    const editor = page.getByRole("textbox", { name: "Report", exact: true });
    await editor.click();
    await page.keyboard.type("Findings of the week");
    await page.click("role=button[name=/Insert plot/]");
    await page.getByLabel("Run", { exact: true }).selectOption("r1");
    await page.waitForFunction(() => [...document.querySelectorAll("select")].some((s) => s.value.endsWith("metrics.jsonl")));
    await page.getByLabel("Label", { exact: true }).fill("Loss");
    await page.click('role=dialog >> role=button[name="Insert"]');
    await page.waitForSelector('[data-open] [data-metric-plot="ready"] [role="img"][aria-label*="loss"]');
    await editor.locator("p", { hasText: "Findings of the week" }).click();
    await page.keyboard.press("Control+s");
    await until(() => (onDisk(world, reportPath) ?? "").includes("metricPlot"), "the report saved");
    await page.waitForSelector(`[data-open="${reportPath}"] >> text=Saved`);
    const saved = JSON.parse(onDisk(world, reportPath));
    const text = JSON.stringify(saved);
    const plot = saved.content?.find((node) => node.type === "metricPlot");
    check(saved.type === "doc" && text.includes("Findings of the week"), `report on disk ${text}`);
    check(plot?.attrs?.label === "Loss" && /^artifacts\/loss-[0-9a-f]{8}\/metrics\.jsonl$/.test(plot?.attrs?.path ?? ""), `plot node ${JSON.stringify(plot)}`);
    check(existsSync(join(world.root, "reports/weekly", plot?.attrs?.path ?? "missing")), "the imported metrics are missing");
    await page.screenshot({ path: join(shots, "workspace-report-1280x800-light.png") });

    // A report's links keep only safe targets; its text stays text.
    await reach(page, "reports/seeded/report.json");
    const seeded = page.getByRole("textbox", { name: "Report", exact: true });
    await seeded.locator("a").first().waitFor();
    const hrefs = await seeded.locator("a").evaluateAll((links) => links.map((a) => a.getAttribute("href")));
    check(JSON.stringify(hrefs) === JSON.stringify(["", "", "https://example.test/r"]), `report links ${JSON.stringify(hrefs)}`);
    check((await seeded.locator("script").count()) === 0 && (await seeded.textContent()).includes("<script>"), "report markup was not text");
    check(await page.evaluate(() => localStorage.getItem("report") === null), "a script in a report ran");
    await reach(page, reportPath);
    await editor.filter({ hasText: "Findings of the week" }).waitFor();

    // Edited while the file changes on disk: both versions stay until the user chooses.
    await editor.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" and more");
    writeFileSync(
      join(world.root, reportPath),
      JSON.stringify({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "Written elsewhere" }] }] }),
    );
    await page.waitForSelector("[data-conflict]");
    check((await editor.textContent()).includes("and more"), "the user's report text was lost");
    check((await page.getByRole("document", { name: "Report on disk" }).textContent()).includes("Written elsewhere"), "the disk's report is not shown");
    await expectAccessible("workspace, report conflict", visit);
    await page.click("text=Reload from disk");
    await page.waitForSelector("[data-conflict]", { state: "detached" });
    check((await editor.textContent()).includes("Written elsewhere"), "reload did not take the disk's report");
  } finally {
    worker.kill();
  }
  await expectAccessible("workspace", visit);
  expectClean("workspace", visit);

  // A save refused with 409 (no change stream here, so the change is first learned from the
  // refusal): the user's text and the disk's stay in view; overwrite and reload do what they say.
  const quiet = await world.page("/workspace", {
    before: (context) => context.routeWebSocket(/\/api\/events\/stream/, () => {}),
    // The browser reports each refused save; the refusal is the point here.
    expected: (m) => /status of 409 \(Conflict\)/.test(m.text()),
  });
  const q = quiet.page;
  await q.waitForSelector(treeItem("notes.txt"));
  await openFile(q, "notes.txt");
  const box = q.getByLabel("Contents of notes.txt", { exact: true });
  await q.waitForFunction(() => document.querySelector('[aria-label="Contents of notes.txt"]')?.value === "changed on disk\n");
  await box.fill("mine\n");
  writeFileSync(join(world.root, "notes.txt"), "theirs\n");
  await q.click('[data-open="notes.txt"] >> role=button[name="Save"]');
  await q.waitForSelector("[data-conflict]");
  check((await box.inputValue()) === "mine\n", "a refused save lost the user's text");
  check((await q.getByLabel("Contents of notes.txt on disk").inputValue()) === "theirs\n", "the disk's text is not shown");
  check(readFileSync(join(world.root, "notes.txt"), "utf8") === "theirs\n", "a refused save wrote the file");
  await q.screenshot({ path: join(shots, "workspace-conflict-1280x800-light.png") });
  await expectAccessible("workspace, conflict", quiet);
  // The file changes again before the user chooses: overwrite is refused again, never silent.
  writeFileSync(join(world.root, "notes.txt"), "theirs again\n");
  await q.click("text=Overwrite with mine");
  await q.waitForFunction(() => document.querySelector('[aria-label="Contents of notes.txt on disk"]')?.value === "theirs again\n");
  check(readFileSync(join(world.root, "notes.txt"), "utf8") === "theirs again\n", "overwrite replaced a version the user never saw");
  await q.click("text=Overwrite with mine");
  await q.waitForSelector("[data-conflict]", { state: "detached" });
  await until(() => onDisk(world, "notes.txt") === "mine\n", "overwrite saved the user's text");
  await box.fill("mine, second\n");
  writeFileSync(join(world.root, "notes.txt"), "theirs, second\n");
  await q.click('[data-open="notes.txt"] >> role=button[name="Save"]');
  await q.waitForSelector("[data-conflict]");
  await q.click("text=Reload from disk");
  await q.waitForSelector("[data-conflict]", { state: "detached" });
  check((await box.inputValue()) === "theirs, second\n", "reload did not take the disk's text");
  expectClean("workspace, refused save", quiet);
});
