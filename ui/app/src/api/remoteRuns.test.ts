import { afterEach, describe, expect, it, vi } from "vitest";
import type { Connection } from "./auth";
import {
  readRemoteChunk,
  readRemoteManifest,
  readRemoteSession,
  remoteEntries,
  remoteRefOf,
  remoteRuns,
  stopRemoteRun,
} from "./remoteRuns";
import type { RemoteRef } from "./runs";
import { readWholeLines } from "./runFiles";
import { filterRuns, kAnyRun } from "./runs";

const machine = (snapshot: unknown, over: Partial<Connection> = {}): Connection => ({
  connection_id: "desk",
  label: "Desk machine",
  daemon_version: "0.1.3",
  capabilities: [],
  connected: true,
  last_seen_ms: 0,
  snapshot,
  ...over,
});

const snapshot = {
  connection_id: "desk",
  observed_at_ms: 1,
  catalog_revision: 4,
  runtimes: [],
  active_runs: [
    {
      active_run_id: "act-1",
      run_id: "r1",
      name: "   ",
      group: null,
      started_at: "2026-01-02T03:04:05Z",
      agents: [{ id: "k1", name: null, run_name: "scout", status: "running" }],
    },
  ],
  runs: [
    // The same run as the active one, as the catalogue indexes it.
    {
      id: "r1",
      catalog_id: "cat-1",
      run_id: "r1",
      name: "first try",
      group: "g",
      outcome: null,
      started_at: null,
      ended_at: null,
      run_file: "",
      activity: "running",
    },
    {
      id: "r0",
      catalog_id: "cat-0",
      run_id: "r0",
      name: "older",
      group: null,
      outcome: "success",
      started_at: "2026-01-01T00:00:00Z",
      ended_at: "2026-01-01T01:00:00Z",
      run_file: "",
      activity: "inactive",
    },
    // A running catalogued run with no active entry keeps its own row, live.
    {
      id: "r2",
      catalog_id: "cat-2",
      run_id: "r2",
      name: null,
      group: null,
      outcome: null,
      started_at: null,
      ended_at: null,
      run_file: "",
      activity: "running",
    },
  ],
};

describe("a machine's snapshot as explorer rows", () => {
  const cases: [string, Connection, [string, boolean, string, string | undefined][]][] = [
    [
      "active runs first, a catalogued run an active one stands for folded into it, blank names left out",
      machine(snapshot),
      [
        ["r1", true, "active:act-1", "first try"],
        ["r0", false, "catalog:cat-0", "older"],
        ["r2", true, "catalog:cat-2", undefined],
      ],
    ],
    [
      "a machine that is not connected shows its last runs, none live",
      machine(snapshot, { connected: false }),
      [
        ["r1", false, "active:act-1", "first try"],
        ["r0", false, "catalog:cat-0", "older"],
        ["r2", false, "catalog:cat-2", undefined],
      ],
    ],
    ["a machine without a snapshot has no rows", machine(null), []],
    [
      "a snapshot of an older daemon without active runs",
      machine({ connection_id: "desk", observed_at_ms: 1, runtimes: [], runs: [snapshot.runs[1]] }),
      [["r0", false, "catalog:cat-0", "older"]],
    ],
  ];
  it.each(cases)("%s", (_, connection, expected) => {
    const rows = remoteEntries(connection).map((row) => [
      row.id,
      row.live,
      "active_run_id" in row.remote ? `active:${row.remote.active_run_id}` : `catalog:${row.remote.catalog_id}`,
      row.run.name,
    ]);
    expect(rows).toEqual(expected);
  });

  it("keeps what the active run and the catalogue each know, and the machine's label", () => {
    const [active] = remoteEntries(machine(snapshot));
    expect(active!.run).toMatchObject({
      id: "r1",
      group: "g",
      started_at: "2026-01-02T03:04:05Z",
      agents: [{ id: "k1", name: "scout", status: "running" }],
    });
    expect(active!.remote.label).toBe("Desk machine");
    expect(remoteEntries(machine(snapshot, { label: "" }))[0]!.remote.label).toBe("desk");
  });

  it("lists nothing when signed out, and the machine's label is a word of the filter", () => {
    expect(remoteRuns({ configured: false, connections: [machine(snapshot)] })).toEqual([]);
    const rows = remoteRuns({
      configured: true,
      connections: [machine(snapshot), machine(snapshot, { connection_id: "lab", label: "Lab box" })],
    });
    expect(rows).toHaveLength(6);
    expect(filterRuns(rows, { ...kAnyRun, text: "lab older" }).map((r) => r.remote?.connection)).toEqual(["lab"]);
  });

  it("reads a run's address back, with the machine's label when it is listed", () => {
    const catalog = { configured: true, connections: [machine(snapshot)] };
    expect(remoteRefOf(new URLSearchParams("machine=desk&active=act-1"), catalog)).toEqual({
      connection: "desk",
      label: "Desk machine",
      active_run_id: "act-1",
    });
    expect(remoteRefOf(new URLSearchParams("machine=gone&catalog=c"), catalog)).toEqual({
      connection: "gone",
      label: "gone",
      catalog_id: "c",
    });
    expect(remoteRefOf(new URLSearchParams("machine=desk"), catalog)).toBeNull();
    expect(remoteRefOf(new URLSearchParams("run=/r/run.json"), catalog)).toBeNull();
  });
});

