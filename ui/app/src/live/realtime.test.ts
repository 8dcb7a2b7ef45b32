import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { socketMaker } from "./fakeSocket";
import { RealtimeChannel } from "./realtime";

describe("the realtime channel", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const channel = () => {
    const maker = socketMaker();
    const live = new RealtimeChannel(
      () => "ws://here/api/events/stream",
      maker.open,
      () => Date.now(),
    );
    return { maker, live };
  };

  it.each([
    // [what the server does, ms advanced, sockets opened by then]
    ["stays silent past 15 s: dropped at the next 5 s check and opened again at once", "silent", 20_000, 2],
    ["stays silent for 15 s exactly: kept", "silent", 15_000, 1],
    ["sends heartbeats every 5 s: kept however long", "heartbeats", 60_000, 1],
    ["closes the socket: opened again 500 ms later, not before", "closes-499", 499, 1],
    ["closes the socket: opened again 500 ms later", "closes-500", 500, 2],
  ])("a connection that %s", (_name, behaviour, elapsed, expected) => {
    const { maker, live } = channel();
    live.onChange(() => {});
    const first = maker.sockets[0]!;
    first.opened();
    first.receive('{"type":"ready","filesystem_revision":0}');
    if (behaviour === "heartbeats") {
      for (let at = 0; at < elapsed; at += 5_000) {
        vi.advanceTimersByTime(5_000);
        maker.sockets.at(-1)!.receive('{"type":"heartbeat"}');
      }
    } else {
      if (behaviour.startsWith("closes")) first.drop();
      vi.advanceTimersByTime(elapsed);
    }
    expect(maker.sockets).toHaveLength(expected);
    if (expected === 2 && behaviour === "silent") expect(first.closed).toBe(true);
  });

  it("opens one socket for every listener and closes it when the last leaves, ending reconnects", () => {
    const { maker, live } = channel();
    const leaveA = live.onChange(() => {});
    const leaveB = live.onFiles({ batch: () => {} });
    expect(maker.sockets).toHaveLength(1);
    leaveA();
    expect(maker.sockets[0]!.closed).toBe(false);
    maker.sockets[0]!.drop();
    leaveB();
    vi.advanceTimersByTime(60_000);
    expect(maker.sockets).toHaveLength(1);
  });

  it("hands each message type to its listeners and reports the connection", () => {
    const { maker, live } = channel();
    const changes: string[] = [];
    const batches: unknown[] = [];
    const revisions: number[] = [];
    const states: boolean[] = [];
    live.onConnection((connected) => states.push(connected));
    live.onChange((event) => changes.push(event));
    live.onFiles({ batch: (batch) => batches.push(batch), ready: (revision) => revisions.push(revision) });
    const socket = maker.sockets[0]!;
    for (const message of [
      '{"type":"ready","filesystem_revision":12}',
      '{"type":"heartbeat"}',
      '{"type":"change","event":"runs.changed"}',
      '{"type":"change","event":"weather.changed"}',
      '{"type":"change","event":"reset"}',
      '{"type":"files","batch":{"revision":13,"reset":false,"changes":[]}}',
      '{"type":"filesystem_reset"}',
      "not json",
    ]) {
      socket.receive(message);
    }
    // The first connection missed nothing: its "ready" makes nobody reload. A name the page does
    // not know goes nowhere; the server's "reset" (its subscription lagged) reaches everyone.
    expect(changes).toEqual(["runs.changed", "reset"]);
    expect(revisions).toEqual([12]);
    expect(batches).toEqual([{ revision: 13, reset: false, changes: [] }, null]);
    socket.drop();
    expect(states).toEqual([false, true, false]);
  });

  it.each([
    // [how the first connection ends, "reset"s heard after the next one is ready]
    ["is dropped by the server", "drop", ["reset"]],
    ["stays silent past 15 s", "silent", ["reset"]],
    ["ends with its last listener, and a new listener opens the next", "unused", []],
  ])("a connection that %s: the next ready reloads accordingly", (_name, ending, expected) => {
    const { maker, live } = channel();
    const changes: string[] = [];
    let leave = live.onChange((event) => changes.push(event));
    maker.sockets[0]!.receive('{"type":"ready","filesystem_revision":0}');
    if (ending === "drop") maker.sockets[0]!.drop();
    if (ending === "silent") vi.advanceTimersByTime(20_000);
    if (ending === "unused") {
      leave();
      leave = live.onChange((event) => changes.push(event));
    }
    vi.advanceTimersByTime(500);
    expect(maker.sockets).toHaveLength(2);
    const next = maker.sockets[1]!;
    next.receive('{"type":"ready","filesystem_revision":0}');
    next.receive('{"type":"ready","filesystem_revision":0}');
    expect(changes).toEqual(expected);
    leave();
  });

  it("ignores a replaced socket's late messages and close", () => {
    const { maker, live } = channel();
    const changes: string[] = [];
    live.onChange((event) => changes.push(event));
    const first = maker.sockets[0]!;
    vi.advanceTimersByTime(20_000);
    expect(maker.sockets).toHaveLength(2);
    first.receive('{"type":"change","event":"runs.changed"}');
    first.drop();
    vi.advanceTimersByTime(1_000);
    expect(changes).toEqual([]);
    expect(maker.sockets).toHaveLength(2);
  });
});
