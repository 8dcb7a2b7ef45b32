import {
  ChevronDown,
  ChevronRight,
  ExternalLink,
  FilePlus,
  FileText,
  Folder,
  FolderPlus,
  Pencil,
  RefreshCw,
  Save,
  Trash2,
} from "lucide-react";
import {
  type FormEvent,
  lazy,
  Suspense,
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
import {
  type ChangeBatch,
  createDirectory,
  deleteEntry,
  detectWebPreview,
  type FileEntry,
  htmlUrl,
  listTree,
  openWebPreview,
  type PreviewInfo,
  previewLink,
  rawUrl,
  renameEntry,
  rescan,
  type ResourceDescriptor,
  resolveResource,
  runningPreview,
  type WebPreviewDetection,
  writeFile,
} from "../api/fs";
import { type FileSource, resolveResources } from "../api/runFiles";
import { listSessions } from "../api/sessions";
import { realtime } from "../live/realtime";
import { kOpenFileEvent, lastOpenedFile, type OpenFileDetail } from "../live/uiAdapters";
import { emptyTree, parentOf, stepTree, type TreeInput, type TreeModel, within } from "../live/workspaceTree";
import { ConflictPanel } from "../ui/ConflictPanel";
import { isDirty } from "../ui/documentSave";
import { drafts } from "../ui/drafts";
import { useAction, useChanges } from "../ui/hooks";
import { Button, Empty, ErrorText, Header } from "../ui/parts";
import { SafeImage, SandboxedFrame, WorkspaceMarkdown } from "../ui/safeContent";
import { treeKeyMove, type VisibleItem } from "../ui/treeKeys";
import { type ChangedPaths, type EditedFile, useEditedFile, useRefreshOn } from "../ui/useEditedFile";
import { runManifestsAbove, workspaceMetricsSource } from "../views/metricSeries";

const ReportEditor = lazy(() => import("../views/ReportEditor"));
const MetricPlot = lazy(() => import("../views/MetricPlot"));
const ThreeSceneView = lazy(() => import("../views/ThreeSceneView"));

const kEmptyReport = JSON.stringify({ type: "doc", content: [] });

// The file the screen showed when it was left, and the UI bridge's last file then: coming back
// shows the same file, unless the bridge opened one since.
const left: { open: string | null; bridge: string | null } = { open: null, bridge: null };
function initialOpen(): string | null {
  const bridge = lastOpenedFile();
  return bridge !== left.bridge ? bridge : left.open;
}

const useDraftPaths = () => useSyncExternalStore(drafts.subscribe, drafts.paths);

const kTreeKeys = new Set(["ArrowDown", "ArrowUp", "ArrowLeft", "ArrowRight", "Home", "End"]);

const visibleItem = (item: HTMLElement): VisibleItem => {
  const expanded = item.getAttribute("aria-expanded");
  return {
    level: Number(item.getAttribute("aria-level")),
    expanded: expanded === null ? undefined : expanded === "true",
  };
};

// The tree: listed folders merged with the change stream, listed again whole when the stream
// says batches were lost.
function useWorkspaceTree(expanded: ReadonlySet<string>) {
  const [model, setModel] = useState<TreeModel>(emptyTree);
  const [error, setError] = useState<string | null>(null);
  const [changed, setChanged] = useState<ChangedPaths>({
    paths: new Set(),
    gone: new Set(),
    revisions: new Map(),
    serial: 0,
  });
  const modelRef = useRef(model);
  const expandedRef = useRef(expanded);
  expandedRef.current = expanded;

  const apply = useCallback((input: TreeInput) => {
    const step = stepTree(modelRef.current, input);
    modelRef.current = step.model;
    setModel(step.model);
    if (step.changed.length) {
      setChanged((last) => ({
        paths: new Set(step.changed),
        gone: new Set(step.gone),
        revisions: step.revisions,
        serial: last.serial + 1,
      }));
    }
    return step.reload;
  }, []);

  const list = useCallback(
    async (path: string) => {
      try {
        apply({ type: "snapshot", snapshot: await listTree(path) });
        setError(null);
      } catch (failure) {
        if (path === "") setError(failure instanceof Error ? failure.message : String(failure));
      }
    },
    [apply],
  );

  const reloadAll = useCallback(async () => {
    await list("");
    const folders = [...expandedRef.current]
      .filter((f) => f !== "")
      .sort((a, b) => a.split("/").length - b.split("/").length);
    for (const folder of folders) {
      const parent = parentOf(folder);
      if (modelRef.current.folders.get(parent)?.some((e) => e.path === folder && e.kind === "directory"))
        await list(folder);
    }
    // Every open file may have changed too.
    setChanged((last) => ({ paths: new Set(["*"]), gone: new Set(), revisions: new Map(), serial: last.serial + 1 }));
  }, [list]);

  useEffect(() => {
    void list("");
    return realtime().onFiles({
      batch: (batch) => {
        if (apply({ type: "files", batch: batch as ChangeBatch | null })) void reloadAll();
      },
      ready: (revision) => {
        if (apply({ type: "ready", revision })) void reloadAll();
      },
    });
  }, [apply, list, reloadAll]);

  return { model, error, list, changed };
}

function EntryIcon({ entry, open }: { entry: FileEntry; open: boolean }) {
  if (entry.kind === "directory")
    return open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />;
  return <FileText size={14} aria-hidden="true" className="text-zinc-500" />;
}

function TreeLevel({
  model,
  folder,
  level,
  expanded,
  edited,
  selected,
  onToggle,
  onSelect,
}: {
  model: TreeModel;
  folder: string;
  level: number;
  expanded: ReadonlySet<string>;
  // Paths with unsaved edits.
  edited: ReadonlySet<string>;
  selected: string | null;
  onToggle: (entry: FileEntry) => void;
  onSelect: (entry: FileEntry) => void;
}) {
  const entries = model.folders.get(folder);
  if (!entries)
    return level === 1 ? null : (
      <div className="py-0.5 text-xs text-zinc-600 dark:text-zinc-400" style={{ paddingLeft: level * 14 }}>
        Loading…
      </div>
    );
  return (
    <>
      {entries.map((entry) => {
        const isFolder = entry.kind === "directory";
        const open = isFolder && expanded.has(entry.path);
        // A closed folder tells of the edits beneath it.
        const unsaved = isFolder
          ? !open && [...edited].some((path) => within(path, entry.path))
          : edited.has(entry.path);
        return (
          <div key={entry.path} role="none">
            <div
              role="treeitem"
              aria-level={level}
              aria-selected={selected === entry.path}
              aria-expanded={isFolder ? open : undefined}
              tabIndex={selected === entry.path || (selected === null && level === 1 && entry === entries[0]) ? 0 : -1}
              data-path={entry.path}
              data-kind={entry.kind}
              onClick={() => (isFolder ? onToggle(entry) : onSelect(entry))}
              onKeyDown={(event) => {
                if (event.key === "Enter" || event.key === " ") {
                  event.preventDefault();
                  if (isFolder) onToggle(entry);
                  else onSelect(entry);
                }
                if (!kTreeKeys.has(event.key)) return;
                event.preventDefault();
                const tree = event.currentTarget.closest('[role="tree"]');
                const items = [...(tree?.querySelectorAll<HTMLElement>('[role="treeitem"]') ?? [])];
                const move = treeKeyMove(items.map(visibleItem), items.indexOf(event.currentTarget), event.key);
                if (move && "focus" in move) items[move.focus]?.focus();
                else if (move) onToggle(entry);
              }}
              className={`flex cursor-pointer items-center gap-1 truncate rounded py-0.5 pr-2 text-sm focus:outline-2 focus:outline-blue-600 ${
                selected === entry.path
                  ? "bg-blue-100 text-blue-950 dark:bg-sky-950 dark:text-sky-100"
                  : "hover:bg-zinc-100 dark:hover:bg-zinc-800"
              }`}
              style={{ paddingLeft: 4 + (level - 1) * 14 }}
            >
              <EntryIcon entry={entry} open={open} />
              {isFolder && <Folder size={14} aria-hidden="true" className="text-amber-600" />}
              <span className="truncate">{entry.name}</span>
              {unsaved && (
                <>
                  <span
                    aria-hidden="true"
                    title="Unsaved edits"
                    className="ml-auto text-amber-700 dark:text-amber-400"
                    data-unsaved=""
                  >
                    ●
                  </span>
                  <span className="sr-only">(unsaved edits)</span>
                </>
              )}
            </div>
            {open && (
              <div role="group">
                <TreeLevel
                  model={model}
                  folder={entry.path}
                  level={level + 1}
                  expanded={expanded}
                  edited={edited}
                  selected={selected}
                  onToggle={onToggle}
                  onSelect={onSelect}
                />
              </div>
            )}
          </div>
        );
      })}
    </>
  );
}

function TextPane({ file, path, label }: { file: EditedFile; path: string; label?: string }) {
  const doc = file.doc;
  if (!doc) return <div className="p-3 text-sm">{file.error ? <ErrorText>{file.error}</ErrorText> : "Loading…"}</div>;
  const readOnly = !file.editable;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      {readOnly && file.windows && (
        <div className="flex items-center gap-2 border-b border-zinc-200 px-3 py-1 text-xs text-zinc-700 dark:border-zinc-800 dark:text-zinc-300">
          {!file.windows.eof
            ? `Showing the first ${file.windows.next.toLocaleString()} of ${file.windows.size.toLocaleString()} bytes; read-only until the whole file is loaded.`
            : "This file is not UTF-8 text: shown read-only."}
          {!file.windows.eof && <Button onClick={file.more}>Load more</Button>}
        </div>
      )}
      <textarea
        aria-label={label ?? `Contents of ${path}`}
        value={doc.text}
        readOnly={readOnly}
        spellCheck={false}
        onChange={(event) => file.edit(event.target.value)}
        onKeyDown={(event) => {
          if ((event.ctrlKey || event.metaKey) && event.key === "s") {
            event.preventDefault();
            void file.save();
          }
        }}
        className="min-h-0 flex-1 resize-none bg-white p-3 font-mono text-sm text-zinc-900 outline-none dark:bg-zinc-950 dark:text-zinc-100"
      />
      {doc.conflict && (
        <ConflictPanel busy={file.busy} onReload={file.reload} onOverwrite={file.overwrite}>
          <textarea
            aria-label={`Contents of ${path} on disk`}
            readOnly
            value={doc.conflict.revision === "" ? "" : doc.conflict.text}
            placeholder="(deleted on disk)"
            className="h-40 w-full resize-y bg-transparent p-3 font-mono text-sm outline-none"
          />
        </ConflictPanel>
      )}
    </div>
  );
}

