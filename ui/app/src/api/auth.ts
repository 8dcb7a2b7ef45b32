import { deleteJson, getJson, postJson, segment } from "./http";

export interface AuthorizationPrompt {
  user_code: string;
  verification_uri: string;
  verification_uri_complete: string;
  expires_in_seconds?: number;
}

export type SessionStatus =
  | { status: "signed_out" }
  | { status: "pending"; authorization: AuthorizationPrompt }
  | { status: "signed_in"; user_id: string; email: string; organization_id: string | null }
  | { status: "failed"; error: string };

export interface Connection {
  connection_id: string;
  label: string;
  daemon_version: string;
  capabilities: string[];
  connected: boolean;
  last_seen_ms: number;
  snapshot: unknown;
}

export interface ConnectionCatalog {
  configured: boolean;
  connections: Connection[];
}

export interface CommandResult {
  command_id: string;
  ok: boolean;
  message: string | null;
  output?: unknown;
}

export const getSession = () => getJson<SessionStatus>("/api/auth/session");
export const signIn = () => postJson<AuthorizationPrompt>("/api/auth/login");
export const signOut = () => deleteJson<void>("/api/auth/session");
export const listConnections = () => getJson<ConnectionCatalog>("/api/connections");
export const sendCommand = (id: string, action: { action: string } & Record<string, unknown>) =>
  postJson<CommandResult>(`/api/connections/${segment(id)}/commands`, action);

// A sign-in link is offered as a link only over https, or http to this machine's loopback.
export function safeLink(uri: string): string | null {
  let url: URL;
  try {
    url = new URL(uri);
  } catch {
    return null;
  }
  if (url.protocol === "https:") return url.href;
  if (url.protocol !== "http:") return null;
  const host = url.hostname.replace(/^\[|\]$/g, "");
  if (host === "localhost" || host.endsWith(".localhost") || host === "::1" || /^127\.\d+\.\d+\.\d+$/.test(host)) {
    return url.href;
  }
  return null;
}
