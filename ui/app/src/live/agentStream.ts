import type { ClientCommand, ServerFrame } from "../api/agents";
import { browserSocket, type SocketFactory, type SocketLike, socketUrl } from "./socket";

// One agent session's socket: resumes after the last event held (`after`) when it drops, 500 ms
// later, until the view lets it go.

const kReconnectMs = 500;

export class AgentStream {
  private socket: SocketLike | null = null;
  private reconnect: ReturnType<typeof setTimeout> | null = null;
  private closed = false;

  constructor(
    private readonly id: string,
    private readonly lastSeq: () => number,
    private readonly onFrame: (frame: ServerFrame) => void,
    private readonly onConnected: (connected: boolean) => void,
    private readonly open: SocketFactory = browserSocket,
  ) {
    this.connect();
  }

  send(command: ClientCommand): boolean {
    if (!this.socket || this.socket.readyState !== 1) return false;
    this.socket.send(JSON.stringify(command));
    return true;
  }

  close(): void {
    this.closed = true;
    if (this.reconnect !== null) clearTimeout(this.reconnect);
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }

  private connect(): void {
    this.reconnect = null;
    if (this.closed) return;
    const after = this.lastSeq();
    const query = after > 0 ? `?after=${after}` : "";
    const socket = this.open(socketUrl(`/api/agent-sessions/${encodeURIComponent(this.id)}/stream${query}`));
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket === socket) this.onConnected(true);
    };
    socket.onmessage = (event) => {
      if (this.socket !== socket || typeof event.data !== "string") return;
      try {
        this.onFrame(JSON.parse(event.data) as ServerFrame);
      } catch {
        // A frame that is not JSON carries nothing to show.
      }
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.onConnected(false);
      if (!this.closed) this.reconnect = setTimeout(() => this.connect(), kReconnectMs);
    };
    socket.onerror = () => {};
  }
}
