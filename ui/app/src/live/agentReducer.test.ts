import { describe, expect, it } from "vitest";
import type { AgentEvent, AgentSessionInfo, ServerFrame } from "../api/agents";
import { type AgentView, emptyView, reduce } from "./agentReducer";

const session: AgentSessionInfo = {
  id: "s1",
  name: "demo",
  provider: "claude",
  capabilities: {
    can_send: true,
    can_interrupt: true,
    can_steer_while_working: true,
    has_message_deltas: true,
    has_tool_events: true,
    has_permissions: true,
    has_usage: true,
    can_rewind: true,
    rewind_modes: ["conversation_and_files", "conversation", "files"],
  },
  lifecycle: "ready",
  created_at_ms: 1,
};

let seq = 0;
const ev = (type: string, payload: unknown): AgentEvent => ({ seq: ++seq, server_ms: 0, type, payload });
const snapshot = (events: AgentEvent[], reset = false, history_truncated = false): ServerFrame => ({
  type: "snapshot",
  session,
  events,
  reset,
  history_truncated,
});
const run = (frames: ServerFrame[], from: AgentView = emptyView) => frames.reduce(reduce, from);

// What the timeline shows, in short.
function outline(view: AgentView): string[] {
  return view.items.map((item) => {
    switch (item.kind) {
      case "message":
        return `${item.role} ${item.id} ${item.status}: ${item.text}${item.reasoning ? ` [thinking ${item.reasoning}]` : ""}`;
      case "tool":
        return `tool ${item.callId} ${item.name} ${item.status} input=${JSON.stringify(item.input)}${item.inputText} out=${item.output} images=${item.images.map((i) => i.url).join(",")}`;
      case "permission":
        return `permission ${item.permissionId} ${item.decision ?? "open"} risk=${item.risk}`;
      case "notice":
        return `notice ${item.tone}: ${item.text}`;
    }
  });
}

