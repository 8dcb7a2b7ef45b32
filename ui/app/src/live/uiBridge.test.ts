import type { FileEntry } from "../api/fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { socketMaker } from "./fakeSocket";
import { AvatarStore, avatarAdapter, workbenchAdapter } from "./uiAdapters";
import {
  checkCommand,
  kBridgeReconnectMs,
  kClientIdKey,
  runCommand,
  tabClientId,
  type UiAdapter,
  UiBridgeClient,
} from "./uiBridge";

const echo: UiAdapter = {
  manifest: { id: "test.echo", version: "1", actions: { say: { description: "", arguments: {} } } },
  observe: () => ({ said: 0 }),
  run: async (_action, args) => {
    if (args === "boom") throw new Error("it broke");
    return { heard: args };
  },
};
const adapters = new Map([[echo.manifest.id, echo]]);

const envelope = (over: Record<string, unknown>) => ({
  protocol: "zorvane.ui",
  version: 1,
  command_id: 7,
  session_id: "ui_s",
  client_id: "tab-1",
  expected_revision: 3,
  payload: { adapter: "test.echo", action: "say", arguments: "hi" },
  ...over,
});

describe("a bridge command's checks", () => {
  // Each row: the command, and the refusal it gets (null: it reaches the adapter).
  const cases: [string, unknown, [string, string, string] | null][] = [
    ["a well-formed command", envelope({}), null],
    ["no expected revision", envelope({ expected_revision: null }), null],
    ["an absent expected revision", envelope({ expected_revision: undefined }), null],
    [
      "another protocol",
      envelope({ protocol: "other" }),
      ["rejected", "invalid_envelope", "Unsupported UI command envelope"],
    ],
    ["version 2", envelope({ version: 2 }), ["rejected", "invalid_envelope", "Unsupported UI command envelope"]],
    [
      "another tab's id",
      envelope({ client_id: "tab-2" }),
      ["rejected", "invalid_envelope", "Unsupported UI command envelope"],
    ],
    ["not an object", 42, ["rejected", "invalid_envelope", "Unsupported UI command envelope"]],
    [
      "an older revision",
      envelope({ expected_revision: 2 }),
      ["rejected", "stale_ui", "Command expected UI revision 2, current revision is 3"],
    ],
    [
      "a newer revision",
      envelope({ expected_revision: 9 }),
      ["rejected", "stale_ui", "Command expected UI revision 9, current revision is 3"],
    ],
    ["a payload list", envelope({ payload: [] }), ["failed", "action_failed", "UI command payload must be an object"]],
    ["a payload text", envelope({ payload: "x" }), ["failed", "action_failed", "UI command payload must be an object"]],
    [
      "no adapter",
      envelope({ payload: { action: "say" } }),
      ["failed", "action_failed", "UI command payload requires an adapter"],
    ],
    [
      "an empty adapter",
      envelope({ payload: { adapter: "", action: "say" } }),
      ["failed", "action_failed", "UI command payload requires an adapter"],
    ],
    [
      "an action that is not text",
      envelope({ payload: { adapter: "test.echo", action: 5 } }),
      ["failed", "action_failed", "UI command payload requires an action"],
    ],
    [
      "an unknown adapter",
      envelope({ payload: { adapter: "zorvane.nothing", action: "say" } }),
      ["failed", "adapter_not_found", "UI adapter is not registered: zorvane.nothing"],
    ],
    [
      "an unknown action",
      envelope({ payload: { adapter: "test.echo", action: "shout" } }),
      ["failed", "action_not_found", "UI action is not registered: test.echo.shout"],
    ],
    [
      "an inherited name as action",
      envelope({ payload: { adapter: "test.echo", action: "toString" } }),
      ["failed", "action_not_found", "UI action is not registered: test.echo.toString"],
    ],
  ];
  it.each(cases)("%s", async (_name, command, refusal) => {
    const result = await runCommand(checkCommand(command, "tab-1", 3, adapters));
    if (refusal === null) {
      expect(result).toEqual({ type: "result", command_id: 7, status: "completed", result: { heard: "hi" } });
    } else {
      const [status, code, message] = refusal;
      expect(result).toEqual({
        type: "result",
        command_id: typeof command === "object" ? 7 : 0,
        status,
        error: { code, message },
      });
    }
  });

  it("turns an action's failure into action_failed with its message", async () => {
    const checked = checkCommand(
      envelope({ payload: { adapter: "test.echo", action: "say", arguments: "boom" } }),
      "tab-1",
      3,
      adapters,
    );
    expect(await runCommand(checked)).toEqual({
      type: "result",
      command_id: 7,
      status: "failed",
      error: { code: "action_failed", message: "it broke" },
    });
  });
});

