import { browserSocket, type SocketFactory, type SocketLike, socketUrl } from "./socket";

// The tab's side of the UI bridge (/api/ui/stream): agents' commands arrive here, run against
// the registered adapters, and come back as results; the adapters' state goes out as numbered
// observations. The tab keeps one client id for its life (session storage), and its socket is
// opened again 750 ms after every close while the page stays open.

export const kProtocol = "zorvane.ui";
export const kClientIdKey = "zorvane_ui_client_id";
export const kBridgeReconnectMs = 750;

export interface ActionSpec {
  description: string;
  arguments: Record<string, string>;
}

export interface AdapterManifest {
  id: string;
  version: string;
  actions: Record<string, ActionSpec>;
}

// One part of the UI an agent may drive: what it offers, what it shows now, and its actions. An
// action's failure is an Error whose message the agent reads.
export interface UiAdapter {
  manifest: AdapterManifest;
  observe(): unknown;
  run(action: string, args: unknown): Promise<unknown>;
}

export type ResultStatus = "completed" | "failed" | "rejected";

export interface BridgeResult {
  type: "result";
  command_id: number;
  status: ResultStatus;
  result?: unknown;
  error?: { code: string; message: string };
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The tab's id: kept in session storage, so a reload keeps it and another tab has its own.
export function tabClientId(
  storage: StorageLike,
  uuid: (() => string) | null = globalThis.crypto?.randomUUID?.bind(globalThis.crypto) ?? null,
  now: () => number = Date.now,
  random: () => number = Math.random,
): string {
  const kept = storage.getItem(kClientIdKey);
  if (kept) return kept;
  let id: string;
  if (uuid) id = uuid();
  else {
    let hex = "";
    for (let i = 0; i < 4; i++)
      hex += Math.floor(random() * 0x10000)
        .toString(16)
        .padStart(4, "0");
    id = `browser-${now()}-${hex}`;
  }
  storage.setItem(kClientIdKey, id);
  return id;
}

type Checked =
  | { ok: true; adapter: UiAdapter; action: string; args: unknown; commandId: number }
  | { ok: false; result: BridgeResult };

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const refuse = (commandId: number, status: ResultStatus, code: string, message: string): Checked => ({
  ok: false,
  result: { type: "result", command_id: commandId, status, error: { code, message } },
});

// The checks a command passes before an adapter sees it, in their order.
export function checkCommand(
  command: unknown,
  clientId: string,
  revision: number,
  adapters: ReadonlyMap<string, UiAdapter>,
): Checked {
  const fields = isObject(command) ? command : {};
  const commandId = typeof fields.command_id === "number" ? fields.command_id : 0;
  if (fields.protocol !== kProtocol || fields.version !== 1 || fields.client_id !== clientId) {
    return refuse(commandId, "rejected", "invalid_envelope", "Unsupported UI command envelope");
  }
  const expected = fields.expected_revision;
  if (typeof expected === "number" && expected !== revision) {
    return refuse(
      commandId,
      "rejected",
      "stale_ui",
      `Command expected UI revision ${expected}, current revision is ${revision}`,
    );
  }
  const payload = fields.payload;
  if (!isObject(payload)) return refuse(commandId, "failed", "action_failed", "UI command payload must be an object");
  if (typeof payload.adapter !== "string" || payload.adapter === "") {
    return refuse(commandId, "failed", "action_failed", "UI command payload requires an adapter");
  }
  if (typeof payload.action !== "string" || payload.action === "") {
    return refuse(commandId, "failed", "action_failed", "UI command payload requires an action");
  }
  const adapter = adapters.get(payload.adapter);
  if (!adapter) {
    return refuse(commandId, "failed", "adapter_not_found", `UI adapter is not registered: ${payload.adapter}`);
  }
  if (!Object.hasOwn(adapter.manifest.actions, payload.action)) {
    return refuse(
      commandId,
      "failed",
      "action_not_found",
      `UI action is not registered: ${payload.adapter}.${payload.action}`,
    );
  }
  return { ok: true, adapter, action: payload.action, args: payload.arguments, commandId };
}

// Runs a checked command: what the action returned, or its failure in its own words.
export async function runCommand(checked: Checked): Promise<BridgeResult> {
  if (!checked.ok) return checked.result;
  try {
    const result = await checked.adapter.run(checked.action, checked.args);
    return { type: "result", command_id: checked.commandId, status: "completed", result: result ?? null };
  } catch (failure) {
    const message = failure instanceof Error ? failure.message : String(failure);
    return {
      type: "result",
      command_id: checked.commandId,
      status: "failed",
      error: { code: "action_failed", message },
    };
  }
}

export interface BridgeOptions {
  url?: () => string;
  open?: SocketFactory;
  clientId?: string;
  // The next animation frame; tests pass a function that runs at once or on demand.
  frame?: (callback: () => void) => void;
}

export class UiBridgeClient {
  readonly clientId: string;
  private readonly adapters = new Map<string, UiAdapter>();
  private socket: SocketLike | null = null;
  private reconnect: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private revisionCounter = 0;
  private readonly url: () => string;
  private readonly open: SocketFactory;
  private readonly frame: (callback: () => void) => void;

