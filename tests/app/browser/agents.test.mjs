// Agent sessions against the real app, workers and daemon, with the stand-in Claude first on
// PATH: a start shows "Preparing agent…" then goes live; text streams in before its message
// completes; a tool call shows its image; permissions are allowed and denied by their buttons;
// the list follows each session's status (working, blocked); the conversation stays at its end
// once a turn's image takes its height; two sessions of one folder are told apart; interrupt;
// rewind and stop each ask first; a session that `zorvane claude` started is attached and
// stopped; a failed start shows its detail.
//   node agents.test.mjs ZORVANE_BIN SCREENSHOT_DIR SOURCE_DIR
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, expectAccessible, expectClean, main, screens, textHolding, World } from "./harness.mjs";

const [zorvane, shots, source] = process.argv.slice(2);
const kTools = ["env", "python3", "bash", "sh", "cp", "mv", "ln", "mkdir", "dirname", "readlink", "sleep", "cat", "rm",
  "node", "printf", "date", "chmod", "touch", "tr", "sed", "grep"];

// A 1x1 PNG.
const kDot = Buffer.from(
  "89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
    "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082",
  "hex",
);

// A world whose PATH holds the stand-in Claude and the few tools it needs, nothing else.
function agentWorld(name, scenario) {
  const world = new World(name);
  const bin = join(world.dir, "bin");
  const system = join(world.dir, "system");
  mkdirSync(bin);
  mkdirSync(system);
  symlinkSync(join(source, "tests/provider/stand_ins/claude"), join(bin, "claude"));
  for (const tool of kTools) {
    const real = ["/usr/bin", "/bin"].map((folder) => join(folder, tool)).find(existsSync);
    if (real) symlinkSync(realpathSync(real), join(system, tool));
  }
  mkdirSync(join(world.dir, "xdg"));
  writeFileSync(join(world.dir, "scenario.json"), JSON.stringify(scenario));
  Object.assign(world.env, {
    PATH: `${bin}:${system}`,
    STANDIN_LOG: join(world.dir, "calls.jsonl"),
    STANDIN_DIR: join(source, "tests/provider/stand_ins"),
    CLAUDE_CONFIG_DIR: join(world.dir, "claude-config"),
    CLAUDE_CODE_OAUTH_TOKEN: "token-for-tests",
    XDG_RUNTIME_DIR: join(world.dir, "xdg"),
    STANDIN_CLAUDE_SCENARIO: join(world.dir, "scenario.json"),
  });
  // Workers outlive the app and its daemon: those of this world end with it.
  const close = world.close.bind(world);
  world.close = async () => {
    const walk = (dir) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) walk(path);
        else if (entry.name === "worker.json") {
          try {
            const group = JSON.parse(readFileSync(path, "utf8")).process_group;
            if (group > 1) process.kill(-group, "SIGKILL");
          } catch {
            // Gone already.
          }
        }
      }
    };
    try {
      walk(world.dir);
    } catch {
      // Nothing left to walk.
    }
    await close();
  };
  return world;
}

const conversation = (page) => page.textContent('[aria-label="Conversation"]');
const listStatus = (page, id, status) => page.waitForSelector(`[data-session="${id}"] [data-list-status="${status}"]`);
// The open confirmation, answered with `answer`; resolves to its question.
async function answerConfirm(page, question, answer) {
  const dialog = page.locator("dialog[open]");
  await dialog.locator(`text=${question}`).waitFor();
  const asked = await dialog.textContent();
  await dialog.locator(`button:text-is("${answer}")`).click();
  await page.waitForFunction(() => !document.querySelector("dialog[open]"));
  return asked;
}

