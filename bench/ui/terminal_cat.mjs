// `cat` of 50 MiB in a daemon terminal running bash, shown by the app's terminal view (xterm.js),
// against the same stream read unrendered by the same page: a socket of its own on the same
// /api/terminals/{id}/stream, acknowledging each numbered chunk as it arrives instead of once
// xterm has written it. Each side is timed from its Enter to its end mark on screen (xterm) or in
// the bytes (unrendered). Goal: ratio (unrendered / shown) at least 0.5. The server skips what a
// reader falls behind on, so the bytes each side took per second are printed too, with their
// ratio. One run each, after a warm-up read of the file.
//   node bench/ui/terminal_cat.mjs ZORVANE_BIN
import { writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";

const { World } = await import(new URL("../../tests/app/browser/harness.mjs", import.meta.url));

const kBytes = 50 * 1024 * 1024;
const kWait = 600000;

// Plain lowercase text in lines of 80 columns: the end mark's first letter never occurs in it.
function writeInput(path) {
  const words = ["alpha", "bravo", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo"];
  const lines = [];
  let size = 0;
  for (let i = 0; size < kBytes; i++) {
    let line = `${String(i).padStart(8, "0")}`;
    for (let w = 0; line.length < 79; w++) line += ` ${words[(i + w * 7) % words.length]}`;
    line = `${line.slice(0, 79)}\n`;
    lines.push(line);
    size += line.length;
  }
  writeFileSync(path, lines.join("").slice(0, kBytes));
}

// Before the app loads: every terminal socket the page opens is watched, so the shown side can
// be timed from its Enter and counted (bytes, chunks skipped by the server) without touching the app.
function instrument() {
  const state = { armed: false, start: 0, bytes: 0, chunks: 0, gaps: 0, last: null };
  window.__cat = state;
  const Native = window.WebSocket;
  state.Native = Native;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      if (!String(args[0]).includes("/api/terminals/")) return;
      this.addEventListener("message", (event) => {
        if (!state.armed) return;
        if (typeof event.data !== "string") {
          state.bytes += event.data.byteLength ?? event.data.size;
          return;
        }
        const message = JSON.parse(event.data);
        if (message.type !== "sequence") return;
        state.chunks += 1;
        if (state.last !== null && message.sequence > state.last + 1) state.gaps += message.sequence - state.last - 1;
        state.last = message.sequence;
      });
      const send = this.send.bind(this);
      this.send = (data) => {
        if (state.armed && state.start === 0 && typeof data !== "string") state.start = performance.now();
        send(data);
      };
    }
  };
}

// In the page: resolves with the time from the Enter sent to `mark` shown in the terminal's rows.
function shown(mark) {
  const state = window.__cat;
  return new Promise((resolve) => {
    const look = () => {
      const rows = document.querySelector(".xterm-rows");
      if (state.start !== 0 && rows && rows.textContent.includes(mark)) {
        const { bytes, chunks, gaps } = state;
        resolve({ ms: performance.now() - state.start, bytes, chunks, gaps });
        return;
      }
      requestAnimationFrame(look);
    };
    look();
  });
}

