import { useCallback, useEffect, useRef, useState } from "react";
import { readWindow, writeFile } from "../api/fs";
import { ApiError } from "../api/http";
import { joinWindow, type TextWindows } from "../api/textWindows";
import {
  type DiskText,
  diskChanged,
  type EditedDocument,
  edited,
  knowsRevision,
  opened,
  overwriteRequest,
  rebased,
  refused,
  reloaded,
  type SaveRequest,
  saved,
  saveRequest,
} from "./documentSave";
import { drafts } from "./drafts";

// A workspace file open for editing: read window by window (the first `initialBytes` at once,
// more on demand), saved with the revision it was read at, a refused save kept beside the disk's
// text until the user chooses. Its unsaved edit outlives the editor (`drafts`) and comes back,
// against the disk as it is then, when the file opens again.

const kWindow = 262_144;

async function readFrom(path: string, sofar: TextWindows | null, untilBytes: number): Promise<TextWindows> {
  let current = sofar;
  for (let restarts = 0; restarts < 5;) {
    const window = await readWindow(path, current?.next ?? 0, kWindow);
    const joined = joinWindow(current, window);
    if (joined === "changed") {
      // The file changed between two windows: read it again from its start.
      current = null;
      restarts++;
      continue;
    }
    current = joined;
    if (current.eof || current.next >= untilBytes) return current;
  }
  throw new Error("the file keeps changing while it is read");
}

export interface EditedFile {
  doc: EditedDocument | null;
  windows: TextWindows | null;
  // Saving is allowed: the whole file was read and it is UTF-8.
  editable: boolean;
  error: string | null;
  busy: boolean;
  edit: (text: string) => void;
  // The editor's own form of the unedited text.
  rebase: (text: string) => void;
  save: () => Promise<void>;
  overwrite: () => Promise<void>;
  reload: () => void;
  more: () => Promise<void>;
  // The file changed on disk: look again.
  refresh: () => Promise<void>;
  // The document already knows the disk at this revision (its own save, a conflict shown).
  knows: (revision: string) => boolean;
}

export function useEditedFile(
  path: string,
  {
    initialBytes = 1_048_576,
    normalize = (text: string) => text,
  }: { initialBytes?: number; normalize?: (text: string) => string } = {},
): EditedFile {
  const [doc, setDoc] = useState<EditedDocument | null>(null);
  const [windows, setWindows] = useState<TextWindows | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const docRef = useRef(doc);
  docRef.current = doc;
  const normalizeRef = useRef(normalize);
  normalizeRef.current = normalize;
  // The path `doc` was read from: after a change of `path`, the old document is not the new file's.
  const docPath = useRef<string | null>(null);

  useEffect(() => {
    if (doc && docPath.current === path) drafts.keep(path, doc);
  }, [doc, path]);

  const readDisk = useCallback(async (): Promise<DiskText> => {
    const read = await readFrom(path, null, Number.MAX_SAFE_INTEGER);
    return { text: normalizeRef.current(read.text), revision: read.revision };
  }, [path]);

  useEffect(() => {
    let live = true;
    setDoc(null);
    setWindows(null);
    setError(null);
    readFrom(path, null, initialBytes).then(
      (read) => {
        if (!live) return;
        const disk = { text: normalizeRef.current(read.text), revision: read.revision };
        const draft = read.eof && read.utf8 ? drafts.get(path) : undefined;
        docPath.current = path;
        setWindows(read);
        setDoc(draft ? diskChanged(draft, disk) : opened(disk));
      },
      (failure: unknown) => live && setError(failure instanceof Error ? failure.message : String(failure)),
    );
    return () => {
      live = false;
    };
  }, [path, initialBytes]);

  const write = useCallback(
    async (request: SaveRequest | null) => {
      if (!request) return;
      setBusy(true);
      setError(null);
      try {
        const answer = await writeFile(path, request.content, request.expected_revision);
        setDoc((current) => (current ? saved(current, request, answer.revision) : current));
      } catch (failure) {
        if (failure instanceof ApiError && failure.status === 409) {
          try {
            const disk = await readDisk();
            setDoc((current) => (current ? refused(current, disk) : current));
          } catch (readFailure) {
            // Deleted since: the disk side is an empty, new file.
            const missing = readFailure instanceof ApiError && readFailure.status === 400;
            if (missing) setDoc((current) => (current ? refused(current, { text: "", revision: "" }) : current));
            else setError(String(readFailure));
          }
        } else setError(failure instanceof Error ? failure.message : String(failure));
      } finally {
        setBusy(false);
      }
    },
    [path, readDisk],
  );

  const editable = !!windows && windows.eof && windows.utf8;
  return {
    doc,
    windows,
    editable,
    error,
    busy,
    edit: (text) => {
      // A save asked before the next render (a key right after an editor's own update) sends this text.
      if (docRef.current) docRef.current = edited(docRef.current, text);
      setDoc((current) => (current ? edited(current, text) : current));
    },
    rebase: (text) => setDoc((current) => (current ? rebased(current, text) : current)),
    save: () => write(docRef.current && editable ? saveRequest(docRef.current) : null),
    overwrite: () => write(docRef.current ? overwriteRequest(docRef.current) : null),
    reload: () => setDoc((current) => (current ? reloaded(current) : current)),
    more: async () => {
      if (!windows || windows.eof) return;
      try {
        const read = await readFrom(path, windows, windows.next + 4 * kWindow);
        setWindows(read);
        setDoc(opened({ text: normalizeRef.current(read.text), revision: read.revision }));
      } catch (failure) {
        setError(failure instanceof Error ? failure.message : String(failure));
      }
    },
    refresh: async () => {
      if (!docRef.current || !editable) return;
      try {
        const disk = await readDisk();
        setDoc((current) => (current ? diskChanged(current, disk) : current));
      } catch {
        // Gone or unreadable: the tree shows that; the editor keeps its text.
      }
    },
    knows: (revision) => !!docRef.current && knowsRevision(docRef.current, revision),
  };
}

// Paths the change stream named last ("*": every path, after the tree was listed again whole),
// with a serial that moves on each batch.
export interface ChangedPaths {
  paths: Set<string>;
  // Of those, the ones gone from disk.
  gone: Set<string>;
  // Of those, the files' revisions on disk, where the stream told them.
  revisions: ReadonlyMap<string, string>;
  serial: number;
}

// Looks at the disk again when the change stream names the file, unless it names a revision the
// document knows: its own save's echo is not read back.
export function useRefreshOn(file: EditedFile, path: string, changed: ChangedPaths | undefined): void {
  const seen = useRef(changed?.serial ?? 0);
  useEffect(() => {
    if (!changed || changed.serial === seen.current) return;
    seen.current = changed.serial;
    // A file gone from disk is not read; a save of it is refused and shows it gone.
    if (changed.gone.has(path)) return;
    const revision = changed.revisions.get(path);
    if (revision !== undefined && file.knows(revision)) return;
    if (changed.paths.has(path) || changed.paths.has("*")) void file.refresh();
  }, [changed, path, file]);
}
