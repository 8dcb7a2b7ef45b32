import { describe, expect, it } from "vitest";
import { type ControlMessage, streamPath, TerminalFlow } from "./terminalFlow";

// A widget whose writes finish when the test says so.
function widget() {
  const pending: (() => void)[] = [];
  const log: string[] = [];
  const sent: ControlMessage[] = [];
  const flow = new TerminalFlow(
    {
      write: (data, written) => {
        log.push(`write ${new TextDecoder().decode(data)}`);
        pending.push(written);
      },
      reset: () => log.push("reset"),
      error: (code, message) => log.push(`error ${code}: ${message}`),
      resized: (rows, cols) => log.push(`resized ${rows}x${cols}`),
    },
    (message) => sent.push(message),
  );
  const finish = (count = pending.length) => pending.splice(0, count).forEach((written) => written());
  return { flow, log, sent, finish };
}

const bytes = (text: string) => new TextEncoder().encode(text);

describe("terminal flow control", () => {
  it.each([
    {
      name: "an announced chunk is acked only after the widget wrote it",
      steps: (w: ReturnType<typeof widget>) => {
        w.flow.text('{"sequence":1,"type":"sequence"}');
        w.flow.binary(bytes("a"));
      },
      acksBefore: [],
      acksAfter: [1],
      resume: 1,
    },
    {
      name: "unannounced catch-up bytes are shown but never acked",
      steps: (w: ReturnType<typeof widget>) => w.flow.binary(bytes("screen")),
      acksBefore: [],
      acksAfter: [],
      resume: null,
    },
    {
      name: "each chunk is acked in order once written, and the resume point is the last received",
      steps: (w: ReturnType<typeof widget>) => {
        for (const n of [5, 6, 7]) {
          w.flow.text(`{"sequence":${n},"type":"sequence"}`);
          w.flow.binary(bytes(String(n)));
        }
      },
      acksBefore: [],
      acksAfter: [5, 6, 7],
      resume: 7,
    },
    {
      name: "an announcement from a dropped connection does not number the next connection's bytes",
      steps: (w: ReturnType<typeof widget>) => {
        w.flow.text('{"sequence":9,"type":"sequence"}');
        w.flow.connecting();
        w.flow.binary(bytes("redraw"));
      },
      acksBefore: [],
      acksAfter: [],
      resume: null,
    },
  ])("$name", ({ steps, acksBefore, acksAfter, resume }) => {
    const w = widget();
    steps(w);
    expect(w.sent.filter((m) => m.type === "ack").map((m) => (m as { sequence: number }).sequence)).toEqual(acksBefore);
    w.finish();
    expect(w.sent.filter((m) => m.type === "ack").map((m) => (m as { sequence: number }).sequence)).toEqual(acksAfter);
    expect(w.flow.resumeAfter).toBe(resume);
  });

  it("resets the widget on replay_reset and goes on numbering from the fresh state", () => {
    const w = widget();
    w.flow.text('{"sequence":3,"type":"sequence"}');
    w.flow.binary(bytes("old"));
    w.finish();
    w.flow.connecting();
    w.flow.text('{"type":"replay_reset"}');
    w.flow.binary(bytes("fresh"));
    w.flow.text('{"sequence":40,"type":"sequence"}');
    w.flow.binary(bytes("screen"));
    w.finish();
    expect(w.log).toEqual(["write old", "reset", "write fresh", "write screen"]);
    expect(w.sent).toEqual([
      { type: "ack", sequence: 3 },
      { type: "ack", sequence: 40 },
    ]);
    expect(w.flow.resumeAfter).toBe(40);
  });

  it("passes the terminal's size on and ignores a size without both numbers", () => {
    const w = widget();
    w.flow.text('{"cols":80,"rows":24,"type":"resized"}');
    w.flow.text('{"rows":24,"type":"resized"}');
    w.flow.text('{"cols":"80","rows":24,"type":"resized"}');
    expect(w.log).toEqual(["resized 24x80"]);
    expect(w.sent).toEqual([]);
  });

  it.each([
    ["attach_failed", true],
    ["terminal_ended", true],
    ["host_unavailable", false],
  ])("an error %s is shown, and ends the stream for good: %s", (code, final) => {
    const w = widget();
    w.flow.text(JSON.stringify({ code, message: "the words", type: "error" }));
    expect(w.log).toEqual([`error ${code}: the words`]);
    expect(w.flow.ended).toBe(final);
  });

  it.each([
    [{ observe: false }, "/api/terminals/t%2F1/stream"],
    [{ observe: true, rows: 24, cols: 80 }, "/api/terminals/t%2F1/stream?observe=true&rows=24&cols=80"],
    [{ observe: false, afterSequence: 0 }, "/api/terminals/t%2F1/stream?after_sequence=0"],
    [{ observe: false, afterSequence: null }, "/api/terminals/t%2F1/stream"],
  ])("the stream path for %j is %s", (query, path) => {
    expect(streamPath("t/1", query)).toBe(path);
  });
});
