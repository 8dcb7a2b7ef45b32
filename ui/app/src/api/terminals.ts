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

// The title the daemon gives every terminal created without one.
const kDefaultTitle = "Terminal";

// How a runtime is named to the user: its title, and for the daemon's default title (which every
// unnamed terminal shares) also its short id, as the command line shows runtimes.
export function runtimeName(runtime: Pick<RuntimeDescriptor, "runtime_id" | "title">): string {
  const title = runtime.title.trim();
  if (title && title !== kDefaultTitle) return title;
  return `${kDefaultTitle} ${runtime.runtime_id.slice(0, 8)}`;
}

export const listRuntimes = () => getJson<RuntimeDescriptor[]>("/api/runtimes");
export const createTerminal = (body: CreateTerminal) => postJson<RuntimeDescriptor>("/api/terminals", body);
export const stopTerminal = (id: string) => deleteJson<void>(`/api/terminals/${segment(id)}`);
