// Runs of the signed-in account's other machines. No app route lists them: each machine's last
// snapshot (GET /api/connections) names its runs, and a run's manifest, files and agent sessions
// are read through that machine's control commands. A refused command fails in the machine's words.
import { type CommandResult, type Connection, type ConnectionCatalog, sendCommand } from "./auth";
import type { FileChunk, Transcript, TranscriptMessage } from "./runContent";
import type { RemoteRef, RunAgent, RunEntry, RunRecord } from "./runs";

interface ActiveAgentSummary {
  id: string;
  name?: string | null;
  run_name?: string | null;
  status?: string | null;
}

interface ActiveRunSummary {
  active_run_id: string;
  parent_active_run_id?: string | null;
  run_id: string;
  name?: string | null;
  group?: string | null;
  started_at?: string | null;
  agents?: ActiveAgentSummary[];
}

interface CatalogRunSummary {
  id: string;
  catalog_id?: string;
  run_id?: string;
  name?: string | null;
  group?: string | null;
  outcome?: string | null;
  started_at?: string | null;
  ended_at?: string | null;
  activity?: "running" | "inactive" | "unknown";
}

export interface DaemonSnapshot {
  connection_id: string;
  observed_at_ms: number;
  active_runs?: ActiveRunSummary[];
  runs?: CatalogRunSummary[];
}

export type RemoteEntry = RunEntry & { remote: RemoteRef };

// A blank text says nothing: the row falls back to what else is known.
const text = (value: string | null | undefined) => (value?.trim() ? value : undefined);

function activeAgent(agent: ActiveAgentSummary): RunAgent {
  return { id: agent.id, name: text(agent.name) ?? text(agent.run_name), status: text(agent.status) };
}

// The rows a machine's snapshot gives the run explorer: its active runs, then the catalogued
// runs no active run stands for (a running catalogued run with an active run of the same id is
// that run: its outcome joins the active row). Runs of a machine that is not connected are its
// last known ones, none of them live.
export function remoteEntries(connection: Connection): RemoteEntry[] {
  const snapshot = connection.snapshot as DaemonSnapshot | null;
  if (!snapshot) return [];
  const label = connection.label || connection.connection_id;
  const base = { connection: connection.connection_id, label };
  const catalogued = snapshot.runs ?? [];
  const activeIds = new Set((snapshot.active_runs ?? []).map((run) => run.run_id));
  const rows: RemoteEntry[] = (snapshot.active_runs ?? []).map((run) => {
    const indexed = catalogued.find((entry) => (entry.run_id || entry.id) === run.run_id);
    return {
      id: run.run_id,
      run_file: "",
      run_dir: "",
      workspace_path: null,
      live: connection.connected,
      last_registered_ms: 0,
      run: {
        id: run.run_id,
        name: text(run.name) ?? text(indexed?.name),
        group: text(run.group) ?? text(indexed?.group),
        outcome: text(indexed?.outcome),
        started_at: text(run.started_at) ?? text(indexed?.started_at),
        agents: (run.agents ?? []).map(activeAgent),
      },
      remote: { ...base, active_run_id: run.active_run_id },
    };
  });
  for (const run of catalogued) {
    const id = run.run_id || run.id;
    if (activeIds.has(id) || !run.catalog_id) continue;
    rows.push({
      id,
      run_file: "",
      run_dir: "",
      workspace_path: null,
      live: connection.connected && run.activity === "running",
      last_registered_ms: 0,
      run: {
        id,
        name: text(run.name),
        group: text(run.group),
        outcome: text(run.outcome),
        started_at: text(run.started_at),
        ended_at: text(run.ended_at),
      },
      remote: { ...base, catalog_id: run.catalog_id },
    });
  }
  return rows;
}

export const remoteRuns = (catalog: ConnectionCatalog | null): RemoteEntry[] =>
  catalog?.configured ? catalog.connections.flatMap(remoteEntries) : [];

export const isRemote = (entry: RunEntry): entry is RemoteEntry => entry.remote !== undefined;

// The explorer's address of a remote run, and back.
export function remoteQuery(ref: RemoteRef): Record<string, string> {
  return "active_run_id" in ref
    ? { machine: ref.connection, active: ref.active_run_id }
    : { machine: ref.connection, catalog: ref.catalog_id };
}

export function remoteRefOf(query: URLSearchParams, catalog: ConnectionCatalog | null): RemoteRef | null {
  const connection = query.get("machine");
  if (!connection) return null;
  const found = catalog?.connections.find((c) => c.connection_id === connection);
  const label = found?.label || connection;
  const active = query.get("active");
  if (active) return { connection, label, active_run_id: active };
  const catalogId = query.get("catalog");
  return catalogId ? { connection, label, catalog_id: catalogId } : null;
}

export const sameRemote = (a: RemoteRef, b: RemoteRef) =>
  a.connection === b.connection && JSON.stringify(remoteQuery(a)) === JSON.stringify(remoteQuery(b));

// One command; its output when it is of `type`. A refusal throws the machine's message.
export async function remoteCommand<T>(
  connection: string,
  action: { action: string } & Record<string, unknown>,
  type?: string,
): Promise<T> {
  const result: CommandResult = await sendCommand(connection, action);
  if (!result.ok) throw new Error(result.message || `the machine refused ${action.action}`);
  if (type === undefined) return undefined as T;
  const output = result.output as { type?: string; value?: unknown } | undefined;
  if (output?.type !== type) throw new Error(`the machine answered ${action.action} without a ${type}`);
  return output.value as T;
}