describe("the agent event reducer", () => {
  it.each([
    {
      name: "a repeated message.started keeps the text already streamed",
      frames: () => [
        snapshot([]),
        {
          type: "events",
          events: [
            ev("message.started", { message_id: "m1", role: "assistant" }),
            ev("message.delta", { message_id: "m1", delta: "Hel" }),
          ],
        },
        {
          type: "events",
          events: [
            ev("message.started", { message_id: "m1", role: "assistant" }),
            ev("message.delta", { message_id: "m1", delta: "lo" }),
          ],
        },
      ],
      expected: ["assistant m1 streaming: Hello"],
    },
    {
      name: "deltas show before the message completes, and reasoning is kept apart",
      frames: () => [
        snapshot([
          ev("message.started", { message_id: "m1", role: "assistant" }),
          ev("reasoning.started", { message_id: "m1" }),
          ev("reasoning.delta", { message_id: "m1", delta: "hmm" }),
          ev("message.delta", { message_id: "m1", delta: "Hi" }),
          ev("message.completed", { message_id: "m1", status: "complete" }),
        ]),
      ],
      expected: ["assistant m1 complete: Hi [thinking hmm]"],
    },
    {
      name: "two tool.started for one tool_call_id are one call, with input deltas, output and images",
      frames: () => [
        snapshot([
          ev("message.started", { message_id: "m1", role: "assistant" }),
          ev("tool.started", { tool_call_id: "t1", message_id: "m1", name: "Read", summary: "", input: {} }),
          ev("tool.input_delta", { message_id: "m1", delta: '{"file_path":' }),
          ev("tool.input_delta", { message_id: "m1", delta: '"a.png"}' }),
          ev("tool.started", {
            tool_call_id: "t1",
            message_id: "m1",
            name: "Read",
            summary: "a.png",
            input: { file_path: "a.png" },
          }),
          ev("tool.updated", {
            tool_call_id: "t1",
            status: "complete",
            output: "read",
            images: [
              { artifact_id: "a1", url: "/api/agent-sessions/s1/artifacts/a1" },
              { artifact_id: "a2", url: "https://elsewhere.test/x.png" },
              { artifact_id: "a3", url: "/api/agent-sessions/other/artifacts/a3" },
            ],
          }),
        ]),
      ],
      expected: [
        "assistant m1 streaming: ",
        'tool t1 Read complete input={"file_path":"a.png"}{"file_path":"a.png"} out=read images=/api/agent-sessions/s1/artifacts/a1',
      ],
    },
    {
      name: "permission.requested then permission.resolved settles its card",
      frames: () => [
        snapshot([
          ev("permission.requested", {
            permission_id: "p1",
            tool_name: "Bash",
            title: "Run?",
            risk: '{"command": "rm"}',
          }),
        ]),
        { type: "events", events: [ev("permission.resolved", { permission_id: "p1", decision: "deny" })] },
      ],
      expected: ['permission p1 deny risk={"command": "rm"}'],
    },
    {
      name: "a permission or tool call asked again under a settled id gets a card of its own",
      frames: () => [
        snapshot([
          ev("tool.started", { tool_call_id: "b", name: "Bash", input: {} }),
          ev("permission.requested", { permission_id: "b", risk: "1" }),
          ev("permission.resolved", { permission_id: "b", decision: "allow" }),
          ev("tool.updated", { tool_call_id: "b", status: "complete", output: "one" }),
          ev("tool.started", { tool_call_id: "b", name: "Bash", input: {} }),
          ev("permission.requested", { permission_id: "b", risk: "2" }),
          ev("permission.resolved", { permission_id: "b", decision: "deny" }),
          ev("tool.updated", { tool_call_id: "b", status: "error", output: "two" }),
        ]),
      ],
      expected: [
        "tool b Bash complete input={} out=one images=",
        "permission b allow risk=1",
        "tool b Bash error input={} out=two images=",
        "permission b deny risk=2",
      ],
    },
    {
      name: "a snapshot with reset rebuilds the view from its events alone",
      frames: () => [
        snapshot([ev("message.started", { message_id: "old", role: "user" })]),
        snapshot(
          [{ seq: 500, server_ms: 0, type: "message.started", payload: { message_id: "new", role: "user" } }],
          true,
          true,
        ),
      ],
      expected: ["user new streaming: "],
    },
    {
      name: "events already held are not applied twice after a reconnect",
      frames: () => {
        const delta = ev("message.delta", { message_id: "m1", delta: "once" });
        return [snapshot([delta]), { type: "events", events: [delta] }, snapshot([delta])];
      },
      expected: ["assistant m1 streaming: once"],
    },
    {
      name: "a rewind drops the rewound message and everything after it",
      frames: () => [
        snapshot([
          ev("message.started", { message_id: "u1", role: "user" }),
          ev("message.started", { message_id: "a1", role: "assistant" }),
          ev("message.started", { message_id: "u2", role: "user" }),
          ev("message.delta", { message_id: "u2", delta: "second" }),
          ev("message.started", { message_id: "a2", role: "assistant" }),
          ev("session.rewound", { message_id: "u2", mode: "conversation", prompt: "second" }),
        ]),
      ],
      expected: ["user u1 streaming: ", "assistant a1 streaming: ", "notice info: Rewound to before “second”"],
    },
  ])("$name", ({ frames, expected }) => {
    expect(outline(run(frames() as ServerFrame[]))).toEqual(expected);
  });

  it.each([
    [false, false],
    [true, true],
  ])("history_truncated %s shows that earlier events are not shown: %s", (truncated, shown) => {
    expect(run([snapshot([], false, truncated)]).truncated).toBe(shown);
  });

  it("keeps the latest status, its detail and usage", () => {
    const view = run([
      snapshot([
        ev("session.status", { status: "working", detail: "Thinking" }),
        ev("usage.updated", {
          input_tokens: 10,
          output_tokens: 5,
          cache_creation_input_tokens: 0,
          cache_read_input_tokens: 2,
          total_cost_usd: 0.01,
        }),
        ev("session.status", { status: "idle", detail: "Ready" }),
      ]),
    ]);
    expect([view.status, view.statusDetail, view.usage?.output_tokens, view.usage?.total_cost_usd]).toEqual([
      "idle",
      "Ready",
      5,
      0.01,
    ]);
  });
});