function SaveBar({ file, children }: { file: EditedFile; children?: React.ReactNode }) {
  const dirty = file.doc ? isDirty(file.doc) : false;
  return (
    <>
      {children}
      <span className="text-xs text-zinc-600 dark:text-zinc-400">{dirty ? "Edited" : file.doc ? "Saved" : ""}</span>
      <Button
        kind="primary"
        onClick={file.save}
        disabled={!dirty || file.busy || !file.editable || !!file.doc?.conflict}
      >
        <Save size={14} aria-hidden="true" /> Save
      </Button>
    </>
  );
}

function Tabs({ tabs, current, onChange }: { tabs: string[]; current: string; onChange: (tab: string) => void }) {
  return (
    <div role="tablist" className="flex gap-1">
      {tabs.map((tab) => (
        <button
          key={tab}
          type="button"
          role="tab"
          aria-selected={tab === current}
          onClick={() => onChange(tab)}
          className={`rounded px-2 py-0.5 text-sm ${tab === current ? "bg-zinc-200 font-medium dark:bg-zinc-700" : "hover:bg-zinc-100 dark:hover:bg-zinc-800"}`}
        >
          {tab}
        </button>
      ))}
    </div>
  );
}

function FileHeader({ path, children }: { path: string; children?: React.ReactNode }) {
  return (
    <div className="flex flex-wrap items-center gap-2 border-b border-zinc-200 px-3 py-1.5 dark:border-zinc-800">
      <h2 className="mr-auto truncate font-mono text-sm font-medium" title={path}>
        {path}
      </h2>
      {children}
    </div>
  );
}

