import { deleteJson, getJson, postJson, segment } from "./http";

export type RuntimeKind = "terminal" | "agent";
export type RuntimeState = "starting" | "running" | "stopping" | "exited" | "failed";

export interface RuntimeDescriptor {
  runtime_id: string;
  kind: RuntimeKind;
  state: RuntimeState;
  title: string;
  terminal_title?: string | null;
  cwd: string;
  terminal_activity?: "idle" | "working" | null;
  agent?: { provider: string; session_id?: string | null } | null;
}

export interface CreateTerminal {
  cwd?: string;
  title?: string;
  command?: string;
  rows?: number;
  cols?: number;
}

export const listRuntimes = () => getJson<RuntimeDescriptor[]>("/api/runtimes");
export const createTerminal = (body: CreateTerminal) => postJson<RuntimeDescriptor>("/api/terminals", body);
export const stopTerminal = (id: string) => deleteJson<void>(`/api/terminals/${segment(id)}`);