// The pass-through: every command answered by `answer`, the actions sent kept in order.
function machineAnswers(answer: (action: Record<string, unknown>) => unknown) {
  const sent: { url: string; action: Record<string, unknown> }[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const action = JSON.parse(String(init.body)) as Record<string, unknown>;
    sent.push({ url, action });
    return new Response(JSON.stringify(answer(action)), { status: 200 });
  });
  return sent;
}

const ok = (type: string, value: unknown) => ({ command_id: "c", ok: true, message: null, output: { type, value } });
const active: RemoteRef = { connection: "desk/1", label: "Desk", active_run_id: "act-1" };
const indexed: RemoteRef = { connection: "desk/1", label: "Desk", catalog_id: "cat-1" };

afterEach(() => vi.unstubAllGlobals());

describe("a remote run through its machine's commands", () => {
  it("asks for the manifest by active run id or catalogue id and reads its JSON text", async () => {
    const sent = machineAnswers(() =>
      ok("run_manifest", {
        json: '{"id":"r1","metrics":[{"path":"m.jsonl"}]}',
        content_revision: "x",
        artifact_revisions: [{ path: "m.jsonl", revision: "1" }],
      }),
    );
    expect(await readRemoteManifest(active)).toEqual({
      run: { id: "r1", metrics: [{ path: "m.jsonl" }] },
      artifacts: [{ path: "m.jsonl", revision: "1" }],
    });
    await readRemoteManifest(indexed);
    expect(sent.map((s) => s.action)).toEqual([
      { action: "resolve_active_run", active_run_id: "act-1" },
      { action: "resolve_run", catalog_id: "cat-1" },
    ]);
    expect(sent[0]!.url).toBe("/api/connections/desk%2F1/commands");
  });

  const refusals: [string, unknown, string][] = [
    [
      "a refusal in the machine's words",
      { command_id: "c", ok: false, message: "active run is no longer available" },
      "active run is no longer available",
    ],
    [
      "a refusal without words",
      { command_id: "c", ok: false, message: null },
      "the machine refused resolve_active_run",
    ],
    [
      "an answer of another kind",
      ok("artifact_chunk", { content_base64: "", next_offset: 0, eof: true }),
      "the machine answered resolve_active_run without a run_manifest",
    ],
    [
      "a manifest that is not JSON",
      ok("run_manifest", { json: "{", artifact_revisions: [] }),
      "the machine's run manifest is not JSON",
    ],
    [
      "a manifest that is not an object",
      ok("run_manifest", { json: "[1]" }),
      "the machine's run manifest is not a run",
    ],
  ];
  it.each(refusals)("fails with %s", async (_, answer, message) => {
    machineAnswers(() => answer);
    await expect(readRemoteManifest(active)).rejects.toThrow(message);
  });

  it("reads a file's chunks as whole lines, a character cut by a chunk's end read whole from the next", async () => {
    const bytes = new TextEncoder().encode("a\né→x\nend");
    const sent = machineAnswers((action) => {
      const offset = Number(action.offset);
      const slice = bytes.subarray(offset, offset + Number(action.max_bytes));
      const next = offset + slice.length;
      return ok("artifact_chunk", {
        content_base64: btoa(String.fromCharCode(...slice)),
        next_offset: next,
        eof: next >= bytes.length,
      });
    });
    const source = { remote: indexed, path: "logs/world.log" };
    // Six bytes end inside "→": only "a\n" is whole.
    expect(await readWholeLines(source, 0, 6)).toEqual({ text: "a\n", next: 2, size: -1, eof: false });
    expect(await readWholeLines(source, 2, 64)).toEqual({ text: "é→x\nend", next: 12, size: 12, eof: true });
    expect(sent[0]!.action).toEqual({
      action: "read_artifact",
      catalog_id: "cat-1",
      path: "logs/world.log",
      offset: 0,
      max_bytes: 6,
    });
    expect(await readRemoteChunk(active, "x", 12)).toMatchObject({ content: "", length: 0 });
  });

  it("pages through an agent's session and drops image addresses the machine wrote", async () => {
    const message = (id: string, url: string | null = null) => ({
      id,
      role: "assistant",
      timestamp_ms: 0,
      tick: 0,
      approx: false,
      blocks: [
        {
          type: "tool_use",
          id: "t",
          name: "look",
          summary: "",
          input: null,
          result: {
            content: "",
            is_error: false,
            images: [{ media_type: "image/png", line: 1, index: 0, byte_size: 1, sha256: "s", url }],
          },
        },
      ],
    });
    const sent = machineAnswers((action) =>
      action.offset === 0
        ? ok("agent_session_page", {
            agent_id: "k1",
            messages_json: JSON.stringify([message("m1", "https://elsewhere.example/x.png")]),
            next_offset: 1,
            eof: false,
          })
        : ok("agent_session_page", {
            agent_id: "k1",
            messages_json: JSON.stringify([message("m2")]),
            next_offset: 2,
            eof: true,
          }),
    );
    const transcript = await readRemoteSession(active, "k1");
    expect(transcript.messages.map((m) => m.id)).toEqual(["m1", "m2"]);
    const block = transcript.messages[0]!.blocks[0]!;
    expect(block.type === "tool_use" && block.result?.images?.[0]?.url).toBeNull();
    expect(sent.map((s) => s.action)).toEqual([
      { action: "read_active_agent_session", active_run_id: "act-1", agent_id: "k1", offset: 0, limit: 1000 },
      { action: "read_active_agent_session", active_run_id: "act-1", agent_id: "k1", offset: 1, limit: 1000 },
    ]);
  });

  it("stops a page loop whose machine does not move forward", async () => {
    const sent = machineAnswers(() =>
      ok("agent_session_page", { agent_id: "k1", messages_json: "[]", next_offset: 0, eof: false }),
    );
    expect((await readRemoteSession(indexed, "k1")).messages).toEqual([]);
    expect(sent).toHaveLength(1);
  });

  it("stops an active run by its active run id, a catalogued one by its run id", async () => {
    const sent = machineAnswers(() => ({ command_id: "c", ok: true, message: null }));
    await stopRemoteRun(active, "r1");
    await stopRemoteRun(indexed, "r2");
    expect(sent.map((s) => s.action)).toEqual([
      { action: "stop_run", run_id: "act-1" },
      { action: "stop_run", run_id: "r2" },
    ]);
  });
});
