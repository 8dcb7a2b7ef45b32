import type { AgentEvent, AgentSessionInfo, ServerFrame } from "../api/agents";

// What one agent session's view shows, rebuilt from its event stream: messages with their
// streamed text, reasoning, tool calls merged by tool_call_id, permission cards, status and usage.

export interface MessageItem {
  kind: "message";
  id: string;
  role: string;
  text: string;
  reasoning: string;
  status: "streaming" | "complete" | "interrupted" | "error" | string;
  checkpoint: string | null;
}

export interface ImageRef {
  url: string;
  media_type?: string;
  artifact_id?: string;
}

export interface ToolItem {
  kind: "tool";
  // The item's own key; `callId` is the provider's tool_call_id, which a later call may reuse
  // once the earlier one finished.
  id: string;
  callId: string;
  messageId: string | null;
  name: string;
  summary: string;
  input: unknown;
  inputText: string;
  status: "running" | "complete" | "error" | string;
  output: string;
  images: ImageRef[];
}

export interface PermissionItem {
  kind: "permission";
  // The card's own key; `permissionId` is what an answer names (a provider may ask again under
  // the same id once the earlier request is settled).
  id: string;
  permissionId: string;
  toolName: string;
  title: string;
  description: string;
  risk: string;
  decision: "allow" | "deny" | null;
}

export interface NoticeItem {
  kind: "notice";
  id: string;
  tone: "info" | "error";
  text: string;
}

export type Item = MessageItem | ToolItem | PermissionItem | NoticeItem;

export interface Usage {
  input_tokens: number;
  output_tokens: number;
  cache_creation_input_tokens: number;
  cache_read_input_tokens: number;
  total_cost_usd: number | null;
}

export interface AgentView {
  session: AgentSessionInfo | null;
  lastSeq: number;
  truncated: boolean;
  items: Item[];
  status: string | null;
  statusDetail: string | null;
  usage: Usage | null;
  frameError: string | null;
}

export const emptyView: AgentView = {
  session: null,
  lastSeq: 0,
  truncated: false,
  items: [],
  status: null,
  statusDetail: null,
  usage: null,
  frameError: null,
};

type Payload = Record<string, unknown>;

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const num = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

function key(kind: Item["kind"], id: string): string {
  return `${kind}:${id}`;
}

// Replaces or appends one item, keeping the timeline's order by first appearance.
function put(view: AgentView, item: Item): AgentView {
  const at = view.items.findIndex((existing) => key(existing.kind, existing.id) === key(item.kind, item.id));
  const items = [...view.items];
  if (at >= 0) items[at] = item;
  else items.push(item);
  return { ...view, items };
}

function find<K extends Item["kind"]>(view: AgentView, kind: K, id: string): Extract<Item, { kind: K }> | undefined {
  return view.items.find((item) => item.kind === kind && item.id === id) as Extract<Item, { kind: K }> | undefined;
}

// The newest tool item of a call id, and whether a new start of that id is a new call.
function latestTool(view: AgentView, callId: string): ToolItem | undefined {
  for (let i = view.items.length - 1; i >= 0; i--) {
    const item = view.items[i]!;
    if (item.kind === "tool" && item.callId === callId) return item;
  }
  return undefined;
}

function latestPermission(view: AgentView, permissionId: string): PermissionItem | undefined {
  for (let i = view.items.length - 1; i >= 0; i--) {
    const item = view.items[i]!;
    if (item.kind === "permission" && item.permissionId === permissionId) return item;
  }
  return undefined;
}

function message(view: AgentView, id: string, role = "assistant"): MessageItem {
  return (
    find(view, "message", id) ?? {
      kind: "message",
      id,
      role,
      text: "",
      reasoning: "",
      status: "streaming",
      checkpoint: null,
    }
  );
}

// Only images the artifact route serves become <img>: a URL anywhere else is dropped.
function images(value: unknown, sessionId: string | undefined): ImageRef[] {
  if (!Array.isArray(value)) return [];
  const prefix = sessionId ? `/api/agent-sessions/${encodeURIComponent(sessionId)}/artifacts/` : "/api/agent-sessions/";
  return value.flatMap((image) => {
    if (!image || typeof image !== "object") return [];
    const url = text((image as Payload).url);
    if (!url.startsWith(prefix) || url.includes("..")) return [];
    return [
      {
        url,
        media_type: textOrNull((image as Payload).media_type) ?? undefined,
        artifact_id: text((image as Payload).artifact_id),
      },
    ];
  });
}

export function applyEvent(view: AgentView, event: AgentEvent): AgentView {
  if (event.seq <= view.lastSeq) return view;
  const next = applyPayload({ ...view, lastSeq: event.seq }, event);
  return next;
}

