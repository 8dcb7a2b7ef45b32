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

// A failure of the hosted service or the sign-in provider in words, with the HTTP client's own
// text kept as the detail; any other text (the app's own words) is the words, with no detail.
export interface AccountFailure {
  words: string;
  detail: string | null;
}

const kFailures: [RegExp, (match: RegExpMatchArray, who: string) => string][] = [
  [
    /Failed to connect to (\S+) port (\d+)/,
    (m, who) => `${who} did not answer at ${m[1]}, port ${m[2]}: nothing there accepted the connection.`,
  ],
  [/Could not resolve host: (\S+)/, (m, who) => `${who}'s address ${m[1]} was not found (the name did not resolve).`],
  [/(Connection|Operation) timed out|Operation too slow/, (_m, who) => `${who} did not answer in time.`],
  [/HTTP status (\d{3})/, (m, who) => `${who} refused the request (HTTP ${m[1]}).`],
  [/error decoding response body/, (_m, who) => `${who} answered with something this app cannot read.`],
  [/Recv failure|Send failure/, (_m, who) => `The connection to ${who.toLowerCase()} broke off.`],
  [/SSL|TLS connect error/, (_m, who) => `A secure connection to ${who.toLowerCase()} could not be set up.`],
];

export function accountFailure(text: string): AccountFailure {
  // The provider's steps name it; everything else the app asks goes to the hosted service.
  const who = /WorkOS/.test(text) ? "The sign-in provider" : "The hosted service";
  for (const [pattern, words] of kFailures) {
    const match = text.match(pattern);
    if (match) return { words: words(match, who), detail: text };
  }
  return { words: text, detail: null };
}