describe("the tab's client id", () => {
  const memory = (initial: Record<string, string> = {}) => {
    const values = new Map(Object.entries(initial));
    return {
      getItem: (key: string) => values.get(key) ?? null,
      setItem: (key: string, value: string) => void values.set(key, value),
      values,
    };
  };
  it("is kept across reloads and made once", () => {
    const storage = memory();
    const first = tabClientId(storage, () => "0c7a4e4e-6f0b-4bd4-9b8e-8f65c0d5f0aa");
    expect(first).toBe("0c7a4e4e-6f0b-4bd4-9b8e-8f65c0d5f0aa");
    expect(tabClientId(storage, () => "another")).toBe(first);
    expect(storage.values.get(kClientIdKey)).toBe(first);
  });
  it("falls back to the time and random hex without a UUID source", () => {
    const id = tabClientId(
      memory(),
      null,
      () => 1700000000123,
      () => 0.5,
    );
    expect(id).toBe("browser-1700000000123-8000800080008000");
  });
});

describe("the bridge connection", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const frames: (() => void)[] = [];
  const setup = () => {
    frames.length = 0;
    const maker = socketMaker();
    const bridge = new UiBridgeClient({
      clientId: "tab 1",
      url: () => "ws://127.0.0.1:4400/api/ui/stream?client_id=tab%201",
      open: maker.open,
      frame: (callback) => frames.push(callback),
    });
    bridge.register(echo);
    bridge.start();
    return { bridge, maker, sent: (i = 0) => maker.sockets[i]!.sent.map((m) => JSON.parse(m as string)) };
  };
  const command = (over: Record<string, unknown>) =>
    JSON.stringify({ type: "command", command: envelope({ client_id: "tab 1", ...over }) });

  it("observes on open, answers a command, then observes again at the next frame", async () => {
    const { maker, sent } = setup();
    expect(maker.sockets).toHaveLength(1);
    expect(sent()).toEqual([]);
    maker.sockets[0]!.opened();
    expect(sent()).toEqual([
      {
        type: "observation",
        revision: 1,
        state: { adapters: { "test.echo": { version: "1", actions: echo.manifest.actions, state: { said: 0 } } } },
      },
    ]);
    maker.sockets[0]!.receive(
      JSON.stringify({ type: "ready", protocol: "zorvane.ui", version: 1, client_id: "tab 1" }),
    );
    maker.sockets[0]!.receive("not json");
    maker.sockets[0]!.receive(new ArrayBuffer(2));
    maker.sockets[0]!.receive(command({ expected_revision: 1 }));
    await vi.runAllTimersAsync();
    expect(sent().slice(1)).toEqual([{ type: "result", command_id: 7, status: "completed", result: { heard: "hi" } }]);
    frames.shift()!();
    expect(sent()[2]).toMatchObject({ type: "observation", revision: 2 });
    // The server still expects revision 1: the tab has moved on.
    maker.sockets[0]!.receive(command({ command_id: 8, expected_revision: 1 }));
    await vi.runAllTimersAsync();
    expect(sent()[3]).toEqual({
      type: "result",
      command_id: 8,
      status: "rejected",
      error: { code: "stale_ui", message: "Command expected UI revision 1, current revision is 2" },
    });
  });

  it("connects again 750 ms after a close and counts observations made while closed", async () => {
    const { bridge, maker, sent } = setup();
    maker.sockets[0]!.opened();
    maker.sockets[0]!.receive(command({ expected_revision: 1 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(sent()[1]).toMatchObject({ type: "result", status: "completed" });
    maker.sockets[0]!.drop();
    // The frame after the command comes once the socket is gone: made, not sent.
    frames.shift()!();
    bridge.changed();
    expect(bridge.revision).toBe(2);
    vi.advanceTimersByTime(kBridgeReconnectMs - 1);
    expect(maker.sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(maker.sockets).toHaveLength(2);
    expect(maker.sockets[1]!.url).toBe("ws://127.0.0.1:4400/api/ui/stream?client_id=tab%201");
    maker.sockets[1]!.opened();
    expect(sent(1)).toEqual([expect.objectContaining({ type: "observation", revision: 3 })]);
    bridge.stop();
    vi.advanceTimersByTime(10 * kBridgeReconnectMs);
    expect(maker.sockets).toHaveLength(2);
  });

  it("sends an observation when an adapter's state changes while open, and none while connecting", () => {
    const { bridge, maker, sent } = setup();
    bridge.changed();
    expect(bridge.revision).toBe(0);
    maker.sockets[0]!.opened();
    bridge.changed();
    expect(sent().map((m) => m.revision)).toEqual([1, 2]);
  });
});

describe("the workbench adapter", () => {
  const stats: Record<string, Pick<FileEntry, "path" | "kind"> | Error> = {
    "docs/a.md": { path: "docs/a.md", kind: "file" },
    docs: { path: "docs", kind: "directory" },
    link: { path: "link", kind: "symlink" },
    "../x": new Error("path cannot escape the workspace root"),
  };
  const stat = async (path: string) => {
    const found = stats[path];
    if (found instanceof Error) throw found;
    if (!found) throw new Error(`file not found: ${path}`);
    return found;
  };
  const cases: [string, unknown, string | null][] = [
    ["a file", { path: "docs/a.md" }, null],
    ["a folder", { path: "docs" }, "Workspace path is not a file: docs"],
    ["a link", { path: "link" }, "Workspace path is not a file: link"],
    ["a path the server refuses", { path: "../x" }, "path cannot escape the workspace root"],
    ["an empty path", { path: "" }, "open_file requires a non-empty path"],
    ["a number", { path: 3 }, "open_file requires a non-empty path"],
    ["no arguments", undefined, "open_file requires a non-empty path"],
  ];
  it.each(cases)("open_file with %s", async (_name, args, failure) => {
    const announced: string[] = [];
    const adapter = workbenchAdapter(stat, (path) => announced.push(path));
    const checked = checkCommand(
      envelope({ payload: { adapter: "zorvane.workbench", action: "open_file", arguments: args } }),
      "tab-1",
      3,
      new Map([["zorvane.workbench", adapter]]),
    );
    const result = await runCommand(checked);
    if (failure === null) {
      expect(result).toMatchObject({
        status: "completed",
        result: { selection: { kind: "workspace_file", path: "docs/a.md" } },
      });
      expect(announced).toEqual(["docs/a.md"]);
      expect(adapter.observe()).toEqual({ selection: { kind: "workspace_file", path: "docs/a.md" } });
    } else {
      expect(result).toMatchObject({ status: "failed", error: { code: "action_failed", message: failure } });
      expect(announced).toEqual([]);
    }
  });
});

describe("the avatar adapter", () => {
  const cases: [string, string, unknown, string | null][] = [
    ["move_to inside the page", "move_to", { x: 0.65, y: 0.78 }, null],
    ["move_to at the edges", "move_to", { x: 0, y: 1 }, null],
    ["move_to past the edge", "move_to", { x: 1.2, y: 0.5 }, "move_to requires numbers x and y from 0 to 1"],
    ["move_to with text", "move_to", { x: "0.5", y: 0.5 }, "move_to requires numbers x and y from 0 to 1"],
    ["move_to without y", "move_to", { x: 0.5 }, "move_to requires numbers x and y from 0 to 1"],
    ["a known emote", "emote", { name: "celebrate" }, null],
    ["an unknown emote", "emote", { name: "dance" }, "emote requires a name: nod, shake, celebrate, think"],
    ["set_visible false", "set_visible", { visible: false }, null],
    ["set_visible with text", "set_visible", { visible: "no" }, "set_visible requires a boolean visible"],
  ];
  it.each(cases)("%s", async (_name, action, args, failure) => {
    const store = new AvatarStore();
    const before = store.get();
    const adapter = avatarAdapter(store);
    const result = await runCommand(
      checkCommand(
        envelope({ payload: { adapter: "zorvane.avatar", action, arguments: args } }),
        "tab-1",
        3,
        new Map([["zorvane.avatar", adapter]]),
      ),
    );
    if (failure === null) {
      expect(result.status).toBe("completed");
      expect(store.get()).not.toEqual(before);
    } else {
      expect(result).toMatchObject({ status: "failed", error: { code: "action_failed", message: failure } });
      expect(store.get()).toBe(before);
    }
  });
});
