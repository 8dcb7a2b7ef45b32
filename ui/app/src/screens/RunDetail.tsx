import { FileText, MessagesSquare } from "lucide-react";
import { type ReactNode, useCallback, useMemo, useState } from "react";
import {
  artifactImageUrl,
  type FileSource,
  getRun,
  type Resource,
  resolveResources,
  runResources,
} from "../api/runFiles";
import { type RunAgent, type RunEntry, type RunRecord, worldName } from "../api/runs";
import { getStatus } from "../api/status";
import { useChanges, useLoaded } from "../ui/hooks";
import { AppLink } from "../ui/navigate";
import { Button, ErrorText } from "../ui/parts";
import { Plot, TextFile } from "./RunFiles";
import { StopRun } from "./StopRun";
import { agentSessionLink, transcriptLink } from "./Transcripts";

export const kMuted = "text-zinc-600 dark:text-zinc-400";

export function Section({ title, children, count }: { title: string; children: ReactNode; count?: number }) {
  const id = `run-${title.toLowerCase().replace(/\W+/g, "-")}`;
  return (
    <section
      aria-labelledby={id}
      className="border-b border-zinc-200 px-4 py-3 dark:border-zinc-800"
      data-section={title}
    >
      <h2 id={id} className="mb-2 text-sm font-semibold">
        {title}
        {count !== undefined && <span className={`ml-1 font-normal ${kMuted}`}>({count})</span>}
      </h2>
      {children}
    </section>
  );
}

function Facts({ rows }: { rows: [string, ReactNode][] }) {
  const shown = rows.filter(([, value]) => value !== undefined && value !== null && value !== "");
  return (
    <dl className="grid grid-cols-[max-content_minmax(0,1fr)] gap-x-4 gap-y-1 text-sm">
      {shown.map(([name, value]) => (
        <div key={name} className="contents">
          <dt className={kMuted}>{name}</dt>
          <dd className="min-w-0 break-words">{value}</dd>
        </div>
      ))}
    </dl>
  );
}

const mono = (text?: string | null) => (text ? <span className="font-mono text-xs">{text}</span> : undefined);

// `path` relative to `base` when it lies under it, else null.
export function under(base: string, path: string): string | null {
  const prefix = base.endsWith("/") ? base : `${base}/`;
  return path.startsWith(prefix) ? path.slice(prefix.length) : null;
}

// A file of the run, opened where it is listed.
export function Opener({
  label,
  word = "Open",
  children,
}: {
  label: string;
  word?: string;
  children: () => ReactNode;
}) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button aria-expanded={open} aria-label={`${open ? "Close" : "Open"} ${label}`} onClick={() => setOpen(!open)}>
        <FileText size={12} aria-hidden="true" /> {open ? "Close" : word}
      </Button>
      {open && <div className="col-span-full mt-1 mb-2 w-full">{children()}</div>}
    </>
  );
}

function ResourceView({ resource, runFile, runDir }: { resource: Resource; runFile: string; runDir: string | null }) {
  const inRun = runDir !== null ? under(runDir, resource.path) : null;
  const source = inRun !== null ? { run: runFile, path: inRun } : { rootPath: resource.path };
  switch (resource.editor_id) {
    case "zorvane.metrics":
      return <Plot source={source} />;
    case "workbench.imagePreview":
      return inRun !== null ? (
        <img
          src={artifactImageUrl(runFile, inRun)}
          alt={resource.path}
          className="max-h-96 max-w-full rounded border border-zinc-200 dark:border-zinc-800"
        />
      ) : (
        <p className={`text-sm ${kMuted}`}>This image lies outside the run's folder.</p>
      );
    default:
      // Pages, Markdown and JSON show as their text: nothing of a run runs in the app's page.
      return <TextFile source={source} label={resource.path} />;
  }
}

function ResourceRows({
  resources,
  runFile,
  runDir,
}: {
  resources: Resource[];
  runFile: string;
  runDir: string | null;
}) {
  return (
    <ul className="grid grid-cols-[minmax(0,1fr)_auto_auto] items-center gap-x-3 gap-y-1 text-sm">
      {resources.map((resource) => (
        <li key={resource.path} className="contents" data-resource={resource.path} data-kind={resource.kind}>
          <span className="min-w-0 truncate font-mono text-xs" title={resource.path}>
            {(runDir !== null && under(runDir, resource.path)) || resource.path}
          </span>
          <span className={`text-xs ${kMuted}`}>{resource.kind}</span>
          {resource.editor_id === "zorvane.agentSession" ? (
            <AppLink
              href={agentSessionLink(resource.path)}
              className="inline-flex items-center gap-1 text-xs text-blue-800 hover:underline dark:text-sky-300"
            >
              <MessagesSquare size={12} aria-hidden="true" /> Timeline
            </AppLink>
          ) : ["zorvane.run", "zorvane.recording"].includes(resource.editor_id) ? (
            <span />
          ) : (
            <Opener label={resource.path}>
              {() => <ResourceView resource={resource} runFile={runFile} runDir={runDir} />}
            </Opener>
          )}
        </li>
      ))}
    </ul>
  );
}