function TextFile({ path, changed }: { path: string; changed: ChangedPaths }) {
  const file = useEditedFile(path);
  useRefreshOn(file, path, changed);
  return (
    <>
      <FileHeader path={path}>
        <SaveBar file={file} />
      </FileHeader>
      <TextPane file={file} path={path} />
    </>
  );
}

function MarkdownFile({ path, changed }: { path: string; changed: ChangedPaths }) {
  const file = useEditedFile(path);
  useRefreshOn(file, path, changed);
  const [tab, setTab] = useState("Preview");
  return (
    <>
      <FileHeader path={path}>
        <Tabs tabs={["Preview", "Source"]} current={tab} onChange={setTab} />
        <SaveBar file={file} />
      </FileHeader>
      {tab === "Preview" ? (
        <div className="min-h-0 flex-1 overflow-auto p-4">
          {file.doc ? (
            <WorkspaceMarkdown text={file.doc.text} folder={parentOf(path)} label={`Preview of ${path}`} />
          ) : (
            <ErrorText>{file.error}</ErrorText>
          )}
        </div>
      ) : (
        <TextPane file={file} path={path} />
      )}
    </>
  );
}

function HtmlFile({ path, changed }: { path: string; changed: ChangedPaths }) {
  const [detection, setDetection] = useState<WebPreviewDetection | null>(null);
  const [tab, setTab] = useState("Page");
  const [preview, setPreview] = useState<PreviewInfo | null>(null);
  const [version, setVersion] = useState(0);
  const action = useAction();
  const file = useEditedFile(path);
  useRefreshOn(file, path, changed);
  useEffect(() => {
    if (!changed.gone.has(path) && (changed.paths.has(path) || changed.paths.has("*"))) setVersion((v) => v + 1);
  }, [changed, path]);
  useEffect(() => {
    let live = true;
    detectWebPreview(path).then(
      (found) => live && setDetection(found),
      () => live && setDetection({ kind: "static" }),
    );
    return () => {
      live = false;
    };
  }, [path]);
  // The project's dev server may run already (started from here before, or elsewhere): shown,
  // never started twice; one closed elsewhere is no longer offered.
  const [sessions, setSessions] = useState(0);
  useChanges(["sessions.changed"], () => setSessions((n) => n + 1));
  const project = detection?.kind === "vite" ? detection : null;
  useEffect(() => {
    if (!project) return;
    let live = true;
    listSessions().then(
      (all) => live && setPreview(runningPreview(all, project.project_root, project.entry_path)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [project, sessions]);
  const link = preview ? previewLink(preview, window.location) : null;
  return (
    <>
      <FileHeader path={path}>
        <Tabs tabs={["Page", "Source"]} current={tab} onChange={setTab} />
        <SaveBar file={file} />
      </FileHeader>
      {tab === "Source" ? (
        <TextPane file={file} path={path} />
      ) : !detection ? (
        <div className="p-3 text-sm">Looking at the page…</div>
      ) : detection.kind === "static" ? (
        <div className="min-h-0 flex-1 p-2">
          <SandboxedFrame key={version} src={`${htmlUrl(path)}&v=${version}`} title={`Page ${path}`} />
        </div>
      ) : (
        <div className="space-y-2 p-4 text-sm" data-vite-project={detection.project_root}>
          <p>
            This page is the entry of a Vite project at{" "}
            <span className="font-mono">{detection.project_root || "the app root"}</span>. Its dev server runs on its
            own address and opens in a new tab, never inside the app.
          </p>
          {!detection.available ? (
            <p role="status">{detection.detail}</p>
          ) : link ? (
            <a
              href={link}
              target="_blank"
              rel="noopener noreferrer"
              className="inline-flex items-center gap-1 text-blue-700 underline dark:text-sky-300"
              data-preview-link=""
            >
              <ExternalLink size={14} aria-hidden="true" /> Open {link}
            </a>
          ) : (
            <Button
              kind="primary"
              disabled={action.busy}
              onClick={() => action.run(async () => setPreview(await openWebPreview(path)))}
            >
              {action.busy ? "Starting the dev server…" : "Start the preview"}
            </Button>
          )}
          <ErrorText>{action.error}</ErrorText>
        </div>
      )}
    </>
  );
}

// A metrics log: one in a run's folder reads its images from the run's folder, as the Runs
// screen does.
function WorkspaceMetrics({ path }: { path: string }) {
  const [source, setSource] = useState<FileSource | null>(null);
  useEffect(() => {
    let live = true;
    resolveResources(runManifestsAbove(path)).then(
      (found) => live && setSource(workspaceMetricsSource(path, found)),
      () => live && setSource({ rootPath: path }),
    );
    return () => {
      live = false;
    };
  }, [path]);
  return source ? (
    <MetricPlot source={source} />
  ) : (
    <p className="text-sm text-zinc-600 dark:text-zinc-400">Reading metrics…</p>
  );
}

function OpenFile({ path, changed }: { path: string; changed: ChangedPaths }) {
  const [resource, setResource] = useState<ResourceDescriptor | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setResource(null);
    setError(null);
    resolveResource(path).then(
      (found) => live && (found ? setResource(found) : setError(`${path} is no longer a file`)),
      (failure: unknown) => live && setError(failure instanceof Error ? failure.message : String(failure)),
    );
    return () => {
      live = false;
    };
  }, [path]);
  if (error)
    return (
      <div className="p-3">
        <ErrorText>{error}</ErrorText>
      </div>
    );
  if (!resource) return <div className="p-3 text-sm">Opening {path}…</div>;
  const key = `${path}:${resource.editor_id}`;
  let view: React.ReactNode;
  switch (resource.editor_id) {
    case "workbench.imagePreview":
      view = (
        <>
          <FileHeader path={path} />
          <div className="flex min-h-0 flex-1 items-center justify-center overflow-auto p-4">
            <SafeImage src={rawUrl(path)} alt={`Image ${path}`} />
          </div>
        </>
      );
      break;
    case "workbench.markdownPreview":
      view = <MarkdownFile path={path} changed={changed} />;
      break;
    case "workbench.webPreview":
      view = <HtmlFile path={path} changed={changed} />;
      break;
    case "zorvane.report":
      view = (
        <>
          <FileHeader path={path} />
          <ReportEditor path={path} changed={changed} />
        </>
      );
      break;
    case "workbench.threeScenePreview":
      view = (
        <>
          <FileHeader path={path} />
          <ThreeSceneView path={path} />
        </>
      );
      break;
    case "zorvane.metrics":
      view = (
        <>
          <FileHeader path={path} />
          <div className="min-h-0 flex-1 overflow-auto p-3">
            <WorkspaceMetrics path={path} />
          </div>
        </>
      );
      break;
    default:
      view = <TextFile path={path} changed={changed} />;
  }
  return (
    <div key={key} data-editor={resource.editor_id} data-open={path} className="flex min-h-0 flex-1 flex-col">
      <Suspense fallback={<div className="p-3 text-sm">Loading the editor…</div>}>{view}</Suspense>
    </div>
  );
}

type Form = { kind: "folder" | "report" | "rename"; value: string } | { kind: "delete"; value: string } | null;

export function Workspace() {
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<FileEntry | null>(null);
  // A file the UI bridge opened before this screen mounted opens with it.
  const [open, setOpen] = useState<string | null>(initialOpen);
  const [form, setForm] = useState<Form>(null);
  const tree = useWorkspaceTree(expanded);
  const action = useAction();
  const edited = useDraftPaths();

  useEffect(() => {
    left.open = open;
    left.bridge = lastOpenedFile();
  }, [open]);

  useEffect(() => {
    const onOpen = (event: Event) => setOpen((event as CustomEvent<OpenFileDetail>).detail.path);
    window.addEventListener(kOpenFileEvent, onOpen);
    return () => window.removeEventListener(kOpenFileEvent, onOpen);
  }, []);

  // A selected or open entry that is gone is no longer selected.
  useEffect(() => {
    if (!selected) return;
    const listed = tree.model.folders.get(parentOf(selected.path));
    if (listed && !listed.some((e) => e.path === selected.path)) setSelected(null);
  }, [tree.model, selected]);

  const toggle = useCallback(
    (entry: FileEntry) => {
      setSelected(entry);
      setExpanded((current) => {
        const next = new Set(current);
        if (next.has(entry.path)) next.delete(entry.path);
        else {
          next.add(entry.path);
          if (!tree.model.folders.has(entry.path)) void tree.list(entry.path);
        }
        return next;
      });
    },
    [tree],
  );

  const target = selected ? (selected.kind === "directory" ? selected.path : parentOf(selected.path)) : "";
  const join = (folder: string, name: string) => (folder ? `${folder}/${name}` : name);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!form) return;
    const value = form.value.trim();
    void action.run(async () => {
      if (form.kind === "folder") await createDirectory(join(target, value));
      if (form.kind === "report") {
        const path = `reports/${value}/report.json`;
        await writeFile(path, kEmptyReport, "");
        setOpen(path);
      }
      if (form.kind === "rename" && selected) {
        const answer = await renameEntry(selected.path, value);
        // Unsaved edits go with their files.
        drafts.move(selected.path, answer.path);
        if (open && within(open, selected.path)) setOpen(answer.path + open.slice(selected.path.length));
        setSelected(null);
      }
      if (form.kind === "delete" && selected) {
        await deleteEntry(selected.path);
        drafts.drop(selected.path);
        if (open && within(open, selected.path)) setOpen(null);
        setSelected(null);
      }
      setForm(null);
    });
  };

  const formLabel = form
    ? {
        folder: `New folder in ${target || "the root"}`,
        report: "New report name",
        rename: `Rename ${selected?.path ?? ""} to`,
        delete: "",
      }[form.kind]
    : "";

  const rootEntries = tree.model.folders.get("");
  const listing = useMemo(
    () => (
      <TreeLevel
        model={tree.model}
        folder=""
        level={1}
        expanded={expanded}
        edited={edited}
        selected={selected?.path ?? null}
        onToggle={toggle}
        onSelect={(entry) => {
          setSelected(entry);
          setOpen(entry.path);
        }}
      />
    ),
    [tree.model, expanded, edited, selected, toggle],
  );

  return (
    <section aria-labelledby="workspace-title" className="flex min-h-0 flex-1 flex-col">
      <Header title="Workspace" id="workspace-title">
        <Button onClick={() => setForm({ kind: "folder", value: "" })}>
          <FolderPlus size={14} aria-hidden="true" /> New folder
        </Button>
        <Button onClick={() => setForm({ kind: "report", value: "" })}>
          <FilePlus size={14} aria-hidden="true" /> New report
        </Button>
        <Button disabled={!selected} onClick={() => selected && setForm({ kind: "rename", value: selected.path })}>
          <Pencil size={14} aria-hidden="true" /> Rename
        </Button>
        <Button
          kind="danger"
          disabled={!selected}
          onClick={() => selected && setForm({ kind: "delete", value: selected.path })}
        >
          <Trash2 size={14} aria-hidden="true" /> Delete
        </Button>
        <Button onClick={() => action.run(rescan)} aria-label="Rescan the workspace">
          <RefreshCw size={14} aria-hidden="true" /> Rescan
        </Button>
      </Header>
      {form && (
        <form
          onSubmit={submit}
          className="flex flex-wrap items-center gap-2 border-b border-zinc-200 px-4 py-2 text-sm dark:border-zinc-800"
        >
          {form.kind === "delete" ? (
            <span>
              Delete <span className="font-mono">{form.value}</span>
              {selected?.kind === "directory" ? " and everything in it" : ""}?
              {[...edited].some((path) => within(path, form.value)) && " Its unsaved edits are lost too."}
            </span>
          ) : (
            <label className="flex items-center gap-2">
              {formLabel}
              <input
                autoFocus
                required
                value={form.value}
                onChange={(event) => setForm({ ...form, value: event.target.value })}
                className="rounded border border-zinc-300 bg-white px-1.5 py-0.5 font-mono dark:border-zinc-700 dark:bg-zinc-900"
              />
            </label>
          )}
          <Button type="submit" kind={form.kind === "delete" ? "danger" : "primary"} disabled={action.busy}>
            {form.kind === "delete" ? "Delete" : "OK"}
          </Button>
          <Button onClick={() => setForm(null)}>Cancel</Button>
        </form>
      )}
      <div className="px-4">
        <ErrorText>{action.error ?? tree.error}</ErrorText>
      </div>
      <div className="flex min-h-0 flex-1 flex-col sm:flex-row">
        <div
          role="tree"
          aria-label="Workspace files"
          className="max-h-[40%] min-h-24 shrink-0 overflow-auto border-b border-zinc-200 p-1 sm:max-h-none sm:w-72 sm:border-r sm:border-b-0 dark:border-zinc-800"
        >
          {rootEntries && rootEntries.length === 0 ? <Empty title="The workspace is empty" /> : listing}
        </div>
        <div className="flex min-h-0 min-w-0 flex-1 flex-col">
          {open ? (
            <OpenFile key={open} path={open} changed={tree.changed} />
          ) : (
            <Empty title="No file open">Choose a file in the tree to open it in its editor.</Empty>
          )}
        </div>
      </div>
    </section>
  );
}
