import { getJson, postJson, request } from "./http";
import type { SessionInfo } from "./sessions";

// The workspace file service, the resource resolver, web previews and report import, in the
// server's own records.

export type FileKind = "file" | "directory" | "symlink";

export interface FileEntry {
  path: string;
  name: string;
  kind: FileKind;
  size?: number;
  modified_ms?: number;
}

export interface TreeSnapshot {
  revision: number;
  path: string;
  entries: FileEntry[];
}

export interface FileChange {
  path: string;
  kind: "added" | "updated" | "deleted";
  entry?: FileEntry;
  // A regular file's revision after the change, as reads and saves give it.
  revision?: string;
}

export interface ChangeBatch {
  revision: number;
  reset: boolean;
  changes: FileChange[];
}

export interface FileWindow {
  path: string;
  size: number;
  offset: number;
  length: number;
  eof: boolean;
  content: string;
  revision: string;
}

export interface WriteAnswer {
  path: string;
  size: number;
  revision: string;
}

export interface MutationAnswer {
  path: string;
  revision: number;
}

export interface ResourceDescriptor {
  path: string;
  revision: string;
  editor_id: string;
  kind: string;
  [field: string]: unknown;
}

export type WebPreviewDetection =
  { kind: "static" } | { kind: "vite"; project_root: string; entry_path: string; available: boolean; detail?: string };

export interface PreviewInfo {
  id: string;
  kind: string;
  port: number;
  entry_path?: string;
  spectator_token?: string;
  ready: boolean;
}

export interface ImportedResource {
  id: string;
  label: string;
  path: string;
}

const query = (values: Record<string, string | number | boolean | undefined>) => {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(values)) if (value !== undefined) params.set(key, String(value));
  return params.toString();
};

export const listTree = (path: string) => getJson<TreeSnapshot>(`/api/fs/tree?${query({ path, depth: 1 })}`);
export const statEntry = (path: string) => getJson<FileEntry>(`/api/fs/stat?${query({ path })}`);
export const readWindow = (path: string, offset: number, limit?: number) =>
  getJson<FileWindow>(`/api/fs/file?${query({ path, offset, limit })}`);
export const rawUrl = (path: string) => `/api/fs/raw?${query({ path })}`;
export const htmlUrl = (path: string) => `/api/fs/html?${query({ path })}`;
export const rootFileUrl = (path: string, offset = 0) => `/api/root-file?${query({ path, offset })}`;

// `expectedRevision` "" asserts the file does not exist yet; a 409 means it changed since it was read.
export const writeFile = (path: string, content: string, expectedRevision: string) =>
  request<WriteAnswer>("PUT", `/api/fs/file?${query({ path })}`, { content, expected_revision: expectedRevision });
export const renameEntry = (path: string, destination: string) =>
  request<MutationAnswer>("PATCH", `/api/fs/entry?${query({ path })}`, { destination });
export const deleteEntry = (path: string) => request<MutationAnswer>("DELETE", `/api/fs/entry?${query({ path })}`);
export const createDirectory = (path: string) => request<MutationAnswer>("PUT", `/api/fs/directory?${query({ path })}`);
export const rescan = () => postJson<{ revision: number }>("/api/fs/rescan");

export async function resolveResource(path: string): Promise<ResourceDescriptor | null> {
  const found = await postJson<ResourceDescriptor[]>("/api/resources/resolve", { paths: [path] });
  return found[0] ?? null;
}
export const runResources = (runFile: string) =>
  getJson<ResourceDescriptor[]>(`/api/run-resources?${query({ path: runFile })}`);

export const detectWebPreview = (path: string) =>
  getJson<WebPreviewDetection>(`/api/web-previews/detect?${query({ path })}`);
export const openWebPreview = (path: string) => postJson<PreviewInfo>("/api/web-previews", { path });

export const importToReport = (
  report: string,
  resources: { run_file: string; metrics_path: string; label: string }[],
) => postJson<{ resources: ImportedResource[] }>("/api/reports/import", { report, resources });

// A preview's page lives on its own host: "{id}.localhost" on the app's port when the app is
// reached by name, else the dev server's own port on the same address. Never framed.
export function previewLink(info: PreviewInfo, location: { protocol: string; hostname: string; port: string }): string {
  const name = location.hostname;
  const ipv6 = name.startsWith("[") || name.includes(":");
  const literal = ipv6 || /^\d+(\.\d+){3}$/.test(name);
  const host = literal
    ? `${ipv6 && !name.startsWith("[") ? `[${name}]` : name}:${info.port}`
    : `${info.id.toLowerCase()}.${name}${location.port ? `:${location.port}` : ""}`;
  const path = info.entry_path ? `/${info.entry_path}` : "/";
  const token = info.spectator_token ? `?${query({ spectator_token: info.spectator_token })}` : "";
  return `${location.protocol}//${host}${path}${token}`;
}

// The listed preview already serving the Vite project at `projectRoot`, as a link to the page at
// `entryPath` (the detection's: "/" for the top index.html): its dev server serves every page of
// the project, and opening the page again shows it rather than starting another.
export function runningPreview(
  sessions: readonly SessionInfo[],
  projectRoot: string,
  entryPath: string,
): PreviewInfo | null {
  const found = sessions.find((session) => session.kind === "web" && session.project_root === projectRoot);
  if (!found) return null;
  const entry = entryPath.replace(/^\/+/, "");
  return {
    id: found.id,
    kind: found.kind,
    port: found.port,
    spectator_token: found.spectator_token,
    ready: found.ready,
    entry_path: entry || undefined,
  };
}