// The action for `ref`, by its active run id or its catalogue id.
function runAction(ref: RemoteRef, active: string, indexed: string, fields: Record<string, unknown> = {}) {
  return "active_run_id" in ref
    ? { action: active, active_run_id: ref.active_run_id, ...fields }
    : { action: indexed, catalog_id: ref.catalog_id, ...fields };
}

export interface RemoteManifest {
  run: RunRecord;
  artifacts: { path: string; revision: string }[];
}

export async function readRemoteManifest(ref: RemoteRef): Promise<RemoteManifest> {
  const manifest = await remoteCommand<{ json: string; artifact_revisions?: { path: string; revision: string }[] }>(
    ref.connection,
    runAction(ref, "resolve_active_run", "resolve_run"),
    "run_manifest",
  );
  let run: unknown;
  try {
    run = JSON.parse(manifest.json);
  } catch {
    throw new Error("the machine's run manifest is not JSON");
  }
  if (!run || typeof run !== "object" || Array.isArray(run)) throw new Error("the machine's run manifest is not a run");
  return { run: run as RunRecord, artifacts: manifest.artifact_revisions ?? [] };
}

export function stopRemoteRun(ref: RemoteRef, runId: string): Promise<void> {
  // The machine finds a run by its active run id first, so that id names exactly this run.
  return remoteCommand<void>(ref.connection, {
    action: "stop_run",
    run_id: "active_run_id" in ref ? ref.active_run_id : runId,
  });
}

function base64Bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

interface ArtifactChunk {
  content_base64: string;
  next_offset: number;
  eof: boolean;
}

const readArtifact = (ref: RemoteRef, path: string, offset: number, maxBytes: number) =>
  remoteCommand<ArtifactChunk>(
    ref.connection,
    runAction(ref, "read_active_artifact", "read_artifact", { path, offset, max_bytes: maxBytes }),
    "artifact_chunk",
  );

// A chunk of a file of a remote run, as the app's own chunk read gives one. The machine does not
// say a file's size: `size` is -1 until the chunk reaches the end.
export async function readRemoteChunk(
  ref: RemoteRef,
  path: string,
  offset: number,
  limit = 256 << 10,
): Promise<FileChunk> {
  const chunk = await readArtifact(ref, path, offset, limit);
  const bytes = base64Bytes(chunk.content_base64);
  return {
    path,
    size: chunk.eof ? chunk.next_offset : -1,
    offset,
    length: bytes.length,
    eof: chunk.eof,
    content: new TextDecoder().decode(bytes),
  };
}

const kMaxImage = 32 << 20;
const kImageTypes: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  svg: "image/svg+xml",
};

export const imageType = (path: string) => kImageTypes[path.split(".").pop()?.toLowerCase() ?? ""] ?? null;

// A whole image of a remote run, as a Blob for an <img>.
export async function readRemoteImage(ref: RemoteRef, path: string): Promise<Blob> {
  const type = imageType(path);
  if (!type) throw new Error(`${path} is not an image`);
  const parts: Uint8Array[] = [];
  let offset = 0;
  for (;;) {
    const chunk = await readArtifact(ref, path, offset, 4 << 20);
    const bytes = base64Bytes(chunk.content_base64);
    parts.push(bytes);
    offset += bytes.length;
    if (chunk.eof || bytes.length === 0) break;
    if (offset > kMaxImage) throw new Error(`${path} is larger than ${kMaxImage >> 20} MiB`);
  }
  return new Blob(parts as BlobPart[], { type });
}

interface SessionPage {
  agent_id: string;
  messages_json: string;
  next_offset: number;
  eof: boolean;
}

const kPageLimit = 1000;
const kMaxPages = 100;

// Images of a remote transcript cannot be read by address: whatever address a machine wrote
// would be fetched by this page, so it is dropped.
function withoutAddresses(message: TranscriptMessage): TranscriptMessage {
  return {
    ...message,
    blocks: (message.blocks ?? []).map((block) =>
      block.type === "tool_use" && block.result?.images
        ? {
            ...block,
            result: { ...block.result, images: block.result.images.map((image) => ({ ...image, url: null })) },
          }
        : block,
    ),
  };
}

// An agent's whole timeline, page after page.
export async function readRemoteSession(ref: RemoteRef, agent: string): Promise<Transcript> {
  const messages: TranscriptMessage[] = [];
  let offset = 0;
  for (let page = 0; page < kMaxPages; page++) {
    const answer = await remoteCommand<SessionPage>(
      ref.connection,
      runAction(ref, "read_active_agent_session", "read_agent_session", { agent_id: agent, offset, limit: kPageLimit }),
      "agent_session_page",
    );
    let batch: unknown;
    try {
      batch = JSON.parse(answer.messages_json);
    } catch {
      throw new Error("the machine's session page is not JSON");
    }
    if (!Array.isArray(batch)) throw new Error("the machine's session page is not a list");
    for (const message of batch as TranscriptMessage[]) messages.push(withoutAddresses(message));
    if (answer.eof || answer.next_offset <= offset) break;
    offset = answer.next_offset;
  }
  return { agent, messages };
}
