import { browserSocket, type SocketFactory, type SocketLike, socketUrl } from "./socket";
import { type ControlMessage, streamPath, TerminalFlow, type TerminalSink } from "./terminalFlow";

// One terminal's socket with its reconnect rules: a heartbeat every 5 s through to the daemon,
// a connection silent for 15 s is dropped, and a dropped one is opened again after 500 ms after
// the last chunk received, unless the stream ended for good or the view let it go.

const kHeartbeatMs = 5_000;
const kSilenceLimitMs = 15_000;
const kReconnectMs = 500;

export interface TerminalStreamOptions {
  id: string;
  observe: boolean;
  size: () => { rows: number; cols: number };
  sink: TerminalSink;
  onConnected?: (connected: boolean) => void;
  open?: SocketFactory;
}

export class TerminalStream {
  private socket: SocketLike | null = null;
  private readonly flow: TerminalFlow;
  private heartbeat: ReturnType<typeof setInterval> | null = null;
  private reconnect: ReturnType<typeof setTimeout> | null = null;
  private lastMessage = 0;
  private nonce = 0;
  private closed = false;

  constructor(private readonly options: TerminalStreamOptions) {
    this.flow = new TerminalFlow(options.sink, (message) => this.control(message));
    this.connect();
  }

  input(data: string | Uint8Array): void {
    if (this.options.observe || !this.socket || this.socket.readyState !== 1) return;
    this.socket.send(typeof data === "string" ? new TextEncoder().encode(data) : data);
  }

  resize(rows: number, cols: number): void {
    if (!this.options.observe) this.control({ type: "resize", rows, cols });
  }

  // Leaves the terminal running and ends this stream.
  detach(): void {
    this.control({ type: "detach" });
    this.close();
  }

  close(): void {
    this.closed = true;
    if (this.reconnect !== null) clearTimeout(this.reconnect);
    if (this.heartbeat !== null) clearInterval(this.heartbeat);
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    this.options.onConnected?.(false);
  }

  private control(message: ControlMessage): void {
    if (this.socket && this.socket.readyState === 1) this.socket.send(JSON.stringify(message));
  }

  private connect(): void {
    this.reconnect = null;
    if (this.closed) return;
    this.flow.connecting();
    const { rows, cols } = this.options.size();
    const path = streamPath(this.options.id, {
      observe: this.options.observe,
      rows,
      cols,
      afterSequence: this.flow.resumeAfter,
    });
    const socket = (this.options.open ?? browserSocket)(socketUrl(path));
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    this.lastMessage = Date.now();
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.options.onConnected?.(true);
      // The size may have changed while the socket opened.
      const now = this.options.size();
      if (now.rows !== rows || now.cols !== cols) this.resize(now.rows, now.cols);
    };
    socket.onmessage = (event) => {
      if (this.socket !== socket) return;
      this.lastMessage = Date.now();
      if (typeof event.data === "string") this.flow.text(event.data);
      else this.flow.binary(new Uint8Array(event.data as ArrayBuffer));
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.options.onConnected?.(false);
      if (!this.closed && !this.flow.ended) this.reconnect = setTimeout(() => this.connect(), kReconnectMs);
    };
    socket.onerror = () => {};
    if (this.heartbeat === null) this.heartbeat = setInterval(() => this.beat(), kHeartbeatMs);
  }

  private beat(): void {
    const socket = this.socket;
    if (!socket) return;
    if (Date.now() - this.lastMessage > kSilenceLimitMs) {
      this.socket = null;
      socket.close();
      this.options.onConnected?.(false);
      this.connect();
      return;
    }
    this.nonce += 1;
    this.control({ type: "heartbeat", nonce: this.nonce });
  }
}
