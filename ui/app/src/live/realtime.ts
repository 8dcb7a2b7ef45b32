import { isLiveEvent, type LiveEvent } from "./events";
import { browserSocket, type SocketFactory, type SocketLike, socketUrl } from "./socket";

// The page's one change stream (/api/events/stream), shared by every listener: opened when the
// first listener registers, closed when the last leaves. A connection that has said nothing for
// 15 s (checked every 5 s) is dropped and opened again at once; one that closes by itself is
// opened again after 500 ms while listeners remain. Listeners hear "reset" when a connection
// opened again is ready (it may have missed changes while away), never at the first: each
// listener loaded what it shows when it registered.

export const kLivenessLimitMs = 15_000;
export const kLivenessCheckMs = 5_000;
export const kReconnectDelayMs = 500;

export type ChangeListener = (event: LiveEvent) => void;
export type ConnectionListener = (connected: boolean) => void;

export interface FileListener {
  batch: (batch: unknown | null) => void;
  ready?: (revision: number) => void;
}

export class RealtimeChannel {
  private socket: SocketLike | null = null;
  private readonly changes = new Set<ChangeListener>();
  private readonly files = new Set<FileListener>();
  private readonly connection = new Set<ConnectionListener>();
  private lastMessage = 0;
  private liveness: ReturnType<typeof setInterval> | null = null;
  private reconnect: ReturnType<typeof setTimeout> | null = null;
  private connected = false;
  // Set when a connection was lost while listeners remained; the next "ready" tells them.
  private missed = false;

  constructor(
    private readonly url: () => string,
    private readonly open: SocketFactory = browserSocket,
    private readonly now: () => number = Date.now,
  ) {}

  onChange(listener: ChangeListener): () => void {
    this.changes.add(listener);
    this.ensureOpen();
    return () => {
      this.changes.delete(listener);
      this.closeIfUnused();
    };
  }

  onFiles(listener: FileListener): () => void {
    this.files.add(listener);
    this.ensureOpen();
    return () => {
      this.files.delete(listener);
      this.closeIfUnused();
    };
  }

  // Told of every connect and disconnect; does not keep the channel open by itself.
  onConnection(listener: ConnectionListener): () => void {
    this.connection.add(listener);
    listener(this.connected);
    return () => this.connection.delete(listener);
  }

  get isConnected(): boolean {
    return this.connected;
  }

  private get listening(): boolean {
    return this.changes.size + this.files.size > 0;
  }

  private ensureOpen(): void {
    if (this.socket || this.reconnect !== null) return;
    this.connect();
  }

  private connect(): void {
    this.reconnect = null;
    const socket = this.open(this.url());
    this.socket = socket;
    this.lastMessage = this.now();
    socket.onopen = () => {
      if (this.socket === socket) this.lastMessage = this.now();
    };
    socket.onmessage = (event) => {
      if (this.socket !== socket) return;
      this.lastMessage = this.now();
      this.dispatch(event.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.dropped();
      if (!this.listening) return;
      this.missed = true;
      this.reconnect = setTimeout(() => this.connect(), kReconnectDelayMs);
    };
    socket.onerror = () => {};
    if (this.liveness === null) this.liveness = setInterval(() => this.checkLiveness(), kLivenessCheckMs);
  }

  private checkLiveness(): void {
    if (!this.socket) return;
    if (this.now() - this.lastMessage <= kLivenessLimitMs) return;
    const stale = this.socket;
    this.dropped();
    stale.close();
    this.missed = true;
    this.connect();
  }

  private dropped(): void {
    this.socket = null;
    this.setConnected(false);
  }

  private setConnected(connected: boolean): void {
    if (this.connected === connected) return;
    this.connected = connected;
    for (const listener of [...this.connection]) listener(connected);
  }

  private dispatch(data: unknown): void {
    if (typeof data !== "string") return;
    let message: { type?: unknown; event?: unknown; batch?: unknown; filesystem_revision?: unknown };
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    switch (message.type) {
      case "ready":
        this.setConnected(true);
        for (const listener of [...this.files]) listener.ready?.(Number(message.filesystem_revision));
        if (!this.missed) break;
        // Back after a loss: changes may have gone by meanwhile, so every listener reloads.
        this.missed = false;
        for (const listener of [...this.changes]) listener("reset");
        break;
      case "change":
        // A name this page does not know changes nothing it shows.
        if (isLiveEvent(message.event)) for (const listener of [...this.changes]) listener(message.event);
        break;
      case "files":
        for (const listener of [...this.files]) listener.batch(message.batch);
        break;
      case "filesystem_reset":
        for (const listener of [...this.files]) listener.batch(null);
        break;
      default:
        break;
    }
  }

  private closeIfUnused(): void {
    if (this.listening) return;
    if (this.reconnect !== null) clearTimeout(this.reconnect);
    this.reconnect = null;
    if (this.liveness !== null) clearInterval(this.liveness);
    this.liveness = null;
    this.missed = false;
    const socket = this.socket;
    this.dropped();
    socket?.close();
  }
}

let shared: RealtimeChannel | null = null;

export function realtime(): RealtimeChannel {
  shared ??= new RealtimeChannel(() => socketUrl("/api/events/stream"));
  return shared;
}