// In the page: the unrendered reader. Opens the stream, types `command` and reads until `mark`,
// acknowledging each numbered chunk as it arrives.
function unrendered({ id, rows, cols, command, mark }) {
  const socket = new window.__cat.Native(
    `ws://${location.host}/api/terminals/${encodeURIComponent(id)}/stream?rows=${rows}&cols=${cols}`,
  );
  socket.binaryType = "arraybuffer";
  const needle = new TextEncoder().encode(mark);
  const found = (data) => {
    for (let at = data.indexOf(needle[0]); at >= 0; at = data.indexOf(needle[0], at + 1)) {
      if (at + needle.length > data.length) return false;
      let match = true;
      for (let k = 1; k < needle.length && match; k++) match = data[at + k] === needle[k];
      if (match) return true;
    }
    return false;
  };
  return new Promise((resolve, reject) => {
    let announced = null;
    let acked = null;
    let last = null;
    let tail = new Uint8Array(0);
    let bytes = 0;
    let chunks = 0;
    let gaps = 0;
    let start = 0;
    socket.onerror = () => reject(new Error("the unrendered reader's socket failed"));
    socket.onopen = () => {
      start = performance.now();
      socket.send(new TextEncoder().encode(`${command}\r`));
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") {
        const message = JSON.parse(event.data);
        if (message.type === "sequence") {
          announced = message.sequence;
          chunks += 1;
          if (last !== null && announced > last + 1) gaps += announced - last - 1;
          last = announced;
        }
        return;
      }
      const data = new Uint8Array(event.data);
      bytes += data.length;
      const sequence = announced;
      announced = null;
      if (sequence !== null && (acked === null || sequence > acked)) {
        acked = sequence;
        socket.send(JSON.stringify({ type: "ack", sequence }));
      }
      // The mark may straddle two chunks.
      const joined = new Uint8Array(tail.length + data.length);
      joined.set(tail);
      joined.set(data, tail.length);
      if (found(joined)) {
        const ms = performance.now() - start;
        socket.send(JSON.stringify({ type: "detach" }));
        socket.close();
        resolve({ ms, bytes, chunks, gaps });
        return;
      }
      tail = joined.slice(Math.max(0, joined.length - needle.length + 1));
    };
  });
}

const mb = (bytes) => (bytes / (1024 * 1024)).toFixed(1);
const world = new World("bench-cat", { SHELL: "/bin/bash", PS1: "$ " });
try {
  writeInput(join(world.root, "big.txt"));
  await world.startApp(process.argv[2]);
  await world.launch();
  const context = await world.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(kWait);
  await page.addInitScript(instrument);
  await page.goto(`${world.base}/terminals`);
  await page.waitForSelector("#root[data-status=ready]");
  await page.click("text=New terminal");
  await page.waitForSelector('[data-terminal][data-connected="true"]');
  const { id, rows, cols } = await page.$eval("[data-terminal]", (e) => ({
    id: e.dataset.terminal,
    rows: Number(e.dataset.rows),
    cols: Number(e.dataset.cols),
  }));

  // Warm-up: the file is read once, so both sides read it from the page cache.
  await page.click(".xterm");
  await page.keyboard.type("wc -c < big.txt\n");
  await page.waitForFunction(
    (size) => document.querySelector(".xterm-rows")?.textContent.includes(String(size)),
    kBytes,
  );

  // The mark is computed by the shell, so the echoed command line never contains it.
  const command = (round) => `clear; cat big.txt; echo CAT-END-$((6*7))-${round}`;
  await page.keyboard.type(command("shown"));
  const done = page.evaluate(shown, "CAT-END-42-shown");
  await page.evaluate(() => {
    window.__cat.armed = true;
  });
  await page.keyboard.press("Enter");
  const xterm = await done;

  // The same page without the view: its socket closes and the unrendered reader attaches.
  await page.click("text=Detach");
  await page.waitForSelector("[data-terminal]", { state: "detached" });
  const bare = await page.evaluate(unrendered, { id, rows, cols, command: command("bare"), mark: "CAT-END-42-bare" });
  await context.close();

  const load = loadavg()
    .map((l) => l.toFixed(2))
    .join(" ");
  console.log(`terminal ${rows}x${cols}, ${mb(kBytes)} MiB file, load ${load}`);
  for (const [name, side] of [
    ["shown by xterm.js", xterm],
    ["read unrendered  ", bare],
  ]) {
    const rate = mb((side.bytes * 1000) / side.ms);
    console.log(
      `${name}: ${side.ms.toFixed(0)} ms, ${mb(side.bytes)} MiB in ${side.chunks} chunks (${rate} MiB/s), ` +
        `${side.gaps} chunks skipped by the server`,
    );
  }
  console.log(`ratio of times to the end, unrendered / shown: ${(bare.ms / xterm.ms).toFixed(2)} (goal at least 0.5)`);
  // The server skips chunks a slow reader has not taken: bytes shown per second tell how much of
  // the stream xterm.js kept up with.
  const rates = xterm.bytes / xterm.ms / (bare.bytes / bare.ms);
  console.log(`ratio of bytes per second, shown / unrendered: ${rates.toFixed(2)}`);
} finally {
  await world.close();
}