await main("browser agents", async (worlds) => {
  const { png } = await import(join(source, "tests/app/fixtures/runs/runs.mjs"));
  const input = { command: "ls" };
  const world = agentWorld("agents", {
    turns: {
      stream: [{ text: "Streaming **reply** here", deltas: 3 }, { await_interrupt: true }],
      look: [
        { tool: "Read", id: "t1", input: { file_path: "dot.png" } },
        { tool_result: "t1", output: "an image", images: [{ file: "DOT", media_type: "image/png" }] },
        { text: "Seen it" },
      ],
      picture: [
        { tool: "Read", id: "t2", input: { file_path: "tall.png" } },
        { tool_result: "t2", output: "a picture", images: [{ file: "TALL", media_type: "image/png" }] },
        { text: "Drawn it" },
      ],
      ask: [
        { tool: "Bash", id: "toolu_b", input },
        { ask: { tool_name: "Bash", input, tool_use_id: "toolu_b" } },
        { tool_result: "toolu_b", output: "done" },
      ],
      "*": [{ text: "ok" }],
    },
  });
  worlds.push(world);
  writeFileSync(join(world.dir, "dot.png"), kDot);
  writeFileSync(join(world.dir, "tall.png"), png(240, 480, [40, 120, 200]));
  const scenario = JSON.parse(readFileSync(world.env.STANDIN_CLAUDE_SCENARIO, "utf8"));
  scenario.turns.look[1].images[0].file = join(world.dir, "dot.png");
  scenario.turns.picture[1].images[0].file = join(world.dir, "tall.png");
  writeFileSync(world.env.STANDIN_CLAUDE_SCENARIO, JSON.stringify(scenario));
  await world.startApp(zorvane);
  await world.launch();

  const visit = await world.page("/agents");
  const { page } = visit;
  await page.waitForSelector("text=No agent sessions yet");

  await page.click("text=New session");
  await page.waitForSelector("text=Preparing agent…");
  await page.waitForSelector('[data-connected="true"]');
  await page.waitForSelector('[data-status="idle"]');
  const first = await page.getAttribute("[data-session]", "data-session");
  await listStatus(page, first, "idle");

  // Streamed text shows while its message is still open, and the list says the session works;
  // interrupt ends it.
  await page.fill("#agent-message", "stream");
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-role="assistant"][data-status="streaming"] strong:has-text("reply")');
  await listStatus(page, first, "working");
  check((await page.textContent(`[data-session="${first}"]`)).includes("working"), "the list does not say working");
  await page.click("text=Interrupt");
  await page.waitForSelector('[data-role="assistant"][data-status="interrupted"]');
  await page.waitForSelector("text=Interrupted");
  await page.waitForSelector('[data-status="idle"]');

  // A tool call with its image from the artifact route.
  await page.fill("#agent-message", "look");
  await page.click('button:has-text("Send")');
  await page.waitForSelector('[data-tool="t1"] img');
  const src = await page.getAttribute('[data-tool="t1"] img', "src");
  check(/^\/api\/agent-sessions\/[^/]+\/artifacts\/[0-9a-f-]{36}$/.test(src), `image from ${src}`);
  await page.waitForFunction(() => document.querySelector('[data-tool="t1"] img')?.naturalWidth === 1);
  await page.waitForSelector("text=Seen it");

  // Permissions: allowed, then denied, each by its own card's button; Enter in the message box
  // never answers one.
  for (const allow of [true, false]) {
    await page.fill("#agent-message", "ask");
    await page.keyboard.press("Enter");
    const card = page.locator("[data-permission]:not(:has-text('Allowed')):not(:has-text('Denied'))");
    await card.waitFor();
    check((await card.textContent()).includes('"command": "ls"'), "the card shows no risk");
    // The list says what the header says: the session waits for an answer.
    await page.waitForSelector('[data-status="blocked"] >> text=Waiting for approval');
    await listStatus(page, first, "blocked");
    check((await page.textContent(`[data-session="${first}"]`)).includes("blocked"), "the list does not say blocked");
    await page.focus("#agent-message");
    await page.keyboard.press("Enter");
    check((await card.count()) === 1, "Enter in the message box answered a permission");
    await card.locator(`button:has-text("${allow ? "Allow" : "Deny"}")`).click();
    await page.waitForSelector(`[data-permission] >> text=${allow ? "Allowed" : "Denied"}`);
    await page.waitForSelector('[data-status="idle"]');
    await listStatus(page, first, "idle");
  }

  // A turn whose image loads after the turn ended: the reader, who was at the end, stays there.
  await page.fill("#agent-message", "picture");
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-role="assistant"] >> text=Drawn it');
  // What the reader sees at the conversation's end, or false until it shows "Drawn it" whole.
  const atEnd = (whenDone) => {
    const image = document.querySelector('[data-tool="t2"] img');
    const pane = document.querySelector("[data-conversation-pane]");
    const last = [...document.querySelectorAll('[data-role="assistant"]')].pop();
    const state = {
      image: image ? `${image.complete} ${image.naturalHeight}` : null,
      last: last?.textContent ?? null,
      pane: pane && [pane.scrollHeight, pane.scrollTop, pane.clientHeight].join(" "),
      lastBottom: last?.getBoundingClientRect().bottom,
      paneBottom: pane?.getBoundingClientRect().bottom,
    };
    state.ok = Boolean(
      image?.complete && image.naturalHeight === 480 && pane && last?.textContent.includes("Drawn it") &&
        pane.scrollHeight > pane.clientHeight + 200 && pane.scrollHeight - pane.scrollTop - pane.clientHeight < 2 &&
        state.lastBottom <= state.paneBottom + 1,
    );
    return whenDone && !state.ok ? false : state;
  };
  const expectAtEnd = async (p, name) => {
    try {
      await p.waitForFunction(atEnd, true);
    } catch {
      check(false, `${name}: the last reply is not in view: ${JSON.stringify(await p.evaluate(atEnd, false))}`);
    }
  };
  await expectAtEnd(page, "after the turn");
  await expectAccessible("agents, a conversation", visit);

  // A second session in the same folder: both are named after it, and told apart.
  await page.click("text=New session");
  await page.waitForFunction(() => document.querySelectorAll("[data-session]").length === 2);
  const second = await page.getAttribute(`[data-session]:not([data-session="${first}"])`, "data-session");
  await listStatus(page, second, "idle");
  const names = await page.$$eval("[data-session] .font-medium", (spans) => spans.map((span) => span.textContent));
  check(names.length === 2 && names[0] !== names[1] && names.every((name) => name.startsWith("root")), `names ${names}`);
  for (const id of [first, second]) {
    const name = await page.textContent(`[data-session="${id}"] .font-medium`);
    check(name.includes(id.slice(0, 8)), `${id} is listed as ${name}`);
  }
  // The new session opens once its creation is answered, which the list may show before.
  const title = await textHolding(page, "h2", [second.slice(0, 8)]);
  check(title.includes(second.slice(0, 8)), `the open session's title is not told apart: ${title}`);

  await screens(world, shots, "agents", "/agents", async (p) => {
    await p.click(`[data-session="${first}"]`);
    await p.waitForSelector('[data-connected="true"]');
    // Opened afresh, the session shows its end too.
    await expectAtEnd(p, "a session opened");
  });
  // The question before a stop, as it shows.
  await screens(world, shots, "agents-stop", "/agents", async (p) => {
    await p.click(`[data-session="${first}"]`);
    await p.waitForSelector('[data-connected="true"]');
    await p.click('button:text-is("Stop")');
    await p.waitForSelector("dialog[open] >> text=Stop the session");
  });

  // Rewind to before the first message: asked first; cancelled, nothing happens.
  await page.click(`[data-session="${first}"]`);
  await page.waitForSelector('[data-connected="true"]');
  await page.waitForSelector("text=Drawn it");
  const firstMessage = page.locator('[data-role="user"]').first();
  await firstMessage.locator("select").selectOption("conversation");
  await firstMessage.getByRole("button", { name: "Rewind to before this message" }).click();
  const rewindAsked = await answerConfirm(page, "Rewind to before this message?", "Cancel");
  check(rewindAsked.includes("leave the conversation"), `the question says nothing of the mode: ${rewindAsked}`);
  check((await conversation(page)).includes("Seen it"), "a cancelled rewind rewound");
  await firstMessage.getByRole("button", { name: "Rewind to before this message" }).click();
  await answerConfirm(page, "Rewind to before this message?", "Rewind");
  await page.waitForSelector("text=Rewound to before");
  await page.waitForSelector('[data-status="idle"]');
  check(!(await conversation(page)).includes("Seen it"), "the rewound conversation is still shown");
  check((await page.locator("text=Rewound to before").count()) === 1, "rewound more than once");

  // A session started with `zorvane claude` is found, attached and stopped.
  const started = world.zorvaneRun(["claude", world.root, "--install", "never"]);
  check(started.status === 0, `zorvane claude: ${started.stderr}`);
  const elsewhere = (started.stdout.match(/started ([0-9a-f-]{36})/) || [])[1];
  await page.waitForSelector(`[data-session="${elsewhere}"]`);
  await page.click(`[data-session="${elsewhere}"]`);
  await page.waitForSelector('[data-connected="true"]');
  await page.waitForSelector('[data-status="idle"]');
  // Stop asks first: cancelled, the session goes on answering.
  await page.click('button:text-is("Stop")');
  const stopAsked = await answerConfirm(page, "Stop the session", "Cancel");
  check(stopAsked.includes(elsewhere.slice(0, 8)), `the question does not name the session: ${stopAsked}`);
  await page.fill("#agent-message", "still there?");
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-role="assistant"] >> text=ok');
  await page.click('button:text-is("Stop")');
  await answerConfirm(page, "Stop the session", "Stop session");
  await page.waitForFunction((id) => !document.querySelector(`[data-session="${id}"]`), elsewhere);
  expectClean("agents", visit);

  // A failed start shows its detail.
  const failing = agentWorld("agents-failing", { initialize: { error: "not logged in" } });
  worlds.push(failing);
  await failing.startApp(zorvane);
  failing.browser = world.browser;
  const failed = await failing.page("/agents");
  await failed.page.click("text=New session");
  await failed.page.waitForSelector('[data-lifecycle="failed"]');
  const detail = await failed.page.textContent('[data-lifecycle="failed"]');
  const listed = (await failing.fetch("GET", "/api/agent-sessions")).body[0];
  check(listed.detail && detail.includes(listed.detail), `failed start shows ${detail}, detail ${listed.detail}`);
  await expectAccessible("agents, a failed start", failed);
  expectClean("agents, a failed start", failed);
  failing.browser = null;
});
