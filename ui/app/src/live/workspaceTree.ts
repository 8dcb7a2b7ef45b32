import type { ChangeBatch, FileEntry, TreeSnapshot } from "../api/fs";

// The workspace tree as the page holds it: the listed folders' entries and the last server
// revision seen. Change batches are merged in place; a batch marked `reset`, a lost batch (a
// revision more than one past the last seen), "filesystem_reset" and the "ready" of a
// reconnection ask for the whole tree again. A batch at or below the last revision was already
// seen (it may arrive between the stream's subscription and its "ready") and changes nothing.

export interface TreeModel {
  revision: number | null;
  // A "ready" was seen: the next one is a reconnection.
  streamReady: boolean;
  // Entries by folder path ("" is the root), in the server's order; only folders listed so far.
  folders: ReadonlyMap<string, readonly FileEntry[]>;
}

export type TreeInput =
  | { type: "ready"; revision: number }
  // null: "filesystem_reset", the stream lost batches.
  | { type: "files"; batch: ChangeBatch | null }
  | { type: "snapshot"; snapshot: TreeSnapshot };

export interface TreeStep {
  model: TreeModel;
  // The whole tree must be listed again (every listed folder).
  reload: boolean;
  // Paths whose file changed on disk, so an open editor can look again.
  changed: string[];
  // Of those, the ones gone from disk: nothing there to read.
  gone: string[];
  // Of those, the files' revisions on disk now, where the batch told them: an editor that holds
  // one (its own save coming back) has nothing to read.
  revisions: Map<string, string>;
}

export const emptyTree: TreeModel = { revision: null, streamReady: false, folders: new Map() };

export function parentOf(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? "" : path.slice(0, slash);
}

// `path` is `folder` or lies beneath it.
export const within = (path: string, folder: string) => path === folder || path.startsWith(`${folder}/`);

// Folders before everything else, then by lower-cased name; equal names keep their order.
export function compareEntries(a: FileEntry, b: FileEntry): number {
  const folderA = a.kind === "directory";
  const folderB = b.kind === "directory";
  if (folderA !== folderB) return folderA ? -1 : 1;
  const nameA = a.name.toLowerCase();
  const nameB = b.name.toLowerCase();
  return nameA < nameB ? -1 : nameA > nameB ? 1 : 0;
}

function merge(
  folders: Map<string, readonly FileEntry[]>,
  batch: ChangeBatch,
): { changed: string[]; gone: string[]; revisions: Map<string, string> } {
  const changed: string[] = [];
  const gone: string[] = [];
  const revisions = new Map<string, string>();
  for (const change of batch.changes) {
    changed.push(change.path);
    if (change.kind !== "deleted" && change.revision !== undefined) revisions.set(change.path, change.revision);
    const parent = parentOf(change.path);
    const listed = folders.get(parent);
    const entry = change.kind === "deleted" ? undefined : change.entry;
    if (!entry) gone.push(change.path);
    if (!entry || entry.kind !== "directory") {
      // Gone, or no longer a folder: nothing listed below it stays.
      for (const folder of [...folders.keys()])
        if (folder !== "" && within(folder, change.path)) folders.delete(folder);
    }
    if (!listed) continue;
    const rest = listed.filter((e) => e.path !== change.path);
    if (entry) {
      rest.push(entry);
      rest.sort(compareEntries);
    }
    folders.set(parent, rest);
  }
  return { changed, gone, revisions };
}

// A step that names no path.
const unchanged = (): Pick<TreeStep, "changed" | "gone" | "revisions"> => ({
  changed: [],
  gone: [],
  revisions: new Map(),
});

export function stepTree(model: TreeModel, input: TreeInput): TreeStep {
  switch (input.type) {
    case "ready": {
      // The first "ready" records where the stream starts; a listing taken at another revision
      // (before the stream was there) may lack what happened in between. A later "ready" is a
      // reconnection (maybe to a restarted server, whose revisions start again), which may have
      // missed batches.
      const reload = model.streamReady || (model.revision !== null && model.revision !== input.revision);
      return { model: { ...model, revision: input.revision, streamReady: true }, reload, ...unchanged() };
    }
    case "snapshot": {
      const folders = new Map(model.folders);
      const { path, entries } = input.snapshot;
      // A listed folder below survives while the child of `path` it lies in is still a folder.
      const folderNames = new Set(entries.filter((e) => e.kind === "directory").map((e) => e.path));
      for (const folder of [...folders.keys()]) {
        if (folder === path || (path !== "" && !within(folder, path))) continue;
        const rest = path === "" ? folder : folder.slice(path.length + 1);
        const child = path === "" ? rest.split("/")[0]! : `${path}/${rest.split("/")[0]!}`;
        if (!folderNames.has(child)) folders.delete(folder);
      }
      folders.set(path, entries);
      const revision =
        model.revision === null ? input.snapshot.revision : Math.max(model.revision, input.snapshot.revision);
      return { model: { ...model, revision, folders }, reload: false, ...unchanged() };
    }
    case "files": {
      const batch = input.batch;
      if (batch === null) return { model, reload: true, ...unchanged() };
      if (model.revision !== null && batch.revision <= model.revision) return { model, reload: false, ...unchanged() };
      if (batch.reset) return { model: { ...model, revision: batch.revision }, reload: true, ...unchanged() };
      if (model.revision !== null && batch.revision > model.revision + 1) {
        return { model: { ...model, revision: batch.revision }, reload: true, ...unchanged() };
      }
      const folders = new Map(model.folders);
      const { changed, gone, revisions } = merge(folders, batch);
      return { model: { ...model, revision: batch.revision, folders }, reload: false, changed, gone, revisions };
    }
  }
}
