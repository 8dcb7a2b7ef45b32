import { type JSONContent, mergeAttributes, Node } from "@tiptap/core";
import {
  EditorContent,
  NodeViewWrapper,
  type ReactNodeViewProps,
  ReactNodeViewRenderer,
  useEditor,
} from "@tiptap/react";
import StarterKit from "@tiptap/starter-kit";
import { BarChart3, Bold, Heading2, Italic, List, Save } from "lucide-react";
import { lazy, Suspense, useEffect, useId, useMemo, useRef, useState } from "react";
import { type ImportedResource, importToReport, type ResourceDescriptor, runResources } from "../api/fs";
import { listRuns, type RunEntry } from "../api/runs";
import { ConflictPanel } from "../ui/ConflictPanel";
import { isDirty } from "../ui/documentSave";
import { Button, ErrorText } from "../ui/parts";
import { safeHref, sanitizeHtml } from "../ui/safeContent";
import { type ChangedPaths, useEditedFile, useRefreshOn } from "../ui/useEditedFile";

// A report (reports/…/report.json) kept as Tiptap JSON, {"type":"doc",…}. A plot goes in through
// the report import, which copies a run's metrics beside the report; the node keeps the returned
// path, relative to the report's folder.

const MetricPlot = lazy(() => import("./MetricPlot"));

const folderOf = (path: string) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");

function PlotView({ node, extension }: ReactNodeViewProps) {
  const path = String(node.attrs.path ?? "");
  const label = String(node.attrs.label ?? "");
  const folder = (extension.options as { folder: string }).folder;
  return (
    <NodeViewWrapper data-metric-plot={path} className="my-3" contentEditable={false}>
      <figure>
        <figcaption className="mb-1 text-xs font-medium text-zinc-700 dark:text-zinc-300">
          {label} <span className="font-mono text-zinc-600 dark:text-zinc-400">{path}</span>
        </figcaption>
        <Suspense fallback={<div className="text-sm">Loading plot…</div>}>
          <MetricPlot source={{ rootPath: folder ? `${folder}/${path}` : path }} />
        </Suspense>
      </figure>
    </NodeViewWrapper>
  );
}

const MetricPlotNode = Node.create<{ folder: string }>({
  name: "metricPlot",
  group: "block",
  atom: true,
  draggable: true,
  addOptions: () => ({ folder: "" }),
  addAttributes: () => ({
    id: { default: "" },
    label: { default: "" },
    path: { default: "" },
  }),
  parseHTML: () => [{ tag: "div[data-metric-plot]" }],
  renderHTML: ({ HTMLAttributes }) => ["div", mergeAttributes({ "data-metric-plot": "" }, HTMLAttributes)],
  addNodeView() {
    return ReactNodeViewRenderer(PlotView);
  },
});

function parseReport(text: string): JSONContent {
  const value: unknown = JSON.parse(text);
  if (!value || typeof value !== "object" || (value as JSONContent).type !== "doc")
    throw new Error("not a report document");
  return value as JSONContent;
}

// The disk's text in the form the editor writes it, so an unchanged report is not "edited".
function normalizeReport(text: string): string {
  try {
    return JSON.stringify(parseReport(text));
  } catch {
    return text;
  }
}

const extensions = (folder: string, editable: boolean) => [
  StarterKit.configure({
    link: {
      openOnClick: false,
      autolink: editable,
      isAllowedUri: (url: string) => safeHref(url) !== null,
    },
  }),
  MetricPlotNode.configure({ folder }),
];

const editorProps = {
  // Pasted markup goes through the same sanitiser as every other document.
  transformPastedHTML: (html: string) => sanitizeHtml(html),
  attributes: { class: "prose-report min-h-64 p-4 focus:outline-none" },
};

function DiskVersion({ text, folder }: { text: string; folder: string }) {
  const content = useMemo(() => {
    try {
      return parseReport(text);
    } catch {
      return null;
    }
  }, [text]);
  const editor = useEditor(
    {
      extensions: extensions(folder, false),
      content,
      editable: false,
      injectCSS: false,
      editorProps: {
        ...editorProps,
        attributes: { ...editorProps.attributes, "aria-label": "Report on disk", role: "document" },
      },
    },
    [content],
  );
  if (!content) return <pre className="p-3 text-sm whitespace-pre-wrap">{text || "(deleted on disk)"}</pre>;
  return <EditorContent editor={editor} />;
}