function applyPayload(view: AgentView, event: AgentEvent): AgentView {
  const p: Payload = event.payload && typeof event.payload === "object" ? (event.payload as Payload) : {};
  switch (event.type) {
    case "message.started": {
      const id = text(p.message_id);
      if (!id) return view;
      const existing = find(view, "message", id);
      // Announced again for the same message: nothing it already holds is lost.
      if (existing)
        return put(view, { ...existing, status: existing.status === "complete" ? existing.status : "streaming" });
      return put(view, message(view, id, text(p.role) || "assistant"));
    }
    case "message.delta": {
      const id = text(p.message_id);
      if (!id) return view;
      const current = message(view, id);
      return put(view, { ...current, text: current.text + text(p.delta) });
    }
    case "message.completed": {
      const id = text(p.message_id);
      if (!id) return view;
      return put(view, { ...message(view, id), status: text(p.status) || "complete" });
    }
    case "message.checkpoint": {
      const id = text(p.message_id);
      if (!id) return view;
      return put(view, { ...message(view, id, "user"), checkpoint: textOrNull(p.checkpoint_id) });
    }
    case "reasoning.started":
      return view;
    case "reasoning.delta": {
      const id = text(p.message_id);
      if (!id) return view;
      const current = message(view, id);
      return put(view, { ...current, reasoning: current.reasoning + text(p.delta) });
    }
    case "tool.started": {
      const callId = text(p.tool_call_id);
      if (!callId) return view;
      const latest = latestTool(view, callId);
      const existing = latest && latest.status === "running" ? latest : undefined;
      const id = existing?.id ?? (latest ? `${callId}#${event.seq}` : callId);
      const name = text(p.name) || "Tool";
      // A second start for the same call (streamed, then whole) fills in what the first lacked.
      return put(view, {
        kind: "tool",
        id,
        callId,
        messageId: textOrNull(p.message_id) ?? existing?.messageId ?? null,
        name,
        summary: text(p.summary) || existing?.summary || "",
        input: p.input && Object.keys(p.input as object).length > 0 ? p.input : (existing?.input ?? p.input ?? {}),
        inputText: existing?.inputText ?? "",
        status: existing?.status ?? "running",
        output: existing?.output ?? "",
        images: existing?.images ?? [],
      });
    }
    case "tool.input_delta": {
      const messageId = textOrNull(p.message_id);
      const tools = view.items.filter(
        (item): item is ToolItem =>
          item.kind === "tool" && item.status === "running" && (!messageId || item.messageId === messageId),
      );
      const tool = tools[tools.length - 1];
      if (!tool) return view;
      return put(view, { ...tool, inputText: tool.inputText + text(p.delta) });
    }
    case "tool.updated": {
      const callId = text(p.tool_call_id);
      if (!callId) return view;
      const existing = latestTool(view, callId);
      const base: ToolItem = existing ?? {
        kind: "tool",
        id: callId,
        callId,
        messageId: null,
        name: "Tool",
        summary: "",
        input: {},
        inputText: "",
        status: "running",
        output: "",
        images: [],
      };
      return put(view, {
        ...base,
        status: text(p.status) || base.status,
        output: typeof p.output === "string" ? p.output : base.output,
        images: [...base.images, ...images(p.images, view.session?.id)],
      });
    }
    case "permission.requested": {
      const permissionId = text(p.permission_id);
      if (!permissionId) return view;
      const latest = latestPermission(view, permissionId);
      const id = latest && latest.decision !== null ? `${permissionId}#${event.seq}` : (latest?.id ?? permissionId);
      return put(view, {
        kind: "permission",
        id,
        permissionId,
        toolName: text(p.tool_name) || "Tool",
        title: text(p.title) || "Permission requested",
        description: text(p.description),
        risk: text(p.risk),
        decision: null,
      });
    }
    case "permission.resolved": {
      const existing = latestPermission(view, text(p.permission_id));
      if (!existing) return view;
      const decision = p.decision === "allow" ? "allow" : "deny";
      return put(view, { ...existing, decision });
    }
    case "session.status":
      return { ...view, status: textOrNull(p.status) ?? view.status, statusDetail: textOrNull(p.detail) };
    case "usage.updated":
      return {
        ...view,
        usage: {
          input_tokens: num(p.input_tokens),
          output_tokens: num(p.output_tokens),
          cache_creation_input_tokens: num(p.cache_creation_input_tokens),
          cache_read_input_tokens: num(p.cache_read_input_tokens),
          total_cost_usd: typeof p.total_cost_usd === "number" ? p.total_cost_usd : null,
        },
      };
    case "session.error":
    case "turn.error":
    case "session.rewind_failed":
      return put(view, { kind: "notice", id: `e${event.seq}`, tone: "error", text: text(p.message) || event.type });
    case "session.interrupted":
      return put(view, { kind: "notice", id: `i${event.seq}`, tone: "info", text: "Interrupted" });
    case "session.rewound": {
      // Everything from the rewound message on is gone from the conversation.
      const id = text(p.message_id);
      const at = view.items.findIndex((item) => item.kind === "message" && item.id === id);
      const items = at >= 0 ? view.items.slice(0, at) : view.items;
      const prompt = text(p.prompt);
      return put(
        { ...view, items },
        {
          kind: "notice",
          id: `r${event.seq}`,
          tone: "info",
          text: prompt ? `Rewound to before “${prompt}”` : "Rewound",
        },
      );
    }
    default:
      return view;
  }
}

export function reduce(view: AgentView, frame: ServerFrame): AgentView {
  switch (frame.type) {
    case "snapshot": {
      const base: AgentView = frame.reset
        ? { ...emptyView, session: frame.session, truncated: frame.history_truncated }
        : { ...view, session: frame.session, truncated: view.truncated || frame.history_truncated };
      return frame.events.reduce(applyEvent, base);
    }
    case "events":
      return frame.events.reduce(applyEvent, view);
    case "error":
      return { ...view, frameError: frame.message };
    default:
      return view;
  }
}

// Whether the agent is busy with a turn, by its latest status word.
export function working(view: AgentView): boolean {
  return view.status === "working" || view.status === "blocked" || view.status === "rewinding";
}
