import { deleteJson, getJson, postJson, segment } from "./http";

// Worlds, replays and recordings the app runs as child servers (/api/sessions and the open routes).

export interface SessionInfo {
  id: string;
  kind: "world" | "replay" | "web";
  world_dir?: string;
  name?: string;
  source_run_file?: string;
  recording?: string;
  project_root?: string;
  entry_file?: string;
  run_id?: string;
  run_file?: string;
  port: number;
  spectator_token?: string;
  entry_path?: string;
  ready: boolean;
  // Set once the child ended by itself: how, and the outcome its run was finished with.
  ended?: { outcome: string; status: string };
}

export const listSessions = () => getJson<SessionInfo[]>("/api/sessions");
export const openWorld = (dir: string) => postJson<SessionInfo>("/api/worlds/open", { dir });
export const openReplay = (run: string, recording?: string) =>
  postJson<SessionInfo>("/api/replays", recording ? { run, recording } : { run });
export const openRecording = (source: string) => postJson<SessionInfo>("/api/recordings/open", { source });
export const closeSession = (id: string) => deleteJson<{ ok: boolean }>(`/api/sessions/${segment(id)}`);

// The replay player of a session, on the app's host but sandboxed by its own policy: opened on
// its own, never framed here.
export const playerUrl = (id: string) => `/sessions/${segment(id)}`;

// A session's own pages on their own host, `{id}.localhost` at the app's port.
export function sessionHostUrl(id: string, location: { protocol: string; port: string } = window.location): string {
  const port = location.port ? `:${location.port}` : "";
  return `${location.protocol}//${id}.localhost${port}/`;
}

// What a person calls a session in a list.
export function sessionTitle(session: SessionInfo): string {
  if (session.kind === "world") return session.name || session.world_dir || session.id;
  if (session.kind === "web") return session.name || session.entry_file || session.id;
  const recording = session.recording ?? "";
  return recording.split("/").filter(Boolean).pop() || session.id;
}

// A session's state in words: whether its child ended (and its run's outcome), else whether it
// answered when it opened.
export function sessionState(session: SessionInfo): string {
  if (session.ended) return `ended (${session.ended.status}) · run ${session.ended.outcome}`;
  return session.ready ? "ready" : "not answering";
}

// Only a replay session has a player: a world's or a web preview's server has no replay to show.
export const hasPlayer = (session: SessionInfo) => session.kind === "replay" && !session.ended;

// A world's or a web preview's own pages, while its server runs.
export const hasPage = (session: SessionInfo) => session.kind !== "replay" && !session.ended;

export interface RecordingRef {
  path: string;
  format?: string;
}

// The recordings a run's record declares, as /api/runs carries it.
export function runRecordings(run: object): RecordingRef[] {
  const recordings = (run as { recordings?: unknown }).recordings;
  if (!Array.isArray(recordings)) return [];
  return recordings.filter(
    (recording): recording is RecordingRef =>
      typeof recording === "object" && recording !== null && typeof (recording as RecordingRef).path === "string",
  );
}