function PlotPicker({
  report,
  onInsert,
  onClose,
}: {
  report: string;
  onInsert: (plots: ImportedResource[]) => void;
  onClose: () => void;
}) {
  const [runs, setRuns] = useState<RunEntry[] | null>(null);
  const [run, setRun] = useState("");
  const [metrics, setMetrics] = useState<ResourceDescriptor[] | null>(null);
  const [file, setFile] = useState("");
  const [label, setLabel] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ids = useId();
  useEffect(() => {
    listRuns().then(
      (all) => setRuns(all.filter((entry) => entry.workspace_path)),
      (e: unknown) => setError(String(e)),
    );
  }, []);
  const chosen = runs?.find((entry) => entry.id === run) ?? null;
  useEffect(() => {
    setMetrics(null);
    setFile("");
    if (!chosen?.workspace_path) return;
    runResources(chosen.workspace_path).then(
      (found) => {
        const list = found.filter((resource) => resource.kind === "metrics");
        setMetrics(list);
        setFile(list[0]?.path ?? "");
      },
      (e: unknown) => setError(e instanceof Error ? e.message : String(e)),
    );
  }, [chosen?.workspace_path]);
  const insert = async () => {
    if (!chosen?.workspace_path || !file) return;
    const runFolder = folderOf(chosen.workspace_path);
    const metricsPath = runFolder ? file.slice(runFolder.length + 1) : file;
    setBusy(true);
    setError(null);
    try {
      const answer = await importToReport(report, [{ run_file: chosen.run_file, metrics_path: metricsPath, label }]);
      onInsert(answer.resources);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div
      role="dialog"
      aria-labelledby={`${ids}-title`}
      className="m-2 flex flex-wrap items-end gap-2 rounded border border-zinc-300 p-3 dark:border-zinc-700"
    >
      <h2 id={`${ids}-title`} className="w-full text-sm font-semibold">
        Insert a metric plot
      </h2>
      <label className="flex flex-col text-xs">
        <span id={`${ids}-run`}>Run</span>
        <select
          aria-labelledby={`${ids}-run`}
          value={run}
          onChange={(e) => setRun(e.target.value)}
          className="rounded border border-zinc-300 bg-white px-1 py-0.5 text-sm dark:border-zinc-700 dark:bg-zinc-900"
        >
          <option value="">Choose a run…</option>
          {runs?.map((entry) => (
            <option key={entry.id} value={entry.id}>
              {entry.run.name || entry.id}
            </option>
          ))}
        </select>
      </label>
      <label className="flex flex-col text-xs">
        <span id={`${ids}-metrics`}>Metrics</span>
        <select
          aria-labelledby={`${ids}-metrics`}
          value={file}
          onChange={(e) => setFile(e.target.value)}
          disabled={!metrics?.length}
          className="rounded border border-zinc-300 bg-white px-1 py-0.5 text-sm dark:border-zinc-700 dark:bg-zinc-900"
        >
          {metrics?.length === 0 && <option value="">No metrics in this run</option>}
          {metrics?.map((resource) => (
            <option key={resource.path} value={resource.path}>
              {resource.path}
            </option>
          ))}
        </select>
      </label>
      <label className="flex flex-col text-xs">
        <span id={`${ids}-label`}>Label</span>
        <input
          aria-labelledby={`${ids}-label`}
          value={label}
          onChange={(e) => setLabel(e.target.value)}
          placeholder="the run's id"
          className="rounded border border-zinc-300 bg-white px-1 py-0.5 text-sm dark:border-zinc-700 dark:bg-zinc-900"
        />
      </label>
      <Button kind="primary" disabled={busy || !file} onClick={insert}>
        Insert
      </Button>
      <Button onClick={onClose}>Cancel</Button>
      <div className="w-full">
        <ErrorText>{error}</ErrorText>
      </div>
    </div>
  );
}

export default function ReportEditor({ path, changed }: { path: string; changed?: ChangedPaths }) {
  const file = useEditedFile(path, { normalize: normalizeReport });
  useRefreshOn(file, path, changed);
  const folder = folderOf(path);
  const [picking, setPicking] = useState(false);
  const [invalid, setInvalid] = useState<string | null>(null);
  const loadedText = useRef<string | null>(null);
  const editor = useEditor(
    {
      extensions: extensions(folder, true),
      injectCSS: false,
      editorProps: {
        ...editorProps,
        attributes: { ...editorProps.attributes, "aria-label": "Report", role: "textbox", "aria-multiline": "true" },
      },
      onUpdate: ({ editor: current }) => {
        const text = JSON.stringify(current.getJSON());
        loadedText.current = text;
        file.edit(text);
      },
    },
    [folder],
  );

  // The document's text changed from outside the editor (opened, reloaded, followed the disk).
  const docText = file.doc?.text;
  useEffect(() => {
    if (!editor || docText === undefined || docText === loadedText.current) return;
    try {
      editor.commands.setContent(parseReport(docText), { emitUpdate: false });
      loadedText.current = JSON.stringify(editor.getJSON());
      setInvalid(null);
      if (loadedText.current !== docText) file.rebase(loadedText.current);
    } catch (e) {
      setInvalid(e instanceof Error ? e.message : String(e));
    }
  }, [editor, docText, file]);

  const dirty = file.doc ? isDirty(file.doc) : false;
  const tool = (label: string, active: boolean, run: () => void, icon: React.ReactNode) => (
    <Button aria-label={label} aria-pressed={active} onClick={run} disabled={!editor}>
      {icon}
    </Button>
  );
  return (
    <div
      className="flex min-h-0 flex-1 flex-col"
      data-report={path}
      aria-busy={!file.doc}
      onKeyDown={(event) => {
        // Ctrl+S (Cmd+S) saves, as in the text editor, wherever the focus is in the report.
        if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
          event.preventDefault();
          if (!file.busy) void file.save();
        }
      }}
    >
      <div className="flex flex-wrap items-center gap-1 border-b border-zinc-200 px-3 py-1.5 dark:border-zinc-800">
        {tool(
          "Bold",
          !!editor?.isActive("bold"),
          () => editor?.chain().focus().toggleBold().run(),
          <Bold size={14} aria-hidden="true" />,
        )}
        {tool(
          "Italic",
          !!editor?.isActive("italic"),
          () => editor?.chain().focus().toggleItalic().run(),
          <Italic size={14} aria-hidden="true" />,
        )}
        {tool(
          "Heading",
          !!editor?.isActive("heading", { level: 2 }),
          () => editor?.chain().focus().toggleHeading({ level: 2 }).run(),
          <Heading2 size={14} aria-hidden="true" />,
        )}
        {tool(
          "Bullet list",
          !!editor?.isActive("bulletList"),
          () => editor?.chain().focus().toggleBulletList().run(),
          <List size={14} aria-hidden="true" />,
        )}
        <Button onClick={() => setPicking(true)} disabled={!editor}>
          <BarChart3 size={14} aria-hidden="true" /> Insert plot
        </Button>
        <span className="ml-auto text-xs text-zinc-600 dark:text-zinc-400">{dirty ? "Edited" : "Saved"}</span>
        <Button kind="primary" onClick={file.save} disabled={!dirty || file.busy || !!file.doc?.conflict}>
          <Save size={14} aria-hidden="true" /> Save
        </Button>
      </div>
      {picking && (
        <PlotPicker
          report={path}
          onClose={() => setPicking(false)}
          onInsert={(plots) => {
            setPicking(false);
            const chain = editor?.chain().focus();
            for (const plot of plots)
              chain?.insertContent({ type: "metricPlot", attrs: { id: plot.id, label: plot.label, path: plot.path } });
            chain?.run();
          }}
        />
      )}
      <div className="px-3">
        <ErrorText>{file.error ?? invalid}</ErrorText>
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        <EditorContent editor={editor} />
      </div>
      {file.doc?.conflict && (
        <ConflictPanel busy={file.busy} onReload={file.reload} onOverwrite={file.overwrite}>
          <DiskVersion text={file.doc.conflict.text} folder={folder} />
        </ConflictPanel>
      )}
    </div>
  );
}