  constructor(options: BridgeOptions = {}) {
    this.clientId = options.clientId ?? tabClientId(window.sessionStorage);
    this.url = options.url ?? (() => socketUrl(`/api/ui/stream?client_id=${encodeURIComponent(this.clientId)}`));
    this.open = options.open ?? browserSocket;
    this.frame = options.frame ?? ((callback) => requestAnimationFrame(() => callback()));
  }

  get revision(): number {
    return this.revisionCounter;
  }

  // Adds an adapter (replacing one of the same id) and tells the agent; the returned function
  // takes it away again.
  register(adapter: UiAdapter): () => void {
    this.adapters.set(adapter.manifest.id, adapter);
    this.changed();
    return () => {
      if (this.adapters.get(adapter.manifest.id) !== adapter) return;
      this.adapters.delete(adapter.manifest.id);
      this.changed();
    };
  }

  // An adapter's state changed: a new observation, sent when the socket is open.
  changed(): void {
    if (this.isOpen) this.observe();
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.connect();
  }

  stop(): void {
    this.running = false;
    if (this.reconnect !== null) clearTimeout(this.reconnect);
    this.reconnect = null;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }

  // The state every observation carries.
  state(): { adapters: Record<string, { version: string; actions: Record<string, ActionSpec>; state: unknown }> } {
    const adapters: Record<string, { version: string; actions: Record<string, ActionSpec>; state: unknown }> = {};
    for (const [id, adapter] of this.adapters) {
      adapters[id] = { version: adapter.manifest.version, actions: adapter.manifest.actions, state: adapter.observe() };
    }
    return { adapters };
  }

  private get isOpen(): boolean {
    return this.socket !== null && this.socket.readyState === 1;
  }

  // The counter rises with every observation made, sent or not.
  private observe(): void {
    this.revisionCounter += 1;
    if (!this.isOpen) return;
    this.socket!.send(JSON.stringify({ type: "observation", revision: this.revisionCounter, state: this.state() }));
  }

  private connect(): void {
    this.reconnect = null;
    const socket = this.open(this.url());
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket === socket) this.observe();
    };
    socket.onmessage = (event) => {
      if (this.socket === socket) void this.receive(socket, event.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (this.running) this.reconnect = setTimeout(() => this.connect(), kBridgeReconnectMs);
    };
    socket.onerror = () => {};
  }

  private async receive(socket: SocketLike, data: unknown): Promise<void> {
    if (typeof data !== "string") return;
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (!isObject(message) || message.type !== "command") return;
    const result = await runCommand(checkCommand(message.command, this.clientId, this.revisionCounter, this.adapters));
    if (this.socket === socket && this.isOpen) socket.send(JSON.stringify(result));
    // Made even when the socket closed meanwhile: the counter still rises.
    this.frame(() => this.observe());
  }
}
