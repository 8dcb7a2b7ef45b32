// Flow control of one terminal stream (/api/terminals/{id}/stream), apart from the socket and
// the widget so it can be tested alone. The server announces each numbered output chunk with
// {"type":"sequence"} before its bytes; a chunk is acknowledged (cumulatively) only once the
// widget has written it, so a page that cannot keep up holds the daemon back. The resume point
// is the last chunk whose bytes arrived: after a drop the stream is opened again after it.

export interface TerminalSink {
  write(data: Uint8Array, written: () => void): void;
  reset(): void;
  error(code: string, message: string): void;
  // The terminal's own size: told when attached and whenever a viewer changes it.
  resized(rows: number, cols: number): void;
}

export type ControlMessage =
  | { type: "ack"; sequence: number }
  | { type: "resize"; rows: number; cols: number }
  | { type: "heartbeat"; nonce: number }
  | { type: "detach" };

// Codes after which the stream is over for good: opening it again would fail the same way.
const kFinalCodes = new Set(["attach_failed", "terminal_ended"]);

export class TerminalFlow {
  private announced: number | null = null;
  private received: number | null = null;
  private acked: number | null = null;
  private finalError = false;

  constructor(
    private readonly sink: TerminalSink,
    private readonly send: (message: ControlMessage) => void,
  ) {}

  // The after_sequence of the next connection, or null for a fresh attach.
  get resumeAfter(): number | null {
    return this.received;
  }

  get lastAcked(): number | null {
    return this.acked;
  }

  // Whether the stream ended in a way that reconnecting cannot mend.
  get ended(): boolean {
    return this.finalError;
  }

  // A new connection starts: an announcement of the old one no longer names the next bytes.
  connecting(): void {
    this.announced = null;
  }

  text(data: string): void {
    let message: {
      type?: unknown;
      sequence?: unknown;
      code?: unknown;
      message?: unknown;
      rows?: unknown;
      cols?: unknown;
    };
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    switch (message.type) {
      case "sequence":
        if (typeof message.sequence === "number") this.announced = message.sequence;
        break;
      case "resized":
        if (typeof message.rows === "number" && typeof message.cols === "number") {
          this.sink.resized(message.rows, message.cols);
        }
        break;
      case "replay_reset":
        this.sink.reset();
        break;
      case "error": {
        const code = String(message.code ?? "error");
        if (kFinalCodes.has(code)) this.finalError = true;
        this.sink.error(code, String(message.message ?? ""));
        break;
      }
      default:
        break;
    }
  }

  binary(data: Uint8Array): void {
    const sequence = this.announced;
    this.announced = null;
    if (sequence === null) {
      // Terminal state sent without a number (catch-up after attaching): shown, never acked.
      this.sink.write(data, () => {});
      return;
    }
    this.received = sequence;
    this.sink.write(data, () => {
      if (this.acked !== null && sequence <= this.acked) return;
      this.acked = sequence;
      this.send({ type: "ack", sequence });
    });
  }
}

export interface StreamQuery {
  observe: boolean;
  rows?: number;
  cols?: number;
  afterSequence?: number | null;
}

export function streamPath(id: string, query: StreamQuery): string {
  const params = new URLSearchParams();
  if (query.observe) params.set("observe", "true");
  if (query.rows) params.set("rows", String(query.rows));
  if (query.cols) params.set("cols", String(query.cols));
  if (query.afterSequence !== null && query.afterSequence !== undefined) {
    params.set("after_sequence", String(query.afterSequence));
  }
  const text = params.toString();
  return `/api/terminals/${encodeURIComponent(id)}/stream${text ? `?${text}` : ""}`;
}
