import { deleteJson, getJson, postJson, segment } from "./http";

export type RewindMode = "conversation" | "files" | "conversation_and_files";

export interface Capabilities {
  can_send: boolean;
  can_interrupt: boolean;
  can_steer_while_working: boolean;
  has_message_deltas: boolean;
  has_tool_events: boolean;
  has_permissions: boolean;
  has_usage: boolean;
  can_rewind: boolean;
  rewind_modes: RewindMode[];
}

export interface AgentSessionInfo {
  id: string;
  name: string;
  provider: string;
  capabilities: Capabilities;
  lifecycle: "starting" | "ready" | "failed";
  created_at_ms: number;
  detail?: string;
  status?: string;
}

export interface AgentEvent {
  seq: number;
  server_ms: number;
  type: string;
  payload: unknown;
}

export type ServerFrame =
  | { type: "snapshot"; session: AgentSessionInfo; events: AgentEvent[]; reset: boolean; history_truncated: boolean }
  | { type: "events"; events: AgentEvent[] }
  | { type: "pong"; client_ms: number; server_ms: number }
  | { type: "error"; message: string };

export type ClientCommand =
  | { type: "send_message"; text: string; message_id?: string }
  | { type: "interrupt" }
  | { type: "rewind"; message_id: string; mode: RewindMode }
  | { type: "resolve_permission"; permission_id: string; allow: boolean }
  | { type: "ping"; client_ms: number };

export const listAgentSessions = () => getJson<AgentSessionInfo[]>("/api/agent-sessions");
export const startAgentSession = () => postJson<AgentSessionInfo>("/api/agent-sessions");
export const attachAgentSession = (id: string) =>
  postJson<AgentSessionInfo>(`/api/agent-sessions/${segment(id)}/attach`);
export const stopAgentSession = (id: string) => deleteJson<void>(`/api/agent-sessions/${segment(id)}`);

export const kRewindLabels: Record<RewindMode, string> = {
  conversation: "Conversation only",
  files: "Files only",
  conversation_and_files: "Conversation and files",
};