// The files the record names outside the run's own folder but under the app root (a world's
// files, a shared log), as the resolver classifies them.
function declaredElsewhere(run: RunRecord, runDir: string, root: string): string[] {
  const named = [
    run.world?.log_file,
    run.world?.command_file,
    ...(run.metrics ?? []).map((m) => m.path),
    ...(run.agents ?? []).flatMap((a) => [a.events, ...(a.transcripts ?? [])]),
  ];
  const paths = new Set<string>();
  for (const path of named) {
    if (!path || !path.startsWith("/")) continue;
    const relative = under(root, path);
    if (relative !== null && under(runDir, path) === null) paths.add(relative);
  }
  const world = run.world?.source_dir ? under(root, run.world.source_dir) : null;
  if (world !== null) paths.add(`${world}/world.toml`);
  return [...paths];
}

function RunResources({ path, runFile, runDir }: { path: string; runFile: string; runDir: string | null }) {
  const resources = useLoaded(useCallback(() => runResources(path), [path]));
  useChanges(["runs.changed"], resources.reload);
  return (
    <Section title="Resources" count={resources.data?.length}>
      <ErrorText>{resources.error}</ErrorText>
      {resources.data && <ResourceRows resources={resources.data} runFile={runFile} runDir={runDir} />}
      {resources.data?.length === 0 && (
        <p className={`text-sm ${kMuted}`}>Nothing in the run's folder opens in a view of its own.</p>
      )}
    </Section>
  );
}

function Elsewhere({ paths, runFile }: { paths: string[]; runFile: string }) {
  const files = useLoaded(useCallback(() => resolveResources(paths), [paths]));
  if (!files.data?.length && !files.error) return null;
  return (
    <Section title="Elsewhere under the root" count={files.data?.length}>
      <ErrorText>{files.error}</ErrorText>
      {files.data && <ResourceRows resources={files.data} runFile={runFile} runDir={null} />}
    </Section>
  );
}

// A run record's sections (outcome, world, agents, recordings, metrics, logs), whichever
// machine it is on: `file` names where a file of the run is read, `transcript` what an agent offers.
export function RunRecordView({
  run,
  live,
  actions,
  error,
  runFile,
  machine,
  file,
  transcript,
  children,
}: {
  run: RunRecord;
  live: boolean;
  actions?: ReactNode;
  error: string | null;
  runFile?: string;
  machine?: string;
  file: (path: string) => FileSource;
  transcript: (agent: RunAgent) => ReactNode;
  children?: ReactNode;
}) {
  const world = run.world;
  const declared: [string, string][] = [
    ...(world?.log_file ? [["World log", world.log_file] as [string, string]] : []),
    ...(world?.command_file ? [["World command", world.command_file] as [string, string]] : []),
    ...(run.agents ?? [])
      .filter((a) => a.events)
      .map((a) => [`Events of ${a.name || a.id}`, a.events!] as [string, string]),
  ];
  return (
    <div
      className="min-h-0 flex-1 overflow-auto"
      data-run-detail={run.id ?? ""}
      tabIndex={0}
      aria-label="Run details"
      role="region"
    >
      <div className="flex flex-wrap items-center gap-2 border-b border-zinc-200 px-4 py-3 dark:border-zinc-800">
        <h2 className="mr-auto min-w-0 truncate text-lg font-semibold">
          {worldName(run) || run.name || run.id}
          {run.name && worldName(run) && <span className={`ml-2 text-sm font-normal ${kMuted}`}>{run.name}</span>}
        </h2>
        <span className="rounded bg-zinc-100 px-2 py-0.5 text-sm dark:bg-zinc-800" data-outcome={run.outcome ?? ""}>
          {run.outcome || (live ? "running" : "no outcome")}
        </span>
        {live && (
          <span className="rounded bg-green-100 px-1.5 py-0.5 text-xs font-medium text-green-900 dark:bg-green-950 dark:text-green-200">
            live
          </span>
        )}
        {actions}
      </div>
      <div className="px-4">
        <ErrorText>{error}</ErrorText>
      </div>
      <Section title="Outcome">
        <Facts
          rows={[
            ["Outcome", run.outcome || "—"],
            ["Id", mono(run.id)],
            ["Group", run.group],
            ["Started", run.started_at],
            ["Ended", run.ended_at],
            ["Run file", mono(runFile)],
            ["Machine", machine],
          ]}
        />
      </Section>
      <Section title="World">
        {world ? (
          <Facts
            rows={[
              ["Source", mono(world.source_dir)],
              ["Config", mono(world.config)],
              ["Address", world.url ? mono(world.url) : world.port ? mono(`127.0.0.1:${world.port}`) : undefined],
              ["Started", world.started_at],
              ["Ended", world.ended_at],
            ]}
          />
        ) : (
          <p className={`text-sm ${kMuted}`}>The run names no world.</p>
        )}
      </Section>
      <Section title="Agents" count={run.agents?.length ?? 0}>
        <ul className="flex flex-col gap-1 text-sm">
          {(run.agents ?? []).map((agent) => (
            <li key={agent.id} className="flex flex-wrap items-center gap-x-3" data-agent={agent.id}>
              <span className="font-medium">{agent.name || agent.id}</span>
              <span className={`text-xs ${kMuted}`}>
                {[agent.backend, agent.model, agent.status].filter(Boolean).join(" · ")}
              </span>
              {transcript(agent)}
            </li>
          ))}
          {!run.agents?.length && <li className={kMuted}>No agents.</li>}
        </ul>
      </Section>
      <Section title="Recordings" count={run.recordings?.length ?? 0}>
        <ul className="flex flex-col gap-1 text-sm">
          {(run.recordings ?? []).map((recording) => (
            <li key={recording.path} className="flex flex-wrap gap-x-3" data-recording={recording.path}>
              <span className="font-mono text-xs">{recording.path}</span>
              <span className={`text-xs ${kMuted}`}>
                {[
                  recording.format,
                  recording.status,
                  recording.info && `${recording.info.total_ticks} ticks at ${recording.info.tick_rate}/s`,
                  recording.info && `${(recording.info.duration_ms / 1000).toFixed(1)} s`,
                ]
                  .filter(Boolean)
                  .join(" · ")}
              </span>
            </li>
          ))}
          {!run.recordings?.length && <li className={kMuted}>No recordings.</li>}
        </ul>
      </Section>
      <Section title="Metrics" count={run.metrics?.length ?? 0}>
        <div className="flex flex-col gap-4">
          {(run.metrics ?? []).map((metrics) => (
            <div key={metrics.path} data-metrics={metrics.path}>
              <h3 className="text-sm font-medium">
                {metrics.name || metrics.path}
                {metrics.name && <span className={`ml-2 font-mono text-xs font-normal ${kMuted}`}>{metrics.path}</span>}
              </h3>
              <Plot source={file(metrics.path)} />
            </div>
          ))}
          {!run.metrics?.length && <p className={`text-sm ${kMuted}`}>No metrics.</p>}
        </div>
      </Section>
      <Section title="Files" count={declared.length}>
        <ul className="grid grid-cols-[max-content_minmax(0,1fr)_auto] items-center gap-x-3 gap-y-1 text-sm">
          {declared.map(([name, path]) => (
            <li key={`${name}:${path}`} className="contents" data-file={path}>
              <span>{name}</span>
              <span className="min-w-0 truncate font-mono text-xs" title={path}>
                {path}
              </span>
              <Opener label={name}>{() => <TextFile source={file(path)} label={name} />}</Opener>
            </li>
          ))}
        </ul>
        {declared.length === 0 && <p className={`text-sm ${kMuted}`}>The run names no logs.</p>}
      </Section>
      {children}
    </div>
  );
}

