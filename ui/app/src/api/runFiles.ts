import { getJson, postJson } from "./http";
import { readRemoteChunk } from "./remoteRuns";
import type { FileChunk, Transcript } from "./runContent";
import type { RemoteRef, RunRecord } from "./runs";

// A run as GET /api/run reads it again from its run.json.
export interface RunDetail {
  run_file: string;
  run_dir: string;
  run: RunRecord;
}

// What a file is for the browser (POST /api/resources/resolve, GET /api/run-resources).
export interface Resource {
  path: string; // relative to the app root
  revision: string;
  editor_id: string;
  kind: string;
  run_file?: string;
  run_id?: string;
  live?: boolean;
  dir?: string;
  name?: string;
  runnable?: boolean;
  source?: string;
  recording?: string;
}

// A text file read in chunks: a run's file (relative to its folder, or absolute), one under
// the app root (with `run`, the run file of the run whose folder holds it), or a file of another
// machine's run (relative to its folder).
export type FileSource =
  { run: string; path: string } | { rootPath: string; run?: string } | { remote: RemoteRef; path: string };

// One text per file a source names, for keys and effects.
export function sourceKey(source: FileSource): string {
  if ("rootPath" in source) return `root:${source.rootPath}`;
  if ("remote" in source) return `remote:${JSON.stringify([source.remote.connection, source.remote, source.path])}`;
  return `run:${source.run}:${source.path}`;
}

const query = (values: Record<string, string | number | undefined>) =>
  Object.entries(values)
    .filter(([, value]) => value !== undefined)
    .map(([key, value]) => `${key}=${encodeURIComponent(String(value))}`)
    .join("&");

export const getRun = (runFile: string) => getJson<RunDetail>(`/api/run?${query({ path: runFile })}`);
export const runResources = (runFile: string) => getJson<Resource[]>(`/api/run-resources?${query({ path: runFile })}`);
export const resolveResources = (paths: string[]) => postJson<Resource[]>("/api/resources/resolve", { paths });
export const getTranscript = (runFile: string, agent: string) =>
  getJson<Transcript>(`/api/transcript?${query({ run: runFile, agent })}`);
export const getAgentSession = (path: string) => getJson<Transcript>(`/api/agent-session?${query({ path })}`);

export function readChunk(source: FileSource, offset: number, limit?: number): Promise<FileChunk> {
  if ("remote" in source) return readRemoteChunk(source.remote, source.path, offset, limit);
  return "rootPath" in source
    ? getJson<FileChunk>(`/api/root-file?${query({ path: source.rootPath, offset, limit })}`)
    : getJson<FileChunk>(`/api/file?${query({ run: source.run, path: source.path, offset, limit })}`);
}

// An image of a run's folder; the server tells its type by its name.
export const artifactImageUrl = (runFile: string, path: string) =>
  `/api/artifact-image?${query({ run: runFile, path })}`;
// An image under the app root, through the workspace's raw read.
export const rootImageUrl = (path: string) => `/api/fs/raw?${query({ path })}`;

const kChunk = 1 << 20;
const kMaxChunk = 2 << 20;
const encoder = new TextEncoder();

export interface LinesChunk {
  text: string; // whole lines only, unless the file ends without a line feed
  next: number; // the byte offset after them
  size: number;
  eof: boolean;
}

// One chunk at `offset`, cut after its last line feed so that a character split by the chunk's
// border is never seen; a line longer than the largest chunk comes back as an empty text.
export async function readWholeLines(source: FileSource, offset: number, limit = kChunk): Promise<LinesChunk> {
  let chunk = await readChunk(source, offset, limit);
  let cut = chunk.eof ? chunk.content.length : chunk.content.lastIndexOf("\n") + 1;
  if (cut === 0 && !chunk.eof && limit < kMaxChunk) {
    chunk = await readChunk(source, offset, kMaxChunk);
    cut = chunk.eof ? chunk.content.length : chunk.content.lastIndexOf("\n") + 1;
  }
  const text = chunk.content.slice(0, cut);
  return { text, next: chunk.offset + encoder.encode(text).length, size: chunk.size, eof: chunk.eof };
}

// Reads a text file's lines in chunks, handing each batch to `onLines` (with the number of its
// first line, from 1) until the end or `maxBytes`. Returns whether the whole file was read.
export async function readLines(
  source: FileSource,
  onLines: (lines: string[], firstLine: number) => void,
  { maxBytes = 64 << 20, signal }: { maxBytes?: number; signal?: AbortSignal } = {},
): Promise<boolean> {
  let offset = 0;
  let line = 1;
  while (offset < maxBytes) {
    if (signal?.aborted) return false;
    const chunk = await readWholeLines(source, offset);
    if (!chunk.text && !chunk.eof) return false;
    const lines = chunk.text.split("\n");
    if (chunk.text.endsWith("\n") || !chunk.text) lines.pop();
    if (lines.length) onLines(lines, line);
    line += lines.length;
    if (chunk.eof) return true;
    offset = chunk.next;
  }
  return false;
}
