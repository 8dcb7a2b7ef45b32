// The replay player: reads the replay's state from the session's routes and drives it. Every call
// goes below the session's path: the parent of this script's folder ("/sessions/{id}").
import { createIcons, icons } from "lucide";
import { InputClient } from "./sdk/input.js";
import { DefaultRenderer } from "./renderers/default.js";

const base = new URL("..", import.meta.url).pathname.replace(/\/+$/, "");
const viewportOnly = new URLSearchParams(window.location.search).get("viewport") === "1";
const element = (id) => document.getElementById(id);

// A refused call: its status and the server's words ({"error": text}), else the status line.
class Refused extends Error {
  constructor(route, status, message) {
    super(message || `${route}: HTTP ${status}`);
    this.status = status;
  }
}

async function refusal(route, response) {
  const message = await response
    .json()
    .then((body) => (typeof body?.error === "string" ? body.error : ""))
    .catch(() => "");
  return new Refused(route, response.status, message);
}

async function read(route) {
  const response = await fetch(`${base}/replay/${route}`, { cache: "no-store" });
  if (!response.ok) throw await refusal(route, response);
  return response.json();
}

async function send(route, query = {}) {
  const search = new URLSearchParams(query).toString();
  const response = await fetch(`${base}/replay/${route}${search ? `?${search}` : ""}`, { method: "POST" });
  if (!response.ok) throw new Error(`${route}: HTTP ${response.status}`);
}

// A side panel whose answer says "enabled": false is hidden; otherwise it shows the answer.
function showPanel(panelId, bodyId, answer) {
  const panel = element(panelId);
  if (!answer || answer.enabled === false) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  const { enabled, ...rest } = answer;
  element(bodyId).textContent = JSON.stringify(rest, null, 2);
}

function tickOf(info) {
  return Number(info?.tick ?? info?.current_tick ?? 0) || 0;
}

function lastTickOf(info) {
  return Number(info?.max_tick ?? info?.end_tick ?? info?.total_ticks ?? tickOf(info)) || 0;
}

class Player {
  constructor() {
    this.viewport = element("viewport");
    this.renderer = null;
    this.frame = null;
    this.info = {};
    this.input = new InputClient();
  }

  async start() {
    if (viewportOnly) document.body.classList.add("viewport-only");
    createIcons({ icons });
    this.bind();
    const external = await read("external-view").catch(() => ({ enabled: false }));
    if (external.enabled && typeof external.url === "string") {
      this.frame = document.createElement("iframe");
      this.frame.src = external.url;
      this.frame.title = "Replay view";
      this.viewport.append(this.frame);
    } else {
      this.renderer = new DefaultRenderer(this.viewport);
    }
    if (!viewportOnly) await this.loadPanels();
    await this.refresh();
    if (!this.stopped) this.timer = window.setInterval(() => this.refresh(), 1000);
  }

  async loadPanels() {
    const [agent, workspace, metadata] = await Promise.all(
      ["agent", "workspace", "metadata"].map((route) => read(route).catch(() => null)),
    );
    showPanel("agent-panel", "agent-body", agent);
    showPanel("workspace-panel", "workspace-body", workspace);
    const title = metadata?.title ?? metadata?.name;
    if (title) element("run-title").textContent = String(title);
    element("metadata").textContent = metadata ? Object.keys(metadata).length + " metadata fields" : "";
  }

  async refresh() {
    try {
      this.info = await read("info");
    } catch (error) {
      // A refusal (a session that is no replay, or one closed) stays so: asking again only
      // repeats it. Anything else (the replay's server busy, the network) is tried next second.
      if (error instanceof Refused && error.status >= 400 && error.status < 500) this.stop(error.message);
      return;
    }
    const tick = tickOf(this.info);
    const last = lastTickOf(this.info);
    const scrubber = element("scrubber");
    scrubber.max = String(Math.max(last, tick));
    if (document.activeElement !== scrubber) scrubber.value = String(tick);
    element("tick-label").textContent = `tick ${tick}`;
    element("skip-idle").setAttribute("aria-pressed", String(Boolean(this.info.skip_idle)));
    if (this.renderer) this.renderer.update(this.info);
  }

  stop(message) {
    window.clearInterval(this.timer);
    this.timer = undefined;
    this.stopped = true;
    const notice = element("notice");
    notice.textContent = message;
    notice.hidden = false;
    for (const control of document.querySelectorAll(".controls button, .controls select, .timeline input, .timeline button")) {
      control.disabled = true;
    }
  }

  async act(route, query) {
    try {
      await send(route, query);
    } finally {
      await this.refresh();
    }
  }

  seek(tick) {
    const last = lastTickOf(this.info);
    return this.act("seek", { tick: String(Math.max(0, Math.min(Math.round(tick), Math.max(last, 0)))) });
  }

  bind() {
    element("play").addEventListener("click", () => this.act("play"));
    element("pause").addEventListener("click", () => this.act("pause"));
    element("skip-idle").addEventListener("click", () =>
      this.act("skip-idle", { enabled: String(!this.info.skip_idle) }),
    );
    element("speed").addEventListener("change", (event) => this.act("speed", { value: event.target.value }));
    element("scrubber").addEventListener("change", (event) => this.seek(Number(event.target.value)));
    element("play-range").addEventListener("click", () =>
      this.act("play-range", { start_tick: element("range-start").value, end_tick: element("range-end").value }),
    );
    this.input
      .on("toggle", () => this.act(this.info.playing ? "pause" : "play"))
      .on("step-back", () => this.seek(tickOf(this.info) - 1))
      .on("step-forward", () => this.seek(tickOf(this.info) + 1))
      .on("start", () => this.seek(0))
      .on("end", () => this.seek(lastTickOf(this.info)));
  }
}

new Player().start();