export function RunDetailView({ runFile, entry }: { runFile: string; entry?: RunEntry }) {
  const detail = useLoaded(useCallback(() => getRun(runFile), [runFile]));
  const status = useLoaded(getStatus);
  useChanges(["runs.changed"], detail.reload);
  const root = status.data?.root ?? null;
  const runDirAbs = detail.data?.run_dir ?? entry?.run_dir ?? null;
  // The run's folder relative to the app root: from the catalogue's path, else from the root.
  const runDir = useMemo(() => {
    if (entry?.workspace_path) return entry.workspace_path.split("/").slice(0, -1).join("/");
    return root && runDirAbs ? under(root, runDirAbs) : null;
  }, [entry, root, runDirAbs]);
  // The run file as the resolver takes it: relative to the root.
  const resourcesPath = entry?.workspace_path ?? (root ? under(root, runFile) : null);
  const elsewhere = useMemo(
    () => (detail.data && root && runDirAbs ? declaredElsewhere(detail.data.run, runDirAbs, root) : []),
    [detail.data, root, runDirAbs],
  );

  const run = detail.data?.run ?? entry?.run;
  if (!run) {
    return (
      <div className="px-4 py-3">
        <ErrorText>{detail.error}</ErrorText>
        {!detail.error && <p className={`text-sm ${kMuted}`}>Reading the run…</p>}
      </div>
    );
  }
  return (
    <RunRecordView
      run={run}
      live={entry?.live ?? false}
      actions={entry?.live && <StopRun entry={entry} />}
      error={detail.error}
      runFile={runFile}
      file={(path) => ({ run: runFile, path })}
      transcript={(agent) =>
        agent.transcripts?.length ? (
          <AppLink
            href={transcriptLink(runFile, agent.id)}
            className="inline-flex items-center gap-1 text-xs text-blue-800 hover:underline dark:text-sky-300"
          >
            <MessagesSquare size={12} aria-hidden="true" /> Transcript of {agent.name || agent.id}
          </AppLink>
        ) : (
          <span className={`text-xs ${kMuted}`}>no transcript</span>
        )
      }
    >
      {resourcesPath !== null && (
        <RunResources key={resourcesPath} path={resourcesPath} runFile={runFile} runDir={runDir} />
      )}
      {elsewhere.length > 0 && <Elsewhere key={elsewhere.join("\n")} paths={elsewhere} runFile={runFile} />}
    </RunRecordView>
  );
}
